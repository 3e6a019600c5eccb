/*
 * Checks how a project's folders and files are listed page by page, together with the value
 * readers, id checks, folder creation and project list around it. The plain tests feed values
 * straight to the helpers; the Pages tests fill tables on a test server, call the library and
 * compare the results and the logged requests. A page runs through three stages in order, folders,
 * review assets and documents, which share a budget of 200 rows. The cursor carries the stage and
 * the row offset to the next page. Versions and media rows are fetched separately to fill in the
 * assets.
 */
#include <gtest/gtest.h>

#include "engine/library/items.h"
#include "engine/library/tests/library_fixture.h"

namespace tundro::library {
namespace {

using testing::kProject;
using testing::uuid;
using json = nlohmann::json;

// The text is stage:offset, and no text or an empty one means the start, 0:0. Stages end at 2, so
// 3 is refused, and so is 256, which would wrap to stage 0 if cut to eight bits. The offset may
// use all 64 unsigned bits but not one more. One leading plus is accepted on either number; a
// minus is refused even in front of 0.
TEST(Cursor, ParsesItsTextFormAndRefusesTheRest) {
    struct Case {
        std::optional<std::string_view> text;
        std::optional<Cursor> want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, Cursor{0, 0}},
        {"", Cursor{0, 0}},
        {"1:50", Cursor{1, 50}},
        {"1:0", Cursor{1, 0}},
        {"2:18446744073709551615", Cursor{2, 18446744073709551615ULL}},
        {"+1:+7", Cursor{1, 7}},
        {"3:0", std::nullopt},
        {"x:1", std::nullopt},
        {"1", std::nullopt},
        {"1:", std::nullopt},
        {":1", std::nullopt},
        {"-0:1", std::nullopt},
        {"1:-1", std::nullopt},
        {"256:0", std::nullopt},
        {"1:18446744073709551616", std::nullopt},
        {"1:2:3", std::nullopt},
        {"++1:2", std::nullopt},
        {" 1:2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.value_or("(absent)")));
        const auto got = Cursor::parse(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            // All the refusals share one message, so a caller can't tell a bad stage from a bad
            // offset.
            EXPECT_EQ(got.error().message(), "Unexpected answer from ORVEL: cursor");
        }
    }
    EXPECT_EQ((Cursor{1, 200}).encode(), "1:200");
}

// These readers never fail: a value of the wrong type reads as absent. That is looser than the
// live summary's reading, where one bad field refuses the whole answer.
TEST(Readers, TakeOnlyValuesOfTheirType) {
    const json row = {{"s", "text"},  {"e", ""},
                      {"n", 5},       {"neg", -3},
                      {"f", 12.7},    {"big", 1e30},
                      {"bool", true}, {"null", nullptr},
                      {"nf", -0.5},   {"u", 18446744073709551615ULL}};
    EXPECT_EQ(str_of(row, "s"), "text");
    EXPECT_EQ(str_of(row, "e"), "");
    EXPECT_EQ(str_of(row, "n"), "");
    EXPECT_EQ(str_of(row, "missing"), "");
    EXPECT_EQ(opt_str(row, "s"), "text");
    // opt_str treats an empty string as absent, while str_of gives an empty string for both, so
    // only opt_str suits a field where "nothing there" has to be told apart.
    EXPECT_EQ(opt_str(row, "e"), std::nullopt);
    EXPECT_EQ(opt_u64(row, "n"), 5u);
    EXPECT_EQ(opt_u64(row, "neg"), std::nullopt);
    // A fraction is cut off and not rounded, so 12.7 gives 12.
    EXPECT_EQ(opt_u64(row, "f"), 12u);
    // 1e30 doesn't fit in 64 bits and is held at the maximum; converting it without a bound would
    // be undefined in C++.
    EXPECT_EQ(opt_u64(row, "big"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(opt_u64(row, "u"), std::numeric_limits<std::uint64_t>::max());
    // The sign is tested before the fraction is cut off. In the other order -0.5 would become a
    // valid 0.
    EXPECT_EQ(opt_u64(row, "nf"), std::nullopt);
    EXPECT_EQ(opt_u64(row, "bool"), std::nullopt);
    EXPECT_EQ(opt_u64(row, "null"), std::nullopt);
    EXPECT_EQ(opt_u64(row, "s"), std::nullopt);
    EXPECT_EQ(unix_of("1970-01-01T00:01:00+00:00"), 60);
    // The offset is applied and the half second dropped: 10:00 at -01:00 is 11:00 UTC, which is
    // 3600 more than 1772359200, the value of 10:00 UTC.
    EXPECT_EQ(unix_of("2026-03-01T10:00:00.5-01:00"), 1772362800);
    // Unreadable text gives 0, the same number as the epoch itself, so 0 has to be read as "no
    // known time".
    EXPECT_EQ(unix_of(""), 0);
    EXPECT_EQ(unix_of("yesterday"), 0);
}

// The review kind is looked at first and the MIME type only when the kind decides nothing: audio
// with video/mp4 stays Audio, while other with audio/wav becomes Audio through its type. Both are
// compared with case, and the MIME match needs the slash, so video/ is enough but image alone is
// not. Whatever is left is a Document.
TEST(Kinds, FromMimeTypesAndReviewKinds) {
    struct Case {
        std::string_view kind;
        std::optional<std::string> mime;
        AssetKind want;
    };
    const std::vector<Case> cases = {
        {"video", std::nullopt, AssetKind::Video},    {"image", std::nullopt, AssetKind::Image},
        {"still", std::nullopt, AssetKind::Image},    {"audio", "video/mp4", AssetKind::Audio},
        {"Video", std::nullopt, AssetKind::Document}, {"other", "audio/wav", AssetKind::Audio},
        {"other", "Video/mp4", AssetKind::Document},  {"other", "image", AssetKind::Document},
        {"other", "video/", AssetKind::Video},        {"", "application/pdf", AssetKind::Document},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.mime.value_or("-"));
        EXPECT_EQ(kind_of_review(c.kind, c.mime), c.want);
    }
    EXPECT_EQ(to_string(AssetKind::Audio), "audio");
    EXPECT_EQ(to_string(AssetKind::Document), "document");
}

// Ids end up inside query strings, so the check is on the exact form: length, hyphens in their
// places and hex digits in either case. The bad list has one character too few, one too many, a
// digit where a hyphen belongs, a letter past f, a bracket, and text that would add a filter of
// its own.
TEST(Ids, OnlyUuidsPass) {
    for (const char* ok :
         {"5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0d", "5B0C6A9E-1D2F-4A3B-8C4D-5E6F7A8B9C0D"}) {
        EXPECT_TRUE(uuid_ok(ok)) << ok;
    }
    for (const char* bad :
         {"", "5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0", "5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0dd",
          "5b0c6a9e11d2f-4a3b-8c4d-5e6f7a8b9c0d", "5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0g",
          "5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0)", "x&is_archived=eq.true"}) {
        const auto got = uuid_ok(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().message(), "Unexpected answer from ORVEL: an id");
    }
    // No parent must become is.null, because in SQL an equality test against null matches no row
    // and the top folder would look empty.
    EXPECT_EQ(parent_filter("folder_id", std::nullopt), "folder_id=is.null");
    EXPECT_EQ(parent_filter("folder_id", std::string(kProject)),
              std::string("folder_id=eq.") + kProject);
}

using Pages = testing::LibraryStandin;

// Walks a folder page by page and checks what each page holds.
TEST_F(Pages, PagesSplitAcrossStagesAtTheirBudget) {
    struct Page {
        std::size_t folders;
        std::size_t assets;  // review assets and documents
        std::optional<std::string> next;
    };
    struct Case {
        const char* name;
        int folders, assets, documents;
        std::vector<Page> pages;
    };
    // The edges are the point here. Exactly 200 folders end at 1:0, since that stage is done but
    // later ones are still unread, so an empty last page can follow. With 201 the cursor stays in
    // the folder stage at 0:200. A full page of 200 documents has no cursor, as no stage comes
    // after it.
    const std::vector<Case> cases = {
        {"empty", 0, 0, 0, {{0, 0, std::nullopt}}},
        {"199 rows", 199, 0, 0, {{199, 0, std::nullopt}}},
        {"200 folders", 200, 0, 0, {{200, 0, "1:0"}, {0, 0, std::nullopt}}},
        {"201 folders", 201, 0, 0, {{200, 0, "0:200"}, {1, 0, std::nullopt}}},
        {"250 folders and more", 250, 100, 10, {{200, 0, "0:200"}, {50, 110, std::nullopt}}},
        {"150 folders, 100 assets", 150, 100, 0, {{150, 50, "1:50"}, {0, 50, std::nullopt}}},
        {"assets fill a page", 0, 199, 2, {{0, 200, "2:1"}, {0, 1, std::nullopt}}},
        {"documents fill a page", 0, 0, 200, {{0, 200, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server lives for the whole test, so the rows of the previous case have to go before
        // the new ones are added.
        standin().state().write([](json& m) {
            m.erase("project_folders");
            m.erase("review_assets");
            m.erase("project_documents");
        });
        folders(c.folders);
        assets(c.assets);
        documents(c.documents);
        // Starts absent, which parses to 0:0, and then takes each page's own cursor, as a real
        // caller would do.
        std::optional<std::string> cursor;
        std::size_t seen_folders = 0;
        for (const auto& want : c.pages) {
            const auto parsed = Cursor::parse(cursor);
            ASSERT_TRUE(parsed) << *cursor;
            const auto page = items(api(), kProject, std::nullopt, *parsed);
            ASSERT_TRUE(page) << page.error().message();
            EXPECT_EQ(page->folders.size(), want.folders);
            EXPECT_EQ(page->assets.size(), want.assets);
            EXPECT_EQ(page->next_cursor, want.next);
            if (!page->folders.empty()) {
                // Ids are numbered from 0, so the first folder of a page must carry the count of
                // those already seen: f200 opens the second page of 250. A skipped or repeated row
                // would show here.
                EXPECT_EQ(page->folders.front().id, uuid('f', static_cast<int>(seen_folders)));
            }
            seen_folders += page->folders.size();
            cursor = page->next_cursor;
        }
    }
}

// Sizes alone would not show a row that is repeated or lost at the border, so the ids on both
// sides are checked: asset 49 ends the first page and asset 50 opens the second.
TEST_F(Pages, TheSecondPageStartsWithTheNextAsset) {
    folders(150);
    assets(100);
    const auto first = items(api(), kProject, std::nullopt, {});
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->next_cursor, "1:50");
    EXPECT_EQ(first->assets.back().id, uuid('a', 49));
    const auto second = items(api(), kProject, std::nullopt, *Cursor::parse(*first->next_cursor));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->assets.front().id, uuid('a', 50));
    // Each stage asks for one row more than the page can still take.
    const auto queries = standin().log().find("GET", "/rest/v1/project_folders");
    // One folder request for two pages: the cursor 1:50 starts in the asset stage and never goes
    // back to folders.
    ASSERT_EQ(queries.size(), 1u);
    // The order ends in id because names can be equal. Without that second key, rows of the same
    // name could change places between two requests, and an offset would then skip or repeat one.
    EXPECT_EQ(queries[0].query,
              std::string("select=id,name,created_at&project_id=eq.") + kProject +
                  "&parent_folder_id=is.null&archived_at=is.null&order=name.asc,id.asc"
                  "&offset=0&limit=201");
    const auto assets = standin().log().find("GET", "/rest/v1/review_assets");
    ASSERT_EQ(assets.size(), 2u);
    // 200 less 150 folders leaves 50, and the extra row makes 51. That row is not shown; its
    // presence tells that the stage goes on.
    EXPECT_TRUE(assets[0].query.ends_with("&offset=0&limit=51")) << assets[0].query;
    // The new page has its whole budget again, so the limit is 201, counted from the cursor's
    // offset of 50.
    EXPECT_TRUE(assets[1].query.ends_with("&offset=50&limit=201")) << assets[1].query;
}

// Offsets count rows in the table, not rows shown. The 199 good folders and the bad one fill the
// 200, so the asset has to wait for the next page at 1:0. Leaving dropped rows out of the count
// would make the offsets drift from the table.
TEST_F(Pages, RowsWithoutAUuidAreDroppedButUseTheBudget) {
    folders(199);
    add("project_folders", {{"id", "not-a-uuid"},
                            {"project_id", kProject},
                            {"parent_folder_id", nullptr},
                            {"archived_at", nullptr},
                            {"name", "folder 00199x"}});
    assets(1);
    const auto page = items(api(), kProject, std::nullopt, {});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->folders.size(), 199u);
    EXPECT_TRUE(page->assets.empty());
    EXPECT_EQ(page->next_cursor, "1:0");
}

// Three kinds of rows must stay out: the two folders at the top level, which have no parent, and
// the archived one, which has the right parent but a date in archived_at.
TEST_F(Pages, AFolderListsOnlyItsOwnRows) {
    const std::string folder = uuid('f', 7);
    folders(2);
    add("project_folders", {{"id", uuid('f', 9)},
                            {"project_id", kProject},
                            {"parent_folder_id", folder},
                            {"archived_at", nullptr},
                            {"name", "inner"},
                            {"created_at", "2026-03-01T10:00:00Z"}});
    add("project_folders", {{"id", uuid('f', 10)},
                            {"project_id", kProject},
                            {"parent_folder_id", folder},
                            {"archived_at", "2026-03-02T10:00:00Z"},
                            {"name", "archived"}});
    const auto page = items(api(), kProject, folder, {});
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->folders.size(), 1u);
    EXPECT_EQ(page->folders[0].name, "inner");
    EXPECT_EQ(page->folders[0].created, 1772359200);
}

// The last pair has a good project and a folder text that would add a condition to the query. The
// empty request log at the end shows that both ids are checked before anything is sent.
TEST_F(Pages, IdsThatAreNotUuidsAreRefusedBeforeAnyRequest) {
    for (const auto& [project, folder] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"", std::nullopt},
             {"nope", std::nullopt},
             {kProject, "x&archived_at=not.is.null"},
         }) {
        const auto page = items(api(), project, folder, {});
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().message(), "Unexpected answer from ORVEL: an id");
    }
    EXPECT_TRUE(standin().requests().empty());
}

