/*
 * Pins what plan_drop makes of dropped paths: files, folders, byte total, root name, or a refusal
 * sentence. The fixture tests write real trees into temporary directories, pass an array of paths
 * and compare relative paths in exact order, so the plan's order is part of the contract. The last
 * test calls clean_segment and asset_name directly, without the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/send/plan.h"
#include "engine/send/tests/send_engine_support.h"

namespace tundro::send {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::vector<std::string> rel_paths(const DropPlan& plan) {
    std::vector<std::string> out;
    for (const auto& f : plan.files)
        out.push_back(f.rel_path);
    return out;
}

class PlanDrop : public ::testing::Test {
  protected:
    testkit::TempDir dir;
    // Writes the tree when called, so it has to run before plan_drop. The sizes 3 and 5 give the
    // total of 8 bytes checked below.
    fs::path shoot() {
        write_file(dir / "Shoot/a.mov", 3);
        write_file(dir / "Shoot/day1/b.mov", 5);
        return dir / "Shoot";
    }
};

TEST_F(PlanDrop, OneFolderIsTheRoot) {
    const fs::path paths[] = {shoot()};
    const auto plan = plan_drop(paths);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // A lone folder gives its name to root_name and does not prefix the paths: Shoot/day1/b.mov is
    // planned as day1/b.mov.
    EXPECT_EQ(plan->root_name, "Shoot");
    EXPECT_EQ(rel_paths(*plan), (std::vector<std::string>{"a.mov", "day1/b.mov"}));
    EXPECT_EQ(plan->files[0].folder_path, "");
    EXPECT_EQ(plan->files[1].folder_path, "day1");
    EXPECT_EQ(plan->files[1].name, "b.mov");
    EXPECT_EQ(plan->files[1].size, 5u);
    // A present-day Unix time is about 1.7e18 in nanoseconds but only 1.7e15 in microseconds, so a
    // coarser unit fails here.
    EXPECT_GT(plan->files[1].mtime, 1'000'000'000'000'000'000);  // nanoseconds
    EXPECT_EQ(plan->folders, (std::vector<std::string>{"day1"}));
    EXPECT_EQ(plan->total_bytes, 8u);
}

TEST_F(PlanDrop, SeveralItemsKeepDropOrderAndNameTheirFolders) {
    write_file(dir / "c.mov", 1);
    const fs::path paths[] = {dir / "c.mov", shoot()};
    const auto plan = plan_drop(paths);
    ASSERT_TRUE(plan.has_value());
    // With two items there is no single root, so root_name stays empty and Shoot becomes the first
    // segment of its files' paths.
    EXPECT_FALSE(plan->root_name.has_value());
    EXPECT_EQ(rel_paths(*plan),
              (std::vector<std::string>{"c.mov", "Shoot/a.mov", "Shoot/day1/b.mov"}));
    EXPECT_EQ(plan->files[2].folder_path, "Shoot/day1");
    // Parents come before their children in the list.
    EXPECT_EQ(plan->folders, (std::vector<std::string>{"Shoot", "Shoot/day1"}));
}

TEST_F(PlanDrop, HiddenEntriesAndLinksAreLeftOut) {
    const auto root = shoot();
    write_file(root / ".DS_Store", 1);
    write_file(root / ".cache/x.mov", 1);
    write_file(dir / ".hidden.mov", 2);
    fs::create_symlink(root / "a.mov", root / "link.mov");
    fs::create_directory_symlink(root / "day1", root / "linked_dir");
    // .hidden.mov is dropped by name and so is kept, while hidden entries met inside a dropped
    // folder are skipped.
    const fs::path paths[] = {root, dir / ".hidden.mov"};
    const auto plan = plan_drop(paths);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(rel_paths(*plan),
              (std::vector<std::string>{"Shoot/a.mov", "Shoot/day1/b.mov", ".hidden.mov"}));

    // Dropping a link directly does not help either, though its target is a regular file.
    const fs::path only_link[] = {root / "link.mov"};
    const auto refused = plan_drop(only_link);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "There's nothing to upload.");
}

TEST_F(PlanDrop, Refusals) {
    write_file(dir / "empty/.only_hidden", 1);
    // No paths at all, a path that does not exist, and a folder holding just a hidden file all end
    // in the same sentence.
    const std::vector<std::vector<fs::path>> cases = {{}, {dir / "missing.mov"}, {dir / "empty"}};
    for (const auto& paths : cases) {
        const auto plan = plan_drop(paths);
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error().message(), "There's nothing to upload.");
    }
}

TEST_F(PlanDrop, NamesAreCleaned) {
    write_file(dir / "top/\x01\t \x7f/inner.mov", 1);
    // Outer spaces go, the inner one stays.
    write_file(dir / "top/ sp ace /x.mov", 1);
    write_file(dir / "top/bad\xff/y.mov", 1);
    const fs::path paths[] = {dir / "top"};
    const auto plan = plan_drop(paths);
    ASSERT_TRUE(plan.has_value());
    // A folder whose name cleans to nothing adds no segment; bad bytes read as U+FFFD.
    EXPECT_EQ(rel_paths(*plan),
              (std::vector<std::string>{"bad\xEF\xBF\xBD/y.mov", "inner.mov", "sp ace/x.mov"}));
}

TEST_F(PlanDrop, FolderBounds) {
    struct Case {
        std::size_t folders;
        // Length of the deep folder path in characters; 1 means that no deep path is built.
        std::size_t path_chars;
        std::optional<std::string> refusal;
    };
    // Both limits are inclusive: 2000 folders and 1024 characters pass, one more of either is
    // refused.
    const Case cases[] = {
        {2000, 1, std::nullopt},
        {2001, 1, "That's too many folders at once. Add fewer at a time."},
        {1, 1024, std::nullopt},
        {1, 1025, "A folder name here doesn't work on ORVEL."},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case keeps folders from adding up across cases.
        testkit::TempDir t;
        for (std::size_t i = 0; i < c.folders; ++i) {
            write_file(t / "drop" / ("d" + std::to_string(i)) / "f.mov", 0);
        }
        if (c.path_chars > 1) {
            // Nine folders of 100 "é" (two bytes each, so a byte count would refuse earlier)
            // and a tenth that makes up the rest; each "/" is one character.
            const auto e = [](std::size_t n) {
                std::string s;
                for (std::size_t i = 0; i < n; ++i)
                    s += "\xC3\xA9";
                return s;
            };
            fs::path deep = t / "drop";
            for (int i = 0; i < 9; ++i)
                deep /= e(100);
            // Nine folders with their slashes take 9 * 101 = 909 characters, so 1024 leaves 115
            // for the tenth: 230 bytes, within the usual 255-byte limit on a name.
            deep /= e(c.path_chars - 909);
            write_file(deep / "f.mov", 0);
        }
        const fs::path paths[] = {t / "drop"};
        const auto plan = plan_drop(paths);
        if (c.refusal) {
            ASSERT_FALSE(plan.has_value()) << c.folders << " " << c.path_chars;
            EXPECT_EQ(plan.error().message(), *c.refusal);
        } else {
            ASSERT_TRUE(plan.has_value()) << c.folders << " " << c.path_chars;
        }
    }
}

TEST(SendNames, CleanSegmentAndAssetName) {
    // Control characters go, including U+0085 (C2 85), and the ideographic space U+3000 is trimmed
    // like a plain one. The split literal keeps "b" from being read as part of the hex escape.
    const std::pair<const char*, const char*> clean[] = {{"  Day 1\t", "Day 1"},
                                                         {"\x01\x1f\x7f", ""},
                                                         {"a\xC2\x85"
                                                          "b",
                                                          "ab"},
                                                         {"a/b", "a/b"},
                                                         {"\xE3\x80\x80x\xE3\x80\x80", "x"}};
    for (const auto& [in, out] : clean)
        EXPECT_EQ(clean_segment(in), out) << in;

    // The last extension is removed, a leading dot does not start one, a blank stem becomes
    // "Untitled", and 250 characters are cut to 200.
    const std::pair<std::string, std::string> names[] = {
        {"clip.mov", "clip"},    {".profile", ".profile"},
        {"a.b.mov", "a.b"},      {"   ", "Untitled"},
        {"   .mov", "Untitled"}, {"noext", "noext"},
        {" x .mov", "x"},        {std::string(250, 'x') + ".mov", std::string(200, 'x')}};
    for (const auto& [in, out] : names)
        EXPECT_EQ(asset_name(in), out) << in;
}

}  // namespace
}  // namespace tundro::send
