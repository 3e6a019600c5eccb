/*
 * Tests small helpers one by one, mostly with tables of input and expected result: folder paths
 * built from parent links, names made fit for keys, package folders found in a path, times, device
 * ids and whole seconds. They share no state, so their order doesn't matter.
 */
#include "engine/drive/livedrive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tundro::drive {
namespace {

using json = nlohmann::json;
using namespace livedrive;

TreeFolder folder(std::string id, std::optional<std::string> parent, std::string name) {
    return TreeFolder{std::move(id), std::move(parent), std::move(name)};
}

TEST(FolderIds, PathsFromParents) {
    const DriveTree tree{
        {folder("a", std::nullopt, "A"), folder("b", "a", "B"), folder("c", "b", "C"),
         folder("x", "gone", "Orphan"), folder("d1", "a", "Same"), folder("d2", "a", "Same")},
        {}};
    // A folder whose parent isn't in the tree counts as top-level, hence plain "Orphan". Two
    // folders share the path A/Same, and the later one in the list, d2, wins.
    const std::map<std::string, std::string> want{
        {"A", "a"}, {"A/B", "b"}, {"A/B/C", "c"}, {"Orphan", "x"}, {"A/Same", "d2"}};
    EXPECT_EQ(tree.folder_ids(), want);
}

// Counts slashes and adds one: "A/B/C" has two, so three names.
std::size_t names_in(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

TEST(FolderIds, DeepChainsAndLoopsStopAfter65Ancestors) {
    DriveTree deep;
    for (int i = 0; i < 70; ++i) {
        deep.folders.push_back(
            folder("f" + std::to_string(i),
                   i == 0 ? std::nullopt : std::optional<std::string>("f" + std::to_string(i - 1)),
                   "n" + std::to_string(i)));
    }
    const auto ids = deep.folder_ids();
    const auto deepest =
        std::find_if(ids.begin(), ids.end(), [](const auto& kv) { return kv.second == "f69"; });
    ASSERT_NE(deepest, ids.end());
    // The folder's own name plus 65 ancestors. From f69 the 65th step up is f4, so n0 to n3 are
    // missing from the front.
    EXPECT_EQ(names_in(deepest->first), 66u);
    EXPECT_TRUE(deepest->first.starts_with("n4/n5/"));

    const DriveTree loop{{folder("a", "b", "A"), folder("b", "a", "B")}, {}};
    for (const auto& [path, id] : loop.folder_ids()) {
        EXPECT_EQ(names_in(path), 66u);
        // 66 names alternating, ending with the folder's own.
        const std::string own = id == "a" ? "A" : "B";
        const std::string other = id == "a" ? "B" : "A";
        // 66 is even, so an alternating path that ends in its own name starts with the other.
        EXPECT_TRUE(path.starts_with(other + "/" + own + "/")) << path;
        EXPECT_TRUE(path.ends_with("/" + other + "/" + own)) << path;
    }
}

TEST(KeyName, Table) {
    // Each unsuitable character becomes one underscore, not one per byte, and underscores at the
    // ends are trimmed; if nothing remains the name is "file". The last row shows that the cut to
    // 180 comes after trimming, since its final underscore survives.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Été 2024.mov", "t__2024.mov"},
        {"日本語", "file"},
        {"...", "..."},
        {"", "file"},
        {"__a b__", "a_b"},
        {std::string(200, 'a'), std::string(180, 'a')},
        {std::string(179, 'a') + " b", std::string(179, 'a') + "_"},
    };
    for (const auto& [name, key] : cases)
        EXPECT_EQ(key_name(name), key) << name;
}

TEST(PackageOf, Table) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Movies/My.fcpbundle/Event/clip.mov", "My.fcpbundle"},
        {"A.band/B.logicx/x", "B.logicx"},
        {"Photos.PHOTOSLIBRARY/a.jpg", "Photos.PHOTOSLIBRARY"},
        {"shots/x.motn", "x.motn"},
        {"clip.mov", std::nullopt},
        {"", std::nullopt},
        {"a//b.imovielibrary/", "b.imovielibrary"},
    };
    for (const auto& [path, want] : cases)
        EXPECT_EQ(package_of(path), want) << path;
}

TEST(ParseTime, Table) {
    // Offsets are subtracted: 12:00 at -02:30 is 14:30 UTC. Fractions are dropped towards the
    // past, so half a second before 1970 gives -1, not 0. Unreadable text gives 0, the same as the
    // epoch itself.
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
        {"1970-01-02T00:00:00Z", 86400},
        {"1970-01-01T01:00:00+01:00", 0},
        {"1970-01-01T00:00:01.9Z", 1},
        {"1969-12-31T23:59:59.5Z", -1},
        {"2024-02-29T12:00:00-02:30", 1709217000},
        {"1970-01-02", 0},
        {"2023-02-29T00:00:00Z", 0},
        {"1970-01-02T00:00:00", 0},
        {"1970-01-02T00:00:00Zjunk", 0},
        {"", 0},
        {std::nullopt, 0},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_time(text), want) << text.value_or("(none)");
}

TEST(DeviceId, RandomHex) {
    const auto a = new_device_id();
    const auto b = new_device_id();
    EXPECT_NE(a, b);
    for (const auto& id : {a, b}) {
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_GT(now_unix(), 1700000000u);
}

TEST(WholeSeconds, OnlySigned64BitIntegers) {
    // The document is const, so v[k] can't add a missing key; the names used below must all exist
    // in this text.
    const json v =
        json::parse(R"({"a":900,"b":-5,"c":1.0,"d":"9","e":18446744073709551615,"f":null})");
    EXPECT_EQ(whole_seconds(&v["a"]), 900);
    EXPECT_EQ(whole_seconds(&v["b"]), -5);
    for (const char* k : {"c", "d", "e", "f"})
        EXPECT_FALSE(whole_seconds(&v[k]).has_value()) << k;
    EXPECT_FALSE(whole_seconds(nullptr).has_value());
}

}  // namespace
}  // namespace tundro::drive