// The newest version of each asset decides its size, poster, duration and file.
TEST_F(Pages, AssetsTakeTheirNewestVersion) {
    assets(9);
    standin().state().update("review_assets", "id", uuid('a', 5), {{"kind", "still"}});
    standin().state().update("review_assets", "id", uuid('a', 6), {{"kind", "other"}});
    standin().state().update("review_assets", "id", uuid('a', 7), {{"kind", "other"}});
    // Takes the fields by value, so it can add the asset and version number and then move the row
    // into the table.
    const auto version = [&](int asset, int number, json fields) {
        fields["asset_id"] = uuid('a', asset);
        fields["version_number"] = number;
        add("deliverable_revisions", std::move(fields));
    };
    // Both the version and its media row hold this id in upper case, so the two must still be
    // matched although the file reference is written in lower case.
    const std::string upper = "ABCDEF00-0000-4000-8000-000000000001";
    version(0, 1, {{"file_size", 1}, {"poster_path", "old.jpg"}});
    version(0, 2,
            {{"file_size", 2}, {"poster_path", "p/new.jpg"}, {"media_asset_id", uuid('e', 0)}});
    version(1, 1, {{"media_asset_id", upper}, {"file_size", 12.7}});
    version(2, 1, {{"file_bucket", "b"}, {"file_url", "//proj/a.mov"}, {"file_size", -4}});
    version(3, 1, {{"file_bucket", "b"}, {"file_url", "https://cdn.example/a.mov"}});
    version(4, 1,
            {{"file_bucket", "b"},
             {"file_url", "http://cdn.example/a.mov"},
             {"media_asset_id", uuid('e', 4)}});
    version(6, 1, {{"file_type", "audio/wav"}});
    version(8, 1, {{"media_asset_id", uuid('e', 8)}});
    add("media_assets", {{"id", uuid('e', 0)}, {"duration_seconds", 12.5}});
    add("media_assets", {{"id", upper}, {"duration_seconds", 59.5}});
    add("media_assets", {{"id", uuid('e', 4)}, {"duration_seconds", -1}});
    add("media_assets", {{"id", uuid('e', 8)}, {"duration_seconds", 42}});

    const auto page = items(api(), kProject, std::nullopt, {});
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->assets.size(), 9u);
    const auto& a = page->assets;

    EXPECT_EQ(a[0].size, 2u);
    EXPECT_EQ(a[0].poster, "p/new.jpg");
    // Durations are rounded, unlike sizes: 12.5 seconds gives 13 and 59.5 gives 60, while a size
    // of 12.7 gives 12.
    EXPECT_EQ(a[0].duration, 13u);
    EXPECT_EQ(a[0].file, fileref::FileRef(fileref::FileRef::Media{uuid('e', 0)}));
    // An upper-case media id: the reference in lower case, the duration still found.
    EXPECT_EQ(a[1].file,
              fileref::FileRef(fileref::FileRef::Media{"abcdef00-0000-4000-8000-000000000001"}));
    EXPECT_EQ(a[1].duration, 60u);
    EXPECT_EQ(a[1].size, 12u);
    EXPECT_EQ(a[1].poster, std::nullopt);
    // The leading slashes are taken off, since the path is a name inside its bucket.
    EXPECT_EQ(a[2].file, fileref::FileRef(fileref::FileRef::Stored{"b", "proj/a.mov"}));
    EXPECT_EQ(a[2].size, std::nullopt);
    EXPECT_EQ(a[2].duration, std::nullopt);
    // A full web address is not a path in the bucket, so it gives no reference, even with a bucket
    // named beside it.
    EXPECT_EQ(a[3].file, std::nullopt);
    // The media id still gives a reference although the address can't. The duration stays absent
    // because -1 is not a length.
    EXPECT_EQ(a[4].file, fileref::FileRef(fileref::FileRef::Media{uuid('e', 4)}));
    EXPECT_EQ(a[4].duration, std::nullopt);
    // No version: kind from the asset alone, nothing else.
    EXPECT_EQ(a[5].kind, AssetKind::Image);
    EXPECT_EQ(a[5].file, std::nullopt);
    // The asset's kind is other, so the version's audio/wav decides. Asset 7 has the same kind but
    // no version and stays a Document.
    EXPECT_EQ(a[6].kind, AssetKind::Audio);
    EXPECT_EQ(a[7].kind, AssetKind::Document);
    EXPECT_EQ(a[7].size, std::nullopt);
    EXPECT_EQ(a[8].duration, 42u);
    EXPECT_EQ(a[0].kind, AssetKind::Video);
    EXPECT_EQ(a[0].name, "asset 00000.mov");
    EXPECT_EQ(a[0].created, 1772359200);
}

