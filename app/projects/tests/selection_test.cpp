// Selection downloads against the stand-in: recorded assets first, then walked folders in their
// order and within their limit, cut into titled batches of at most 500.
#include "app/projects/selection.h"

#include <gtest/gtest.h>

#include "app/projects/tests/projects_fixture.h"

namespace tundro::projects {
namespace {

using testing::kProject;
using testing::uuid;
using json = nlohmann::json;

// Runs download_selection with a recorder in place of the real download start, so a test can look
// at the batches as they would have been handed over.
class Selection : public testing::ProjectsStandin {
  protected:
    SelectionHost host() {
        SelectionHost h;
        h.send_api = [this] { return api(); };
        h.download =
            [this](std::vector<AssetItem> items, const std::filesystem::path& folder,
                   std::optional<std::string> title) -> std::expected<std::string, std::string> {
            // The batch about to start has the number size() + 1. With refuse_batch at 2, the
            // first call sees 1 and is recorded, and the second sees 2 and is turned away without
            // being recorded.
            if (refuse_batch && *refuse_batch == batches.size() + 1) {
                return std::unexpected(std::string("Sign in to ORVEL Tundro to download."));
            }
            EXPECT_EQ(folder, std::filesystem::path("/dest"));
            batches.push_back({std::move(items), std::move(title)});
            // Taken after the push, so the first batch is "d1".
            return fmt::format("d{}", batches.size());
        };
        return h;
    }
    std::expected<std::vector<std::string>, std::string> download(
        std::vector<std::string> assets, std::vector<std::string> folders,
        std::optional<std::string> title = std::nullopt) {
        return download_selection(main, host(), kProject, assets, folders, title, "/dest");
    }
    // Without a parent the row carries a JSON null, which puts the folder at the top of the
    // project. Every folder and document gets the same created_at, so time cannot decide their
    // order.
    void folder(const std::string& id, const std::string& name,
                std::optional<std::string> parent = std::nullopt) {
        add("project_folders", {{"id", id},
                                {"project_id", kProject},
                                {"parent_folder_id", parent ? json(*parent) : json(nullptr)},
                                {"archived_at", nullptr},
                                {"name", name},
                                {"created_at", "2026-03-01T10:00:00Z"}});
    }
    void document(int n, const std::string& name, const std::string& folder_id) {
        add("project_documents", {{"id", uuid('d', n)},
                                  {"project_id", kProject},
                                  {"folder_id", folder_id},
                                  {"archived_at", nullptr},
                                  {"stacked_into_asset_id", nullptr},
                                  {"file_name", name},
                                  {"file_path", fmt::format("docs/{}", n)},
                                  {"file_size", 1},
                                  {"file_type", "text/plain"},
                                  {"created_at", "2026-03-01T10:00:00Z"}});
    }
    static std::vector<std::string> names(const std::vector<AssetItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items)
            out.push_back(i.name);
        return out;
    }

    struct Batch {
        std::vector<AssetItem> items;
        std::optional<std::string> title;
    };
    // In the order they were started. Nothing empties this between downloads, so a test that runs
    // several and counts them clears it first.
    std::vector<Batch> batches;
    // Counted from one; while unset, no batch is refused.
    std::optional<std::size_t> refuse_batch;
};

TEST_F(Selection, ItemsAreCutIntoTitledBatchesOfAtMost500) {
    std::vector<std::string> ids;
    {
        // The inner block gives the lock back before download() runs, because download_selection
        // is handed the same MainLock.
        auto m = main.lock();
        for (int i = 0; i < 1200; ++i) {
            const auto id = uuid('a', i);
            m->asset_files.insert_or_assign(
                id, AssetFile{fileref::FileRef(fileref::FileRef::Media{uuid('e', i)}),
                              fmt::format("clip {}.mov", i)});
            ids.push_back(id);
        }
    }
    struct Case {
        std::size_t count;
        std::optional<std::string> title;
        std::vector<std::size_t> sizes;
        std::vector<std::optional<std::string>> titles;
    };
    // 1200 items make 500 + 500 + 200, and the trimmed title is numbered because there is more
    // than one batch. Exactly 500 stay in one batch with the plain title, while 501 spill a single
    // item into a second. A title of spaces counts as no title, and without a title no numbers are
    // made up.
    const std::vector<Case> cases = {
        {1200, " Shoot ", {500, 500, 200}, {"Shoot (1 of 3)", "Shoot (2 of 3)", "Shoot (3 of 3)"}},
        {500, "Shoot", {500}, {"Shoot"}},
        {501, std::nullopt, {500, 1}, {std::nullopt, std::nullopt}},
        {3, "   ", {3}, {std::nullopt}},
    };
    for (const auto& c : cases) {
        batches.clear();
        const std::vector<std::string> picked(ids.begin(),
                                              ids.begin() + static_cast<std::ptrdiff_t>(c.count));
        const auto started = download(picked, {}, c.title);
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(started->size(), c.sizes.size());
        ASSERT_EQ(batches.size(), c.sizes.size());
        // Index of the clip that should open the batch: 0, 500 and 1000 for the 1200 items.
        std::size_t first = 0;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            EXPECT_EQ(batches[i].items.size(), c.sizes[i]);
            EXPECT_EQ(batches[i].title, c.titles[i]);
            // In the order of the selection.
            EXPECT_EQ(batches[i].items.front().name, fmt::format("clip {}.mov", first));
            first += c.sizes[i];
        }
    }

