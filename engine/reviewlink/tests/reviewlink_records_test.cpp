/*
 * Pins down how JSON answers become records and what is worked out from them. Each test builds its
 * JSON in place, passes it to a read() function and checks either the record or the refusal, so no
 * service is called and no state is shared. Values derived from a record, such as titles, file
 * references and the next cursor, are checked on records that were read the same way. BatchRequest
 * is tested in the other direction, from a value to the JSON fields it adds to a request.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/reviewlink/client.h"
#include "engine/reviewlink/records.h"

namespace tundro {
namespace {

using json = nlohmann::json;

TEST(LinkAssetsRead, EmptyAnswerHasNothingAndTheDefaultTitle) {
    // An empty object is a valid answer: absent members become empty optionals or lists, and only
    // the title falls back to fixed text.
    const auto a = LinkAssets::read(json::object());
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->organization || a->project || a->reviewer);
    EXPECT_FALSE(a->link.name || a->link.allow_downloads || a->link.watermark || a->link.totals);
    EXPECT_TRUE(a->assets.empty());
    EXPECT_TRUE(a->documents.empty());
    EXPECT_EQ(a->title(), "Review link");
    EXPECT_TRUE(a->file_refs().empty());
}

// A null organization or project reads as absent, while a null link, list or flag is refused.
// Types are strict as well: the text "false" is no boolean, and -1 and 1.5 are no sizes or counts.
TEST(LinkAssetsRead, NullMeansAbsentOnlyForOptionalRecords) {
    EXPECT_TRUE(LinkAssets::read({{"organization", nullptr}, {"project", nullptr}}).has_value());
    const json bad[] = {
        {{"link", nullptr}},
        {{"assets", nullptr}},
        {{"assets", json::object()}},
        {{"assets", {{{"name", "no id"}}}}},
        {{"documents", {{{"id", 5}}}}},
        {{"reviewer", {{"verified", nullptr}}}},
        {{"link", {{"allow_downloads", "false"}}}},
        {{"link", {{"totals", {{"files", -1}}}}}},
        {{"documents", {{{"id", "d"}, {"size_bytes", 1.5}}}}},
        json::array(),
        nullptr,
    };
    for (const auto& answer : bad) {
        // Goes through parse() and not read(), to check that a reading failure reaches callers as
        // BadAnswer with a non-empty detail.
        const auto parsed = ReviewLink::parse<LinkAssets>(answer);
        // Has to be an ASSERT, since the next lines read error(), which exists only when parsing
        // failed.
        ASSERT_FALSE(parsed.has_value()) << answer.dump();
        EXPECT_TRUE(parsed.error().is<LinkError::BadAnswer>());
        EXPECT_FALSE(parsed.error().get<LinkError::BadAnswer>()->detail.empty());
    }
}

TEST(LinkAssetsRead, WatermarkIsAnyValueButNull) {
    // The optional records presence and not truth, so a watermark of false still counts as one.
    // Only null or a missing member leaves it empty.
    const auto marked = LinkAssets::read({{"link", {{"watermark", false}}}});
    ASSERT_TRUE(marked.has_value());
    EXPECT_TRUE(marked->link.watermark.has_value());
    const auto object = LinkAssets::read({{"link", {{"watermark", json::object()}}}});
    EXPECT_TRUE(object->link.watermark.has_value());
    const auto none = LinkAssets::read({{"link", {{"watermark", nullptr}}}});
    EXPECT_FALSE(none->link.watermark.has_value());
}

TEST(LinkAssetsTitle, NameUnlessBlankThenProjectTitleAsSent) {
    struct Case {
        json answer;
        std::string title;
    };
    // Blank covers Unicode white space too, here the ideographic space U+3000. A name that isn't
    // blank is kept with its outer spaces. An empty project title is still used as sent, so the
    // default appears only when there is no title at all.
    const Case cases[] = {
        {{{"link", {{"name", "  Cut 3  "}}}, {"project", {{"title", "P"}}}}, "  Cut 3  "},
        {{{"link", {{"name", " \u3000 "}}}, {"project", {{"title", "Project"}}}}, "Project"},
        {{{"link", {{"name", " "}}}, {"project", {{"title", ""}}}}, ""},
        {{{"project", json::object()}}, "Review link"},
    };
    for (const auto& c : cases) {
        const auto a = LinkAssets::read(c.answer);
        ASSERT_TRUE(a.has_value()) << c.answer.dump();
        EXPECT_EQ(a->title(), c.title) << c.answer.dump();
    }
}

TEST(LinkAssetsFileRefs, RevisionsThenDocumentsSkippingAssetsWithoutOne) {
    // a2 has no latest_version and a3 has one without a revision_id. Both are passed over without
    // an error, so four assets and two documents give four references.
    const auto a = LinkAssets::read({
        {"assets",
         {{{"id", "a1"}, {"latest_version", {{"revision_id", "r1"}}}},
          {{"id", "a2"}},
          {{"id", "a3"}, {"latest_version", json::object()}},
          {{"id", "a4"}, {"latest_version", {{"revision_id", "r4"}}}}}},
        {"documents", {{{"id", "d1"}}, {{"id", "d2"}}}},
    });
    ASSERT_TRUE(a.has_value());
    // Vectors compare in order, so this also fixes that revisions come before documents and that
    // each group keeps the answer's order.
    const std::vector<fileref::FileRef> expected{
        fileref::FileRef::Revision{"r1"}, fileref::FileRef::Revision{"r4"},
        fileref::FileRef::Document{"d1"}, fileref::FileRef::Document{"d2"}};
    EXPECT_EQ(a->file_refs(), expected);
}

TEST(BatchRead, EmptyAnswerAndStrictMembers) {
    const auto b = Batch::read(json::object());
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->files.empty() && b->skipped.empty());
    EXPECT_FALSE(b->truncated);
    EXPECT_FALSE(b->cursor || b->max_ranges);

    // 4294967296 is one more than an unsigned 32-bit integer holds, so it has to be refused and
    // not wrapped to 0. Null is no substitute for leaving out a flag or a list.
    const json bad[] = {
        {{"truncated", nullptr}},
        {{"files", nullptr}},
        {{"skipped", json::object()}},
        {{"max_ranges", 4294967296}},
        {{"max_ranges", -1}},
        {{"max_ranges", 2.5}},
        {{"cursor", 5}},
        {{"skipped", {{{"reason", nullptr}}}}},
        {{"files", {{{"path", "p"}, {"size", 1}, {"url", "u"}}}}},
    };
    for (const auto& answer : bad)
        EXPECT_FALSE(Batch::read(answer).has_value()) << answer.dump();

    // The largest 32-bit value still passes, which puts the limit exactly between this and the
    // refused value above. Unlike the flag, a null cursor is allowed and reads as none.
    const auto top = Batch::read({{"max_ranges", 4294967295}, {"cursor", nullptr}});
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->max_ranges, 4294967295u);
    EXPECT_FALSE(top->cursor.has_value());
}

TEST(BatchRead, EmptyCursorDoesNotCount) {
    // truncated stays true although no cursor can be used, so callers can't infer one from the
    // other.
    const auto b = Batch::read({{"cursor", ""}, {"truncated", true}});
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->truncated);
    EXPECT_EQ(b->next_cursor(), std::nullopt);
    EXPECT_EQ(Batch::read({{"cursor", "c2"}})->next_cursor(), "c2");
}

TEST(SkippedRef, RevisionWinsAndNeitherGivesNone) {
    // The first entry names both ids and must resolve to the revision, the second has only a
    // document, and the third has neither and gives no reference. A missing reason reads as empty
    // text, but a null one is refused above.
    const auto b = Batch::read({{"skipped",
                                 {{{"revision_id", "r"}, {"document_id", "d"}},
                                  {{"document_id", "d"}, {"reason", "slow_path"}},
                                  {{"reason", "gone"}}}}});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->skipped[0].file_ref(), fileref::FileRef(fileref::FileRef::Revision{"r"}));
    EXPECT_EQ(b->skipped[0].reason, "");
    EXPECT_EQ(b->skipped[1].file_ref(), fileref::FileRef(fileref::FileRef::Document{"d"}));
    EXPECT_EQ(b->skipped[2].file_ref(), std::nullopt);
}

TEST(BatchRequestFields, AddsItemsCursorOrNothing) {
    EXPECT_EQ(BatchRequest{BatchRequest::All{}}.fields(), json::object());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((BatchRequest{BatchRequest::Cursor{"c"}}.fields()), (json{{"cursor", "c"}}));
    const BatchRequest items{
        BatchRequest::Items{{fileref::FileRef::Revision{"r"}, fileref::FileRef::Document{"d"}}}};
    // Requests spell the keys revisionId and documentId, while answers use revision_id and
    // document_id.
    EXPECT_EQ(items.fields(), (json{{"items", {{{"revisionId", "r"}}, {{"documentId", "d"}}}}}));
}

TEST(LinkOpenRead, GateFactsDefaultAndIdentityMayBeNone) {
    const auto empty = LinkOpen::read(json::object());
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->link.requires_passphrase);
    // This fact has three states: absent stays distinct from false, whereas the two other facts
    // simply default to false.
    EXPECT_EQ(empty->link.requires_identity, std::nullopt);
    EXPECT_FALSE(empty->link.requires_email_proof);

    const auto full = LinkOpen::read({{"organization", {{"name", "Studio"}}},
                                      {"link",
                                       {{"requires_passphrase", true},
                                        {"requires_identity", false},
                                        {"requires_email_proof", true}}}});
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->organization->name, "Studio");
    // Comparing the optional with false holds only when a value is present and is false; an empty
    // optional would fail here.
    EXPECT_EQ(full->link.requires_identity, false);
    EXPECT_TRUE(full->link.requires_email_proof);

    EXPECT_FALSE(LinkOpen::read({{"link", {{"requires_passphrase", "yes"}}}}).has_value());
    EXPECT_FALSE(LinkOpen::read({{"link", {{"requires_passphrase", nullptr}}}}).has_value());
}

}  // namespace
}  // namespace tundro