// 200 ids make two requests to each table, 150 and then 50. The two lookups differ in how they
// fail: durations are an extra and may be missing, but versions decide the file itself, so losing
// them fails the page.
TEST_F(Pages, VersionsAndDurationsAreAskedInChunksOf150) {
    assets(200);
    for (int i = 0; i < 200; ++i) {
        add("deliverable_revisions",
            {{"asset_id", uuid('a', i)}, {"version_number", 1}, {"media_asset_id", uuid('e', i)}});
        add("media_assets", {{"id", uuid('e', i)}, {"duration_seconds", i}});
    }
    // The second durations chunk fails: its assets have no duration, the page still comes.
    standin().add_fault(testkit::Fault{.kind = testkit::FaultKind::Status,
                                       .method = "GET",
                                       .path = "/rest/v1/media_assets",
                                       .nth = 2,
                                       .status = 503});
    const auto page = items(api(), kProject, std::nullopt, {});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(requests("/rest/v1/deliverable_revisions"), 2u);
    EXPECT_EQ(requests("/rest/v1/media_assets"), 2u);
    std::size_t with = 0;
    for (const auto& a : page->assets)
        with += a.duration.has_value();
    EXPECT_EQ(with, 150u);

    // A failed versions chunk fails the page.
    standin().add_fault(testkit::Fault{.kind = testkit::FaultKind::Status,
                                       .method = "GET",
                                       .path = "/rest/v1/deliverable_revisions",
                                       .status = 503});
    const auto failed = items(api(), kProject, std::nullopt, {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<SendError::ServiceTrouble>()) << failed.error().message();
}

// Documents share the assets list and come after the review assets. Their ids get the prefix doc:
// so that the two tables can be told apart in one list.
TEST_F(Pages, DocumentsFollowAssets) {
    assets(1);
    documents(2);
    // An empty path gives no file reference and a negative size reads as absent. The kind still
    // comes from the file type, so this document is a Video.
    standin().state().update("project_documents", "id", uuid('d', 1),
                             {{"file_path", ""}, {"file_type", "video/mp4"}, {"file_size", -1}});
    const auto page = items(api(), kProject, std::nullopt, {});
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->assets.size(), 3u);
    const auto& d = page->assets;
    EXPECT_EQ(d[1].id, "doc:" + uuid('d', 0));
    EXPECT_EQ(d[1].name, "doc 00000.pdf");
    EXPECT_EQ(d[1].kind, AssetKind::Document);
    EXPECT_EQ(d[1].size, 100u);
    EXPECT_EQ(d[1].file, fileref::FileRef(fileref::FileRef::Stored{
                             "project-documents", std::string(kProject) + "/doc0.pdf"}));
    EXPECT_EQ(d[2].kind, AssetKind::Video);
    EXPECT_EQ(d[2].file, std::nullopt);
    EXPECT_EQ(d[2].size, std::nullopt);

    // A cursor at stage 2 passes over folders and assets, so only the two documents come back.
    const auto docs_only = items(api(), kProject, std::nullopt, Cursor{2, 0});
    ASSERT_TRUE(docs_only);
    EXPECT_EQ(docs_only->assets.size(), 2u);
}