    // The second of three batches is refused: the first stays started, the third never starts.
    batches.clear();
    // Must follow the clear above, since the recorder works out the batch number from how many it
    // already holds.
    refuse_batch = 2;
    const auto failed = download(ids, {}, "Shoot");
    // The caller gets the error in place of the ids, so it is not told that "d1" has already
    // started.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Sign in to ORVEL Tundro to download.");
    EXPECT_EQ(batches.size(), 1u);
}

TEST_F(Selection, FoldersAreWalkedOwnFilesFirstThenSubFoldersDepthFirstWithinTheirLimit) {
    // R holds X and Y, and X holds Z. That makes depth-first order visible: Z's file has to come
    // before Y's.
    const auto r = uuid('f', 1), x = uuid('f', 2), y = uuid('f', 3), z = uuid('f', 4);
    folder(r, "R");
    folder(x, "X", r);
    folder(y, "Y", r);
    folder(z, "Z", x);
    // "b" goes in before "a" and has the lower id, yet "R/a" is expected first, so files within a
    // folder are ordered by name and not by insertion or id.
    document(1, "b", r);
    document(2, "a", r);
    document(3, "c", x);
    document(4, "d", y);
    document(5, "e", z);
    const auto api = testkit::api_of(standin());
    const auto all = walk_folder(api, kProject, r, "R", kWalkLimit);
    ASSERT_TRUE(all) << all.error().message();
    std::vector<std::string> paths;
    for (const auto& [file, path] : *all)
        paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"R/a", "R/b", "R/X/c", "R/X/Z/e", "R/Y/d"}));
    // Reaching the limit is a success with a shortened list: R's two files and X's one make three,
    // and Z and Y contribute nothing.
    const auto three = walk_folder(api, kProject, r, "R", 3);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 3u);
    EXPECT_EQ(three->back().second, "R/X/c");

    // Selected assets first, then each selected folder's files.
    main.lock()->asset_files.insert_or_assign(
        uuid('a', 1),
        AssetFile{fileref::FileRef(fileref::FileRef::Media{uuid('e', 1)}), "one.mov"});
    main.lock()->folder_names[y] = "Y";
    main.lock()->folder_names[x] = "X";
    const auto started = download({uuid('a', 1)}, {y, x});
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(names(batches[0].items),
              (std::vector<std::string>{"one.mov", "Y/d", "X/c", "X/Z/e"}));
}

TEST_F(Selection, AFolderCycleOnTheServiceEnds) {
    const auto p = uuid('f', 1), q = uuid('f', 2);
    // Each folder names the other as its parent. A walk that did not remember where it had been
    // would go on to P/Q/P and list p.txt again until the limit stopped it; here each file comes
    // out once.
    folder(p, "P", q);
    folder(q, "Q", p);
    document(1, "p.txt", p);
    document(2, "q.txt", q);
    const auto walked = walk_folder(testkit::api_of(standin()), kProject, p, "P", kWalkLimit);
    ASSERT_TRUE(walked) << walked.error().message();
    std::vector<std::string> paths;
    for (const auto& [file, path] : *walked)
        paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"P/p.txt", "P/Q/q.txt"}));
}

TEST_F(Selection, WhatCannotBeDownloadedSaysWhy) {
    const auto e = uuid('f', 1);
    folder(e, "Empty");
    main.lock()->folder_names[e] = "Empty";
    // An empty selection result is an error and not a success with no batches, so the user learns
    // why nothing starts.
    EXPECT_EQ(download({}, {e}).error(), "Nothing in that selection downloads yet.");
    EXPECT_EQ(download({uuid('a', 9)}, {}).error(),
              "That file isn't in this project any more. Open the folder again.");
    EXPECT_EQ(download({}, {uuid('f', 9)}).error(),
              "That file isn't in this project any more. Open the folder again.");
    // The fault lasts for one request, which the next download uses up, so the dropped connection
    // set after it is met by the download that follows. Both sentences take "Empty" from
    // folder_names.
    fail("GET", "/rest/v1/project_folders", 503);
    EXPECT_EQ(download({}, {e}).error(), "Couldn't load Empty. Try again in a minute.");
    drop("GET", "/rest/v1/project_folders");
    EXPECT_EQ(download({}, {e}).error(),
              "Couldn't load Empty. Check the connection and try again.");
    // The batches were not cleared in this test, so this covers all the downloads above.
    EXPECT_TRUE(batches.empty());
}

}  // namespace
}  // namespace tundro::projects
