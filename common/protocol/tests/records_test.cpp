/*
 * Pins down what the record readers accept and the exact text the writers produce. Most cases
 * parse a literal JSON text, pass it to a reader and compare the struct or just the success; the
 * write cases compare dump() output byte for byte. The last test joins both directions by reading
 * back what to_json wrote.
 */
#include "common/protocol/records.h"

#include <gtest/gtest.h>

namespace tundro::protocol {
namespace {

using nlohmann::json;

// One input text and whether it must be accepted; the name is printed on a mismatch, since the
// loop shares one expectation.
struct FileCase {
    const char* name;
    const char* text;
    bool ok;
};

// What the helper accepts of a file record, key by key.
TEST(TreeFileRead, DefaultsNullsAndWrongTypes) {
    // Null is fine for folder_id, size and version but refuses the record for modified_at and
    // kind, which have a plain default instead of an optional. A size must be a non-negative whole
    // number.
    const FileCase cases[] = {
        {"only id and name", R"({"id":"f","name":"a"})", true},
        {"nulls in optional keys",
         R"({"id":"f","name":"a","folder_id":null,"size":null,"version":null})", true},
        {"unknown key", R"({"id":"f","name":"a","extra":[1]})", true},
        {"no id", R"({"name":"a"})", false},
        {"no name", R"({"id":"f"})", false},
        {"modified_at null", R"({"id":"f","name":"a","modified_at":null})", false},
        {"kind null", R"({"id":"f","name":"a","kind":null})", false},
        {"size -1", R"({"id":"f","name":"a","size":-1})", false},
        {"size 1.5", R"({"id":"f","name":"a","size":1.5})", false},
        {"size as text", R"({"id":"f","name":"a","size":"5"})", false},
        {"not an object", R"("f")", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_tree_file(json::parse(c.text)).has_value(), c.ok) << c.name;
    }
}

TEST(TreeFileRead, AbsentKeysReadAsTheirDefaults) {
    const auto file = read_tree_file(json::parse(R"({"id":"f","name":"a"})"));
    ASSERT_TRUE(file);
    // The fields are listed in declaration order: id, folder_id, name, size, modified_at, kind,
    // version. An absent size stays none and does not become 0.
    EXPECT_EQ(*file, (TreeFile{"f", std::nullopt, "a", std::nullopt, 0, "", std::nullopt}));
    // The size is 2^64 - 1, the largest std::uint64_t, so a detour through a signed or floating
    // type would show. The negative modified_at must pass, as times are signed.
    const auto full = read_tree_file(json::parse(
        R"({"id":"f","folder_id":"d","name":"a","size":18446744073709551615,"modified_at":-5,"kind":"media","version":"v"})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (TreeFile{"f", "d", "a", UINT64_MAX, -5, "media", "v"}));
}

TEST(TreeFolderRead, NeedsIdAndName) {
    EXPECT_EQ(read_tree_folder(json::parse(R"({"id":"d","name":"A"})")).value(),
              (TreeFolder{"d", std::nullopt, "A"}));
    EXPECT_FALSE(read_tree_folder(json::parse(R"({"id":"d"})")));
    EXPECT_FALSE(read_tree_folder(json::parse(R"({"name":"A"})")));
    // An optional key may be absent, but a value of the wrong type still refuses the folder.
    EXPECT_FALSE(read_tree_folder(json::parse(R"({"id":"d","name":"A","parent_id":7})")));
}

TEST(LockRead, DefaultsAndRefusals) {
    EXPECT_EQ(read_lock(json::parse(R"({"entry_id":"e"})")).value(),
              (Lock{"e", "", "", 0, 0, false}));
    EXPECT_EQ(read_lock(json::parse(R"({"entry_id":"e","since":-5})")).value().since, -5);
    EXPECT_FALSE(read_lock(json::parse(R"({"user_id":"u"})")));
    EXPECT_FALSE(read_lock(json::parse(R"({"entry_id":"e","user_name":null})")));
    // The number 1 is not taken as true.
    EXPECT_FALSE(read_lock(json::parse(R"({"entry_id":"e","mine":1})")));
}

TEST(RecordLists, OneBadRecordRefusesTheList) {
    EXPECT_EQ(
        read_tree_files(json::parse(R"([{"id":"a","name":"a"},{"id":"b","name":"b"}])"))->size(),
        2U);
    // The first record is good and the second lacks its name, yet no shortened list comes back.
    EXPECT_FALSE(read_tree_files(json::parse(R"([{"id":"a","name":"a"},{"id":"b"}])")));
    EXPECT_FALSE(read_tree_folders(json::parse("null")));
    // A lone lock object is not treated as a list of one.
    EXPECT_FALSE(read_locks(json::parse(R"({"entry_id":"e"})")));
    // An empty array is a valid list, unlike the null above.
    EXPECT_TRUE(read_locks(json::parse("[]"))->empty());
}

// The app's bytes: null for an unknown folder or size, no "version" key without a version.
TEST(RecordWrite, KeyOrderNullAndOmission) {
    // The texts are compared whole, so a change in key order fails here even if the values are
    // right.
    EXPECT_EQ(to_json(TreeFolder{"d", std::nullopt, "A"}).dump(),
              R"({"id":"d","parent_id":null,"name":"A"})");
    EXPECT_EQ(
        to_json(TreeFile{"f", std::nullopt, "a.mov", std::nullopt, 42, "media", std::nullopt})
            .dump(),
        R"({"id":"f","folder_id":null,"name":"a.mov","size":null,"modified_at":42,"kind":"media"})");
    EXPECT_EQ(
        to_json(TreeFile{"f", "d", "a", 7, 0, "", "sha"}).dump(),
        R"({"id":"f","folder_id":"d","name":"a","size":7,"modified_at":0,"kind":"","version":"sha"})");
    EXPECT_EQ(
        to_json(Lock{"e", "u", "Ann", 1, 0, true}).dump(),
        R"({"entry_id":"e","user_id":"u","user_name":"Ann","since":1,"expires_at":0,"mine":true})");
}

TEST(RecordWrite, WhatTheAppWritesTheHelperReadsBack) {
    // Two fields are written as null and the version key is left out; all three must read back as
    // none.
    const TreeFile file{"f", std::nullopt, "a", std::nullopt, 3, "document", std::nullopt};
    EXPECT_EQ(read_tree_file(json::parse(to_json(file).dump())).value(), file);
    // A negative since must survive the trip too.
    const Lock lock{"e", "u", "Ann", -1, 99, false};
    EXPECT_EQ(read_lock(json::parse(to_json(lock).dump())).value(), lock);
}

}  // namespace
}  // namespace tundro::protocol