// Documents are the one stage that may be refused without losing the page. A 403 or a 400 leaves
// it empty, while a 503 or a 401 fails the page, since those say nothing about the documents
// themselves.
TEST_F(Pages, RefusedDocumentsLeaveThatStageEmpty) {
    assets(1);
    documents(1);
    struct Case {
        int status;
        const char* body;
        bool page;
    };
    const std::vector<Case> cases = {
        {403, R"({"code":"42501","message":"permission denied for table project_documents"})",
         true},
        {400, R"({"code":"PGRST100","message":"bad filter"})", true},
        {503, "", false},
        {401, R"({"code":"PGRST301","message":"JWT expired"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        standin().clear_faults();
        standin().add_fault(testkit::Fault{.kind = testkit::FaultKind::Status,
                                           .method = "GET",
                                           .path = "/rest/v1/project_documents",
                                           .times = 0,
                                           .status = c.status,
                                           .body = c.body});
        const auto page = items(api(), kProject, std::nullopt, {});
        ASSERT_EQ(page.has_value(), c.page);
        if (page) {
            EXPECT_EQ(page->assets.size(), 1u);
            // A refused stage counts as finished. A cursor pointing back at it would have the
            // caller ask again for rows it can't get.
            EXPECT_EQ(page->next_cursor, std::nullopt);
        }
    }
    // Any other stage refused fails the page.
    standin().clear_faults();
    standin().add_fault(
        testkit::Fault{.kind = testkit::FaultKind::Status,
                       .method = "GET",
                       .path = "/rest/v1/review_assets",
                       .status = 403,
                       .body = R"({"code":"42501","message":"permission denied"})"});
    const auto page = items(api(), kProject, std::nullopt, {});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "Only a manager of this project can send to it.");
}

