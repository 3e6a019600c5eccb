/*
 * Checks that a Prepared record is read from JSON and written back without loss. from_json takes a
 * value that is already parsed, while from_text takes the stored text itself and is stricter about
 * repeated keys and about what surrounds the object. What to_text writes is compared character by
 * character, so key order, spacing and the leaving out of absent fields are all fixed here. The
 * tests need no service and share no state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/send/prepared.h"

namespace tundro::send {
namespace {

using nlohmann::json;

// A missing folders key reads as an empty map and is still written as {}, while a missing library
// leaves no key behind.
TEST(Prepared, MinimalAnswerReadsAndWritesBack) {
    const auto read = Prepared::from_json(json::parse(R"({"rootFolderId":"r","linkId":"l"})"));
    ASSERT_TRUE(read.has_value()) << read.error().description;
    EXPECT_EQ(read->root_folder_id, "r");
    EXPECT_TRUE(read->folders.empty());
    EXPECT_EQ(read->link_id, "l");
    EXPECT_FALSE(read->library.has_value());
    EXPECT_EQ(read->to_text(), R"({"rootFolderId":"r","folders":{},"linkId":"l"})");
}

TEST(Prepared, AnswerFieldsAndExtraKeys) {
    const auto read = Prepared::from_json(json::parse(R"({
        "linkName": "Dailies", "membersOnly": true,
        "rootFolderId": "root", "linkId": "link",
        "folders": {"A": "fa", "A/B": "fab"}
    })"));
    ASSERT_TRUE(read.has_value()) << read.error().description;
    EXPECT_EQ(read->folders.size(), 2u);
    EXPECT_EQ(read->folder("A/B"), "fab");
    EXPECT_EQ(read->folder("A"), "fa");
    // A path without a folder of its own falls back to the root folder's id. Paths are matched
    // whole and by case, so "a" gives "root" although "A" gives "fa".
    EXPECT_EQ(read->folder(""), "root");
    EXPECT_EQ(read->folder("C"), "root");
    EXPECT_EQ(read->folder("a"), "root");
}

// A null library counts as no library, but an empty object is a library with nothing set. Once
// there is a library, deliverableId is written even when absent, as null, while an absent assetId
// or deviceId is left out. The order of keys in the input has no effect on the order written.
TEST(Prepared, LibraryForms) {
    const struct {
        const char* input;
        std::optional<Library> library;
        const char* written;
    } cases[] = {
        {R"({"rootFolderId":"","linkId":"","library":null})", std::nullopt,
         R"({"rootFolderId":"","folders":{},"linkId":""})"},
        {R"({"rootFolderId":"","linkId":"","library":{}})", Library{},
         R"({"rootFolderId":"","folders":{},"linkId":"","library":{"deliverableId":null}})"},
        {R"({"rootFolderId":"f","linkId":"","library":{"deliverableId":null,"assetId":"a","deviceId":null}})",
         Library{.deliverable_id = {}, .asset_id = "a", .device_id = {}},
         R"({"rootFolderId":"f","folders":{},"linkId":"","library":{"deliverableId":null,"assetId":"a"}})"},
        {R"({"rootFolderId":"f","linkId":"","library":{"deviceId":"d","assetId":"a","deliverableId":"v"}})",
         Library{.deliverable_id = "v", .asset_id = "a", .device_id = "d"},
         R"({"rootFolderId":"f","folders":{},"linkId":"","library":{"deliverableId":"v","assetId":"a","deviceId":"d"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto read = Prepared::from_text(c.input);
        ASSERT_TRUE(read.has_value()) << read.error().description;
        EXPECT_EQ(read->library, c.library);
        const auto text = read->to_text();
        EXPECT_EQ(text, c.written);
        const auto again = Prepared::from_text(text);
        ASSERT_TRUE(again.has_value()) << again.error().description;
        EXPECT_EQ(*again, *read);
    }
}

// A missing folders key is accepted, but a null one is not, and a single folder id that is not a
// string spoils the whole record. Key names are matched by case.
TEST(Prepared, UnreadableShapes) {
    const char* cases[] = {
        R"({"rootFolderId":"r","linkId":"l","folders":null})",
        R"({"rootFolderId":null,"linkId":"l"})",
        R"({"rootFolderId":"r"})",
        R"({"linkId":"l"})",
        R"({"rootFolderId":7,"linkId":"l"})",
        R"({"rootFolderId":"r","linkId":"l","folders":["a"]})",
        R"({"rootFolderId":"r","linkId":"l","folders":{"a":1}})",
        R"({"rootFolderId":"r","linkId":"l","folders":{"a":null}})",
        R"({"rootFolderId":"r","linkId":"l","library":"x"})",
        R"({"rootFolderId":"r","linkId":"l","library":{"assetId":5}})",
        R"({"RootFolderId":"r","linkId":"l"})",
        R"(["rootFolderId","r","linkId","l"])",
        R"(null)",
    };
    for (const auto* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Prepared::from_text(text).has_value());
        // json::parse throws on malformed text, so each case must be valid JSON that merely has
        // the wrong shape.
        EXPECT_FALSE(Prepared::from_json(json::parse(text)).has_value());
    }
}

// The service's answer is parsed whole and the last of repeated keys counts; stored text with
// a repeated key anywhere is refused, since it was never written that way.
TEST(Prepared, RepeatedKeys) {
    const struct {
        const char* text;
        const char* root;
        // The id expected from folder("a"). Where the input has no folder "a" this is the root id,
        // hence "r2" twice in the first case.
        const char* folder_a;
    } cases[] = {
        {R"({"rootFolderId":"r1","linkId":"l","rootFolderId":"r2"})", "r2", "r2"},
        {R"({"rootFolderId":"r","linkId":"l","folders":{"a":"x","a":"y"}})", "r", "y"},
        {R"({"rootFolderId":"r","linkId":"l","library":{"assetId":"1","assetId":"2"}})", "r", "r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(Prepared::from_text(c.text).has_value());
        const auto answer = Prepared::from_json(json::parse(c.text));
        ASSERT_TRUE(answer.has_value()) << answer.error().description;
        EXPECT_EQ(answer->root_folder_id, c.root);
        EXPECT_EQ(answer->folder("a"), c.folder_a);
    }
    // The table has no column for the library, so its last input is read again to show that the
    // later assetId, "2", is kept.
    const auto last = Prepared::from_json(json::parse(
        R"({"rootFolderId":"r","linkId":"l","library":{"assetId":"1","assetId":"2"}})"));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->library->asset_id, "2");
}

// Space, tab, carriage return and line feed may surround the object; a form feed, a second object
// or other trailing text may not. The JSON library skips a leading byte order mark by itself, so
// from_text has to refuse that case on its own account.
TEST(Prepared, StoredTextIsOneObjectAndWhiteSpace) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {" \t\r\n{\"rootFolderId\":\"r\",\"linkId\":\"l\"}\n ", true},
        {"{\"rootFolderId\":\"r\",\"linkId\":\"l\"} x", false},
        {"{\"rootFolderId\":\"r\",\"linkId\":\"l\"}{}", false},
        {"\xEF\xBB\xBF{\"rootFolderId\":\"r\",\"linkId\":\"l\"}", false},
        {"\f{\"rootFolderId\":\"r\",\"linkId\":\"l\"}", false},
        {"{\"rootFolderId\":\"r\",\"linkId\":\"l\"", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Prepared::from_text(c.text).has_value(), c.ok);
    }
}

TEST(Prepared, FullRecordRoundTrips) {
    const Prepared prepared{
        .root_folder_id = "root",
        .folders = {{"A", "1"}, {"A/\"q\"", "2"}, {"caf\xC3\xA9", "3"}},
        .link_id = "link",
        .library = Library{.deliverable_id = "d", .asset_id = {}, .device_id = {}},
    };
    const auto text = prepared.to_text();
    // None of the values above holds a space, so finding one would mean the text is not written
    // compactly.
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    // Only the start and the end are compared, which leaves the order of the folder entries open.
    // The round trip below covers their content, including the escaped quotes and the non-ASCII
    // name.
    EXPECT_TRUE(text.starts_with(R"({"rootFolderId":"root","folders":{)")) << text;
    EXPECT_TRUE(text.ends_with(R"(},"linkId":"link","library":{"deliverableId":"d"}})")) << text;
    const auto again = Prepared::from_text(text);
    ASSERT_TRUE(again.has_value()) << again.error().description;
    EXPECT_EQ(*again, prepared);
}

}  // namespace
}  // namespace tundro::send
