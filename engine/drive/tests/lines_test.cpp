/*
 * Pins down the exact text that op_line produces for a table of operations, and the way next_req
 * counts. Whole lines are compared byte by byte, so a changed key order, an added space or a null
 * in place of a left-out key makes a row fail. The name of each row appears in the failure trace.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/drive/ops.h"

namespace tundro::drive {
namespace {

TEST(OpLine, ExactBytes) {
    // Used by a `lock` row as a single record and by a `locks` row inside a list; both must spell
    // it the same way. The negative time shows that the sign is kept.
    const Lock lock{"e1", "u1", "Ann", -5, 99, true};
    // This pair shows the two ways an empty optional is written in a tree. For `bare`, folder_id
    // and size appear as null, but version is left out altogether; `full` has all three.
    TreeFile bare{"f1", std::nullopt, "a.mov", std::nullopt, 0, "media", std::nullopt};
    TreeFile full{"f2", "d1", "b.pdf", 10, 1700000000, "document", "abc"};
    struct Case {
        const char* name;
        Op op;
        // Without the final newline, which the comparison below adds.
        std::string line;
    };
    const std::vector<Case> cases = {
        {"start without a user name", Op::Start{1, 1, "o", "Org", "/c", 5, ""},
         R"({"op":"start","req":1,"version":1,"org_id":"o","org_name":"Org","cache_dir":"/c","cache_limit_bytes":5})"},
        {"start with a user name", Op::Start{2, 1, "o", "Org", "/c", 5, "Ann"},
         R"({"op":"start","req":2,"version":1,"org_id":"o","org_name":"Org","cache_dir":"/c","cache_limit_bytes":5,"user_name":"Ann"})"},
        {"mount without folder and port", Op::Mount{3, "p", "Film", std::nullopt, std::nullopt},
         R"({"op":"mount","req":3,"project_id":"p","name":"Film"})"},
        {"mount with folder and port", Op::Mount{3, "p", "Film", "/h/ORVEL/Film", 2049},
         R"({"op":"mount","req":3,"project_id":"p","name":"Film","at":"/h/ORVEL/Film","port":2049})"},
        {"unmount", Op::Unmount{4, "p", false},
         R"({"op":"unmount","req":4,"project_id":"p","force":false})"},
        {"pin of a whole project", Op::Pin{5, "p", {}, true},
         R"({"op":"pin","req":5,"project_id":"p","ids":[],"on":true})"},
        {"clear_cache", Op::ClearCache{7}, R"({"op":"clear_cache","req":7})"},
        {"clear_cache of one project", Op::ClearCache{7, "p"},
         R"({"op":"clear_cache","req":7,"project_id":"p"})"},
        {"set_cache with nothing set", Op::SetCache{8, std::nullopt, std::nullopt},
         R"({"op":"set_cache","req":8})"},
        {"set_cache with both", Op::SetCache{8, 1024, "/d"},
         R"({"op":"set_cache","req":8,"limit_bytes":1024,"dir":"/d"})"},
        {"tree piece",
         Op::Tree{9,
                  "p",
                  {{"d1", std::nullopt, "Shots"}, {"d2", "d1", "Day 1"}},
                  {bare, full},
                  false,
                  std::nullopt},
         R"({"op":"tree","req":9,"project_id":"p","folders":[{"id":"d1","parent_id":null,"name":"Shots"},{"id":"d2","parent_id":"d1","name":"Day 1"}],"files":[{"id":"f1","folder_id":null,"name":"a.mov","size":null,"modified_at":0,"kind":"media"},{"id":"f2","folder_id":"d1","name":"b.pdf","size":10,"modified_at":1700000000,"kind":"document","version":"abc"}],"done":false})"},
        {"tree failure", Op::Tree{9, "p", {}, {}, true, "no access"},
         R"({"op":"tree","req":9,"project_id":"p","folders":[],"files":[],"done":true,"error":"no access"})"},
        {"url granted", Op::Url{10, "f", "https://x/d1/t", 5, -1, std::nullopt, std::nullopt},
         R"({"op":"url","req":10,"file_id":"f","url":"https://x/d1/t","size":5,"expires_in":-1})"},
        {"url refused",
         Op::Url{10, "f", std::nullopt, std::nullopt, std::nullopt, "gone", "not_found"},
         R"({"op":"url","req":10,"file_id":"f","error":"gone","code":"not_found"})"},
        {"upload_done success",
         Op::UploadDone{"s1", true, "a", "v", false, std::nullopt, std::nullopt, std::nullopt},
         R"({"op":"upload_done","id":"s1","ok":true,"asset_id":"a","version_id":"v","retry":false})"},
        {"upload_done locked",
         Op::UploadDone{"s1", false, std::nullopt, std::nullopt, false, "Ann is editing this file.",
                        "locked", "Ann"},
         R"({"op":"upload_done","id":"s1","ok":false,"retry":false,"error":"Ann is editing this file.","code":"locked","by":"Ann"})"},
        {"lock without record", Op::LockAnswer{11, false, "locked", std::nullopt},
         R"({"op":"lock","req":11,"ok":false,"code":"locked"})"},
        {"lock with record", Op::LockAnswer{11, true, std::nullopt, lock},
         R"({"op":"lock","req":11,"ok":true,"lock":{"entry_id":"e1","user_id":"u1","user_name":"Ann","since":-5,"expires_at":99,"mine":true}})"},
        {"locks", Op::Locks{12, "p", {lock}, std::nullopt},
         R"({"op":"locks","req":12,"project_id":"p","locks":[{"entry_id":"e1","user_id":"u1","user_name":"Ann","since":-5,"expires_at":99,"mine":true}]})"},
        {"locks failure", Op::Locks{12, "p", {}, "offline"},
         R"({"op":"locks","req":12,"project_id":"p","locks":[],"error":"offline"})"},
        {"stop", Op::Stop{}, R"({"op":"stop"})"},
        {"text that needs escaping stays on one line",
         Op::Mount{1, "p", "A \"cut\"\\\nÉté\x01", std::nullopt, std::nullopt},
         "{\"op\":\"mount\",\"req\":1,\"project_id\":\"p\",\"name\":\"A "
         "\\\"cut\\\"\\\\\\n\xC3\x89t\xC3\xA9\\u0001\"}"},
        {"bytes that are not UTF-8 are replaced",
         Op::SetCache{1, std::nullopt, std::string("/c/\xFF")},
         "{\"op\":\"set_cache\",\"req\":1,\"dir\":\"/c/\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(op_line(c.op), c.line + "\n");
    }
    // {"op":"stop"} is 13 bytes, and the newline makes 14.
    EXPECT_EQ(op_line(Op::Stop{}).size(), 14u);
}

TEST(NextReq, CountsUpAndNeverRepeats) {
    // The starting value depends on what has already run in this process, so the later numbers are
    // compared with the first one drawn here. The steps of exactly one hold only while nothing
    // else draws a number in between.
    const auto first = next_req();
    EXPECT_GE(first, 1u);
    EXPECT_EQ(next_req(), first + 1);
    EXPECT_EQ(next_req(), first + 2);
}

}  // namespace
}  // namespace tundro::drive
