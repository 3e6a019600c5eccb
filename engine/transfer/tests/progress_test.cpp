/*
 * Checks how a Transfer derives its counters from its file list, how the record is written as
 * JSON, which words stand for its enumeration values, and how ill-formed UTF-8 is replaced. The
 * tests set the fields, let recount() fill in the totals where files matter, then pass the record
 * to write_members(). The JSON tests compare the whole dumped text, so key order, nulls and number
 * format are all part of what is held fixed.
 */
#include "engine/transfer/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tundro::transfer {
namespace {

// Path and error stay the same because the recount cases vary only size, bytes done and state.
FileProgress file(std::uint64_t size, std::uint64_t done, FileState state) {
    return FileProgress{"a", size, done, state, std::nullopt};
}

TEST(TransferRecount, CountsFromTheFileList) {
    struct Case {
        const char* name;
        std::vector<FileProgress> files;
        // There is no column for files_total or files_done: the first is the list's length, the
        // second is verified plus unchecked.
        std::uint64_t bytes_done, bytes_total, verified, unchecked, failed;
    };
    // In the last case the failed file still brings its bytes to both sums: 5 + 7 + 3 + 0 = 15
    // done of 5 + 7 + 9 + 4 = 25. In the second, 25 bytes done of a 10-byte file count as 10, so
    // done can't pass the total.
    const std::vector<Case> cases = {
        {"empty list", {}, 0, 0, 0, 0, 0},
        {"bytes past the size count as the size",
         {file(10, 25, FileState::running)},
         10,
         10,
         0,
         0,
         0},
        {"failed files are not done",
         {file(5, 5, FileState::verified), file(7, 7, FileState::unchecked),
          file(9, 3, FileState::failed), file(4, 0, FileState::queued)},
         15,
         25,
         1,
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t;
        // Stale counters must not survive a recount.
        t.bytes_done = t.bytes_total = t.files_done = t.files_failed = 99;
        // The rate is not derived from the files, so a recount has to leave it at 7.
        t.rate_bps = 7;
        t.files = c.files;
        t.recount();
        EXPECT_EQ(t.files_total, c.files.size());
        EXPECT_EQ(t.bytes_done, c.bytes_done);
        EXPECT_EQ(t.bytes_total, c.bytes_total);
        EXPECT_EQ(t.files_verified, c.verified);
        EXPECT_EQ(t.files_unchecked, c.unchecked);
        EXPECT_EQ(t.files_failed, c.failed);
        EXPECT_EQ(t.files_done, c.verified + c.unchecked);
        EXPECT_EQ(t.rate_bps, 7u);
    }
}

// A record with almost nothing set still writes every key: absent values become null and the file
// list an empty array. Readers can rely on the keys being there.
TEST(TransferJson, AbsentValuesAreNullAndKeysKeepTheirOrder) {
    Transfer t;
    t.id = "t1";
    t.title = "Dailies";
    t.destination = "/home/me/Dailies";
    // A negative time has to come out as -5, not wrapped to a huge unsigned number.
    t.started_at = -5;
    nlohmann::ordered_json row;
    write_members(row, t);
    EXPECT_EQ(row.dump(),
              R"({"id":"t1","kind":"download","title":"Dailies","destination":"/home/me/Dailies",)"
              R"("state":"queued","waiting_reason":null,"bytes_done":0,"bytes_total":0,)"
              R"("rate_bps":0,"eta_seconds":null,"files_total":0,"files_done":0,)"
              R"("files_verified":0,"files_unchecked":0,"files_failed":0,"mhl_path":null,)"
              R"("error":null,"started_at":-5,"finished_at":null,"files":[]})");
}

TEST(TransferJson, EveryValueWritten) {
    Transfer t;
    t.id = "t2";
    t.kind = TransferKind::watch;
    t.title = "Say \"hi\"";
    t.destination = "Project / Folder";
    t.state = TransferState::waiting;
    t.waiting_reason = WaitingReason::sign_in;
    // The largest 64-bit value must keep all its digits; passing through a double or a signed
    // integer would change it.
    t.rate_bps = 18446744073709551615u;
    t.eta_seconds = 4;
    t.mhl_path = "/d/ascmhl/0001_d_2026-01-01_000000Z.mhl";
    t.error = "Failed.";
    t.started_at = 1700000000;
    t.finished_at = 1700000100;
    t.files = {FileProgress{"x/a.mov", 10, 4, FileState::verifying, std::nullopt},
               FileProgress{"b.mov", 3, 0, FileState::failed, "Gone."}};
    // Fills the counters the dump expects: 4 + 0 = 4 bytes done, 10 + 3 = 13 in total, one file
    // failed and none done, since verifying is not yet verified.
    t.recount();
    // The row already holds a member and gets another later, which shows that write_members() adds
    // to the object it is given and leaves earlier keys in place.
    nlohmann::ordered_json row = {{"before", 1}};
    write_members(row, t);
    row["after"] = true;
    EXPECT_EQ(
        row.dump(),
        R"({"before":1,"id":"t2","kind":"watch","title":"Say \"hi\"","destination":"Project / Folder",)"
        R"("state":"waiting","waiting_reason":"sign_in","bytes_done":4,"bytes_total":13,)"
        R"("rate_bps":18446744073709551615,"eta_seconds":4,"files_total":2,"files_done":0,)"
        R"("files_verified":0,"files_unchecked":0,"files_failed":1,)"
        R"("mhl_path":"/d/ascmhl/0001_d_2026-01-01_000000Z.mhl","error":"Failed.",)"
        R"("started_at":1700000000,"finished_at":1700000100,"files":[)"
        R"({"path":"x/a.mov","size":10,"bytes_done":4,"state":"verifying","error":null},)"
        R"({"path":"b.mov","size":3,"bytes_done":0,"state":"failed","error":"Gone."}],"after":true})");
}

TEST(TransferJson, EnumerationWords) {
    const std::vector<std::pair<TransferState, std::string_view>> states = {
        {TransferState::queued, "queued"},  {TransferState::running, "running"},
        {TransferState::paused, "paused"},  {TransferState::verifying, "verifying"},
        {TransferState::done, "done"},      {TransferState::failed, "failed"},
        {TransferState::waiting, "waiting"}};
    for (const auto& [s, w] : states)
        EXPECT_EQ(word(s), w);
    const std::vector<std::pair<FileState, std::string_view>> files = {
        {FileState::queued, "queued"},       {FileState::running, "running"},
        {FileState::verifying, "verifying"}, {FileState::verified, "verified"},
        {FileState::unchecked, "unchecked"}, {FileState::failed, "failed"}};
    for (const auto& [s, w] : files)
        EXPECT_EQ(word(s), w);
    // The sign_in reason and the download and watch kinds are covered by the full dumps above.
    EXPECT_EQ(word(WaitingReason::offline), "offline");
    EXPECT_EQ(word(WaitingReason::grant), "grant");
    EXPECT_EQ(word(WaitingReason::cap), "cap");
    EXPECT_EQ(word(TransferKind::send), "send");
}

// A folder name from the disk need not be UTF-8; the record must still serialize.
TEST(TransferJson, PathsThatAreNotUtf8AreWrittenWithReplacement) {
    Transfer t;
    // A lone E9 byte opens a three-byte sequence in UTF-8, but here nothing that continues it
    // follows. In the next path a slash comes after it, and that slash must survive the
    // replacement.
    t.destination = std::string("/home/me/caf\xE9");
    t.mhl_path = std::string("/home/me/caf\xE9/ascmhl/x.mhl");
    // FF and FE can't occur in UTF-8 at all, so each becomes its own replacement character.
    t.files = {FileProgress{std::string("a\xFF\xFE.mov"), 1, 0, FileState::queued, std::nullopt}};
    nlohmann::ordered_json row;
    write_members(row, t);
    const auto text = row.dump();  // strict: throws on ill-formed UTF-8
    EXPECT_NE(text.find("\"destination\":\"/home/me/caf\xEF\xBF\xBD\""), std::string::npos);
    EXPECT_EQ(row["files"][0]["path"], "a\xEF\xBF\xBD\xEF\xBF\xBD.mov");
    EXPECT_EQ(row["mhl_path"], "/home/me/caf\xEF\xBF\xBD/ascmhl/x.mhl");
}

TEST(LossyUtf8, ReplacesEachIllFormedSequence) {
    // The count of replacements matters. E2 82 is a good start cut short, so the two bytes give
    // one mark; C0 can't start a sequence and ED can't be followed by A0, so there each byte gives
    // its own. A replacement character already in the text stays, and the explicit length 3 keeps
    // the byte after the NUL in the string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xEF\xBF\xBD kept", "\xEF\xBF\xBD kept"},
        {"\xE9", "\xEF\xBF\xBD"},
        {"a\xE2\x82", "a\xEF\xBF\xBD"},                            // cut short at the end
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(lossy_utf8(in), out);
}

}  // namespace
}  // namespace tundro::transfer