// A JSON object in place of the array counts as zero rows, so the page goes on to the asset stage
// instead of failing.
TEST_F(Pages, AnAnswerThatIsNotAnArrayHasNoRows) {
    standin().add_fault(testkit::Fault{.kind = testkit::FaultKind::Status,
                                       .method = "GET",
                                       .path = "/rest/v1/project_folders",
                                       .status = 200,
                                       .body = R"({"id":"x"})"});
    assets(1);
    const auto page = items(api(), kProject, std::nullopt, {});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->folders.empty());
    EXPECT_EQ(page->assets.size(), 1u);
}

// Follows a folder from its request to the listing: the id from the first call serves as the
// parent of the second folder, and items must then find that one inside it.
TEST_F(Pages, CreateFolderTrimsTheNameAndAnswersTheNewId) {
    const auto id = create_folder(api(), kProject, "  Dailies \t", testkit::kUser, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(uuid_ok(*id));
    const auto sent = standin().log().find("POST", "/rest/v1/project_folders").at(0);
    // PostgREST sends the inserted row back only when asked to with this header, and the new id is
    // read from that answer.
    EXPECT_EQ(sent.header("Prefer"), "return=representation");
    // Both sides are dumped from nlohmann objects, which sort their keys, so the text doesn't
    // depend on the order in which the fields were set. The null parent is sent as a field and not
    // left out.
    EXPECT_EQ(json::parse(sent.body).dump(), json({{"created_by", testkit::kUser},
                                                   {"name", "Dailies"},
                                                   {"parent_folder_id", nullptr},
                                                   {"project_id", kProject}})
                                                 .dump());
    const auto inner = create_folder(api(), kProject, "inner", testkit::kUser, *id);
    ASSERT_TRUE(inner);
    const auto page = items(api(), kProject, *id, {});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->folders.size(), 1u);
    EXPECT_EQ(page->folders[0].id, *inner);

    EXPECT_FALSE(create_folder(api(), "nope", "x", testkit::kUser, std::nullopt));
    // An answer without a usable id.
    standin().add_fault(testkit::Fault{.kind = testkit::FaultKind::Status,
                                       .method = "POST",
                                       .path = "/rest/v1/project_folders",
                                       .status = 201,
                                       .body = R"([{"id":"17"}])"});
    // Even after a 201 the id from the answer must be a uuid; 17 is refused, as it could not be
    // used in later calls.
    const auto odd = create_folder(api(), kProject, "x", testkit::kUser, std::nullopt);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "Unexpected answer from ORVEL: an id");
}

