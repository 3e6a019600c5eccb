// Drops on the Assets window's page: matching the drag's paths with the page's items, walking
// dropped folders, the store's life and limits, and grouping a drop's videos into uploads.
#include "app/shell/drops.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "app/shell/assets_page.h"
#include "testkit/scratch.h"

namespace tundro::shell {
namespace {

using namespace std::chrono_literals;

// The send engine's rule stands behind the core; here, the extensions these tests use.
bool video(std::string_view name) {
    return name.ends_with(".mov") || name.ends_with(".mp4") || name.ends_with(".mxf");
}

// Makes a real file of exactly the given size, with its parent folders, since matching and walking
// read names, sizes and times from the disk.
std::filesystem::path file(const std::filesystem::path& p, std::size_t size) {
    std::filesystem::create_directories(p.parent_path());
    testkit::write_file(p, std::string(size, 'x'));
    return p;
}

// Two files share the name "a.mov" and differ only in size, 3 and 5 bytes, so the matching cannot
// go by name alone. In "another order" the item of size 5 has to pair with the third path and the
// item of size 3 with the first.
TEST(Drops, MatchingIsOrderFreeWithSizesChecked) {
    const testkit::TempDir dir;
    const auto a = file(dir / "one" / "a.mov", 3);
    const auto a2 = file(dir / "two" / "a.mov", 5);
    const auto shoot = dir / "Shoot";
    std::filesystem::create_directories(shoot);
    const std::vector<std::filesystem::path> paths = {a, shoot, a2};
    struct Case {
        const char* what;
        std::vector<Dropped> items;
        bool matches;
    };
    // An item with no size matches on name and kind alone. Each path needs an item of its own, so
    // two items for three paths fail even though both would fit.
    const Case cases[] = {
        {"same order", {{"a.mov", 3, false}, {"Shoot", {}, true}, {"a.mov", 5, false}}, true},
        {"another order", {{"Shoot", {}, true}, {"a.mov", 5, false}, {"a.mov", 3, false}}, true},
        {"sizes left open",
         {{"a.mov", {}, false}, {"a.mov", {}, false}, {"Shoot", {}, true}},
         true},
        {"a wrong size", {{"a.mov", 4, false}, {"Shoot", {}, true}, {"a.mov", 5, false}}, false},
        {"a folder taken for a file",
         {{"a.mov", 3, false}, {"Shoot", {}, false}, {"a.mov", 5, false}},
         false},
        {"one item fewer", {{"a.mov", 3, false}, {"Shoot", {}, true}}, false},
        {"another name", {{"a.mov", 3, false}, {"Shot", {}, true}, {"a.mov", 5, false}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches_drop(paths, c.items), c.matches) << c.what;
    // An empty drop matches nothing, not even an empty list of items. A path that is no longer on
    // the disk fails too, although its item leaves the size open.
    EXPECT_FALSE(matches_drop({}, {}));
    const std::vector<std::filesystem::path> gone = {dir / "gone.mov"};
    EXPECT_FALSE(matches_drop(gone, std::vector<Dropped>{{"gone.mov", {}, false}}));
}

// Names are visited in sorted order, files and folders together, so "Day1" comes before "z.mov".
// Names that begin with a dot are skipped at every level, and that includes a hidden file dropped
// directly.
TEST(Drops, WalkSortsSkipsAndNamesFolders) {
    const testkit::TempDir dir;
    const auto shoot = dir / "Shoot";
    file(shoot / "Day1" / "b.mov", 2);
    file(shoot / "Day1" / "a.mov", 1);
    file(shoot / ".cache" / "x.mov", 1);
    file(shoot / ".DS_Store", 1);
    file(shoot / "z.mov", 4);
    // If links were followed, "link.mov" would sort between "Day1" and "z.mov" and show up as a
    // fifth file.
    std::filesystem::create_symlink(shoot / "z.mov", shoot / "link.mov");
    const auto alone = file(dir / "alone.mxf", 7);
    const auto hidden = file(dir / ".hidden.mov", 1);
    std::vector<DropFile> files;
    // One vector collects the results of all the calls, so the files come in the order of the
    // dropped paths and sorting applies only within each folder.
    for (const auto& p : {shoot, alone, hidden})
        walk_one(p, {}, files);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].path, shoot / "Day1" / "a.mov");
    // The folder names begin with the dropped folder itself, while a file dropped on its own has
    // none.
    EXPECT_EQ(files[0].dir, (std::vector<std::string>{"Shoot", "Day1"}));
    EXPECT_EQ(files[0].size, 1u);
    EXPECT_GT(files[0].modified, 0u);
    EXPECT_EQ(files[1].name, "b.mov");
    EXPECT_EQ(files[2].name, "z.mov");
    EXPECT_EQ(files[2].dir, std::vector<std::string>{"Shoot"});
    EXPECT_EQ(files[3].name, "alone.mxf");
    EXPECT_TRUE(files[3].dir.empty());
}

// The limit counts what is already in the vector, not what one call adds: after the first walk has
// filled it to 500, the second adds nothing. The cut comes after sorting, so f000 to f499 are
// kept, not whichever names the file system lists first.
TEST(Drops, WalkStopsAt500) {
    const testkit::TempDir dir;
    for (int i = 0; i < 600; ++i)
        file(dir / "Big" / fmt::format("f{:03}.mov", i), 1);
    const auto after = file(dir / "after.mov", 1);
    std::vector<DropFile> files;
    walk_one(dir / "Big", {}, files);
    walk_one(after, {}, files);
    ASSERT_EQ(files.size(), 500u);
    EXPECT_EQ(files.front().name, "f000.mov");
    EXPECT_EQ(files.back().name, "f499.mov");
}

TEST(Drops, LifeAndEviction) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // The clock is passed in and reads the local variable by reference, so the test ages a drop by
    // changing that variable.
    Drops drops(video, [&] { return now; });
    const std::vector<DropFile> one = {{"/x/a.mov", "a.mov", {}, 10, 0}};
    const auto first = drops.add(one);
    EXPECT_EQ(first.drop_id.size(), 16u);
    EXPECT_EQ(first.drop_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A drop lives for less than 1800 seconds: it is still there at 1799 and gone at exactly 1800.
    now += 1799s;
    EXPECT_TRUE(drops.get(first.drop_id).has_value());
    now += 1s;
    EXPECT_FALSE(drops.get(first.drop_id).has_value());
    EXPECT_FALSE(drops.get("never-made").has_value());

    // Twenty kept: the 21st evicts the oldest, and only it.
    std::vector<std::string> ids;
    // The drops are one second apart, so the oldest is only 20 seconds old at the end. What
    // removes it is the count, not its age.
    for (int i = 0; i < 21; ++i) {
        now += 1s;
        ids.push_back(drops.add(one).drop_id);
    }
    // The contents are the same each time, and the ids must still differ.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_FALSE(drops.get(ids[0]).has_value());
    for (std::size_t i = 1; i < ids.size(); ++i)
        EXPECT_TRUE(drops.get(ids[i]).has_value()) << i;
}

// A file counts as a video when its name passes the rule and its size is at most the limit. A size
// equal to the limit still counts; one byte more does not.
TEST(Drops, ViewMarksVideos) {
    Drops drops(video);
    const auto view = drops.add({{"/x/a.mov", "a.mov", {"S"}, 10, 0},
                                 {"/x/b.pdf", "b.pdf", {}, 10, 0},
                                 {"/x/c.mov", "c.mov", {}, video_size_limit + 1, 0},
                                 {"/x/d.mov", "d.mov", {}, video_size_limit, 0}});
    const auto j = to_json(view);
    // The text is compared whole, so it fixes the order of the members and also shows that the
    // file's local path is not among what the page receives.
    EXPECT_EQ(j["files"][0].dump(),
              R"({"index":0,"name":"a.mov","dir":["S"],"size":10,"video":true})");
    EXPECT_FALSE(j["files"][1]["video"]);
    EXPECT_FALSE(j["files"][2]["video"]);
    EXPECT_TRUE(j["files"][3]["video"]);
    EXPECT_EQ(j.begin().key(), "drop_id");
}

// Only the name is required. A missing dir means false, a null size means unknown, and members
// such as "x" are ignored. An empty array is a valid answer with no items, whereas an object in
// place of the array is an error.
TEST(Drops, ItemsFromThePage) {
    const auto ok = dropped_from_json(nlohmann::json::parse(
        R"([{"name":"a.mov","size":3},{"name":"S","dir":true,"size":null},{"name":"b","x":1}])"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)[0].size, 3u);
    EXPECT_TRUE((*ok)[1].dir);
    EXPECT_EQ((*ok)[1].size, std::nullopt);
    EXPECT_FALSE((*ok)[2].dir);
    EXPECT_FALSE(dropped_from_json(nlohmann::json::parse(R"([{"size":3}])")).has_value());
    EXPECT_FALSE(dropped_from_json(nlohmann::json::parse(R"({"name":"a"})")).has_value());
    EXPECT_TRUE(dropped_from_json(nlohmann::json::array())->empty());
}

// Files are grouped by deliverable, in the order in which the choices first name one. Choice 1
// opens the group "del-2", choice 0 opens the group with no deliverable, and choice 2 joins the
// first group. The repeated index 0 is dropped before it can open a group for "del-3".
TEST(UploadGroups, FirstAppearanceOrderAndChecks) {
    const std::vector<DropFile> drop = {
        {"/d/Shoot/Day1/a.mov", "a.mov", {"Shoot", "Day1"}, 10, 7},
        {"/d/b.mov", "b.mov", {}, 20, 8},
        {"/d/c.mp4", "c.mp4", {}, video_size_limit, 9},
        {"/d/doc.pdf", "doc.pdf", {}, 1, 0},
        {"/d/huge.mov", "huge.mov", {}, video_size_limit + 1, 0},
    };
    const std::vector<UploadChoice> choices = {
        {1, std::nullopt, "del-2"},
        {0, "f1", std::nullopt},
        {2, std::nullopt, "del-2"},
        {0, "f9", "del-3"},  // a repeated index counts once
    };
    const auto groups = group_uploads(drop, choices, video);
    ASSERT_TRUE(groups.has_value()) << groups.error();
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ((*groups)[0].deliverable_id, "del-2");
    ASSERT_EQ((*groups)[0].files.size(), 2u);
    EXPECT_EQ((*groups)[0].files[0].rel_path, "b.mov");
    EXPECT_EQ((*groups)[0].files[0].folder_path, "");
    EXPECT_TRUE((*groups)[0].folders.empty());
    EXPECT_EQ((*groups)[1].deliverable_id, std::nullopt);
    const auto& a = (*groups)[1].files.at(0);
    // The relative path is built from the dropped folders and the name, while folder_path is the
    // id picked in the choice. The two are independent, and a file without a picked folder has an
    // empty folder_path and adds nothing to the folders map.
    EXPECT_EQ(a.rel_path, "Shoot/Day1/a.mov");
    EXPECT_EQ(a.folder_path, "f1");
    EXPECT_EQ(a.size, 10u);
    EXPECT_EQ(a.mtime, 7);
    EXPECT_EQ((*groups)[1].folders,
              (std::map<std::string, std::string, std::less<>>{{"f1", "f1"}}));

    struct Bad {
        std::vector<UploadChoice> choices;
        const char* text;
    };
    // One bad choice fails the whole request, even beside a good one. The drop has five files, so
    // index 5 is just past the end. A file that is no video and a video over the size limit get
    // the same text.
    const Bad bad[] = {
        {{{0, {}, {}}, {5, {}, {}}}, "Drop the files again."},
        {{{0, {}, {}}, {3, {}, {}}},
         "ORVEL Tundro uploads the videos; the page uploads everything else."},
        {{{4, {}, {}}}, "ORVEL Tundro uploads the videos; the page uploads everything else."},
        {{}, "Drop some videos first."},
    };
    for (const auto& b : bad)
        EXPECT_EQ(group_uploads(drop, b.choices, video).error(), b.text);
}

}  // namespace
}  // namespace tundro::shell
