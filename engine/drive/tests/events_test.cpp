/*
 * Checks how read_event turns one line of JSON into a DriveEvent, from both sides. One table pairs
 * accepted lines with the exact event expected, a second pairs refused lines with the error text,
 * and a last test looks at a saved event with its optional parts left out. The loops put the line
 * itself into the failure trace, so a new case needs only a new row.
 */
#include "engine/drive/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tundro::drive {
namespace {

using E = DriveEvent;

TEST(ReadEvent, ReadsEveryVariant) {
    // The expected value of the `saved` row. Values are given by position here and in the table,
    // so they must follow the declared order of the members; two swapped strings would still
    // compile and show up only as a failed comparison.
    SavedFile saved{"s1",        "p", "a/b.mov",
                    "/st/b.mov", 7,   SavedReplaces{"a/b.mov", "v1", std::nullopt, ""}};
    struct Case {
        const char* line;
        E event;
    };
    // Beside the plain lines, the rows fix what the reader tolerates. The keys may come in any
    // order, with `event` last or in the middle, and blanks may surround the object. A null `req`
    // in `mounting` reads the same as the absent one in `started`. Keys that a variant doesn't
    // read are ignored whatever they hold: `exited` accepts a text as `req`, and the last row
    // passes although the object under `x` repeats `y`. 65535 is the largest port that fits.
    const std::vector<Case> cases = {
        {R"({"event":"started"})", E::Started{std::nullopt, 0}},
        {R"({"event":"started","req":3,"version":1})", E::Started{3, 1}},
        {R"({"event":"mounting","req":null,"project_id":"p"})", E::Mounting{std::nullopt, "p"}},
        {R"({"event":"mounted","req":null,"project_id":"p","path":"/m","port":65535})",
         E::Mounted{std::nullopt, "p", "/m", 65535}},
        {R"({"event":"unmounted","project_id":"p"})",
         E::Unmounted{std::nullopt, "p", std::nullopt, std::nullopt}},
        {R"({"event":"unmounted","project_id":"p","path":"/m","reason":"ejected","req":2})",
         E::Unmounted{2, "p", "/m", "ejected"}},
        {R"({"event":"status","project_id":"p","req":4})",
         E::Status{ProjectStatus{"p", "", 0, 0, false, {}}}},
        {R"({"cached_bytes":9,"event":"status","open_by_others":[{"path":"x","project_id":"p","user_name":"Ann"}],"pending_changes":2,"pinned":true,"project_id":"p","state":"online"})",
         E::Status{
             ProjectStatus{"p", "online", 2, 9, true, {OpenByOther{"x", "p", "", "Ann", 0, ""}}}}},
        {R"({"event":"cache","dir":"/c","used_bytes":1,"limit_bytes":2})",
         E::Cache{std::nullopt, "/c", 1, 2, false}},
        {R"({"event":"need_tree","req":1,"project_id":"p"})", E::NeedTree{1, "p"}},
        {R"({"event":"need_url","req":1,"project_id":"p","file_id":"f"})",
         E::NeedUrl{1, "p", "f", false}},
        {R"({"event":"need_url","req":1,"project_id":"p","file_id":"f","refresh":true})",
         E::NeedUrl{1, "p", "f", true}},
        {R"({"event":"saved","id":"s1","path":"/st/b.mov","project_id":"p","rel_path":"a/b.mov","replaces":{"asset_id":null,"file_id":null,"path":"a/b.mov","version":"v1"},"size":7})",
         E::Saved{saved}},
        {R"({"event":"refused","project_id":"p","path":"a","op":"write","reason":"No."})",
         E::Refused{"p", "a", "write", "No.", std::nullopt}},
        {R"({"event":"conflict","project_id":"p","path":"a","new_path":"b","by":"Ann"})",
         E::Conflict{"p", "a", "b", "Ann"}},
        {R"({"event":"need_lock","req":5,"project_id":"p","file_id":"f"})",
         E::NeedLock{5, "p", "f"}},
        {R"({"event":"need_locks","req":6,"project_id":"p"})", E::NeedLocks{6, "p"}},
        {R"({"event":"release_locks","project_id":"p","file_ids":["a","b"]})",
         E::ReleaseLocks{"p", {"a", "b"}}},
        {R"({"event":"removed_locally","project_id":"p","path":"a"})", E::RemovedLocally{"p", "a"}},
        {R"({"event":"needs_permission","anything":[1,2]})", E::NeedsPermission{}},
        {R"({"event":"error","code":"tree","message":"Couldn't list."})",
         E::Error{std::nullopt, std::nullopt, "tree", "Couldn't list."}},
        {R"({"event":"exited","req":"x","event2":1})", E::Exited{}},
        {R"({"project_id":"p","req":1,"event":"need_tree"})", E::NeedTree{1, "p"}},
        {"  {\"event\":\"started\"}  \t", E::Started{std::nullopt, 0}},
        {R"({"event":"need_tree","req":1,"project_id":"p","project_id2":null,"x":{"y":1,"y":2}})",
         E::NeedTree{1, "p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto got = read_event(c.line);
        // Stops before an error result is dereferenced. It also ends the whole test, so rows after
        // the first refused line are not run, whereas a wrong event only marks a failure and the
        // loop goes on.
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.event);
    }
}

// The texts are compared word for word, so rewording a message in the field reader breaks rows
// here.
TEST(ReadEvent, RefusesUnreadableLines) {
    struct Case {
        const char* line;
        const char* error;  // empty: any description
    };
    // The rows separate kinds of failure that are easy to mix up. 70000 is an integer out of range
    // for u16 and gives "invalid value", while 1.0 is not an integer at all and gives "invalid
    // type". A null is refused for `over_cap` and `open_by_others`, although both may be left out.
    // Variant names are case-sensitive, so `Started` is unknown. Errors inside nested records come
    // up unchanged, without the outer key: a `replaces` lacking its path reports just "missing
    // field `path`". Lines that are cut off, have trailing text or hold no object leave the
    // wording open.
    const std::vector<Case> cases = {
        {R"({"event":"need_tree","project_id":"p"})", "missing field `req`"},
        {R"({"event":"need_tree","req":null,"project_id":"p"})",
         "invalid type: null, expected u64"},
        {R"({"event":"cache","used_bytes":1,"limit_bytes":2})", "missing field `dir`"},
        {R"({"event":"cache","dir":"/c","used_bytes":1,"limit_bytes":2,"over_cap":null})",
         "invalid type: null, expected a boolean"},
        {R"({"event":"conflict","project_id":"p","path":"a","new_path":"b"})",
         "missing field `by`"},
        {R"({"event":"mounted","project_id":"p","path":"/m","port":70000})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"event":"started","version":1.0})", "invalid type: floating point, expected u32"},
        {R"({"event":"started","req":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"event":"need_tree","req":1,"req":2,"project_id":"p"})", "duplicate field `req`"},
        {R"({"event":"started","event":"started"})", "duplicate field `event`"},
        {R"({"event":"Started"})", "unknown variant `Started`"},
        {R"({"event":"launched"})", "unknown variant `launched`"},
        {R"({"req":1})", "missing field `event`"},
        {R"({"event":7})", "invalid type: integer, expected a string"},
        {R"("started")", ""},
        {"null", ""},
        {R"({"event":"started"} x)", ""},
        {R"({"event":"started"}{})", ""},
        {R"({"event":"started")", ""},
        {R"({"event":"status","project_id":"p","open_by_others":null})",
         "invalid type: null, expected a sequence"},
        {R"({"event":"status","project_id":"p","open_by_others":[{"path":"x","project_id":"p"}]})",
         "missing field `user_name`"},
        {R"({"event":"status","project_id":"p","open_by_others":[7]})",
         "invalid type: integer, expected struct OpenByOther"},
        {R"({"event":"saved","project_id":"p","rel_path":"a","path":"/a","replaces":{"version":"v"}})",
         "missing field `path`"},
        {R"({"event":"saved","project_id":"p","rel_path":"a","path":"/a","size":1.0})",
         "invalid type: floating point, expected u64"},
        {R"({"event":"saved","project_id":"p","rel_path":"a","path":"/a","size":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"event":"saved","project_id":"p","rel_path":"a","path":"/a","replaces":"x"})",
         "invalid type: string, expected struct SavedReplaces"},
        {R"({"event":"release_locks","project_id":"p","file_ids":["a",1]})",
         "invalid type: integer, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto got = read_event(c.line);
        // Must stop here on an accepted line, since error() may not be called on a result that
        // holds a value.
        ASSERT_FALSE(got.has_value());
        if (*c.error != '\0') {
            EXPECT_EQ(got.error().message(), c.error);
        }
        // Covers the rows without a fixed text: they too must come back with some description.
        EXPECT_FALSE(got.error().message().empty());
    }
}

// The line has no `id` and no `size`, which read as an empty string and 0, and its null `replaces`
// reads as no value.
TEST(ReadEvent, SavedDefaults) {
    const auto got = read_event(
        R"({"event":"saved","project_id":"p","rel_path":"a","path":"/a","replaces":null})");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const auto* saved = got->get<E::Saved>();
    // get() hands out a pointer, so a different variant ends the test here instead of being
    // dereferenced below.
    ASSERT_NE(saved, nullptr);
    // The extra parentheses are needed: the preprocessor doesn't group by braces and would split
    // the initialiser at its commas into several macro arguments.
    EXPECT_EQ(saved->file, (SavedFile{"", "p", "a", "/a", 0, std::nullopt}));
}

}  // namespace
}  // namespace tundro::drive