// Of the six rows three remain: the archived one, the one of another workspace and the one without
// a uuid are dropped. The last has the newest date, so it would come first if it were kept.
TEST_F(Pages, ProjectsOfAWorkspaceNewestFirst) {
    const auto project = [&](int n, json updated, bool archived, std::string org = testkit::kOrg) {
        add("projects", {{"id", uuid('b', n)},
                         {"organization_id", org},
                         {"title", fmt::format("  P{} ", n)},
                         {"is_archived", archived},
                         {"updated_at", updated}});
    };
    project(1, "2026-01-01T00:00:00Z", false);
    // Without a date the project still belongs in the list; its time reads as 0 and it comes last.
    project(2, nullptr, false);
    project(3, "2026-02-01T00:00:00Z", false);
    project(4, "2026-03-01T00:00:00Z", true);
    project(5, "2026-03-01T00:00:00Z", false, uuid('c', 1));
    add("projects", {{"id", "bad"},
                     {"organization_id", testkit::kOrg},
                     {"title", "Bad"},
                     {"is_archived", false},
                     {"updated_at", "2026-04-01T00:00:00Z"}});
    const auto got = projects(api(), testkit::kOrg);
    ASSERT_TRUE(got) << got.error().message();
    const std::vector<ProjectRow> want = {{uuid('b', 3), "P3", 1769904000},
                                          {uuid('b', 1), "P1", 1767225600},
                                          {uuid('b', 2), "P2", 0}};
    EXPECT_EQ(*got, want);
    EXPECT_FALSE(projects(api(), "not a workspace"));
}

}  // namespace
}  // namespace tundro::library
