// Download records: transfers, files and their ranges.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "engine/ledger/ledger.h"
#include "engine/ledger/tests/ledger_testing.h"

namespace tundro {
namespace {

using Ranges = std::set<std::uint64_t>;
using Partials = std::map<std::uint64_t, std::uint64_t>;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The helpers work on transfer "t" and default to file "k". Tests use raw to run SQL that the
// Ledger interface does not offer: triggers that make a chosen write fail, damaged values and
// direct looks at columns.
class DownloadRecords : public testing_ledger::LedgerTest {
  protected:
    // Fills only what a new file needs; etag, checksum and error stay unset so that a test can
    // tell when they change.
    static FileRow file_row(std::string key, std::string path) {
        return FileRow{.file_key = std::move(key),
                       .path = std::move(path),
                       .size = 100,
                       .range_bytes = 10,
                       .state = "queued"};
    }

    // A failed read is reported here and then counts as an empty set, so the caller's comparison
    // still runs.
    Ranges finished(std::string_view key = "k") {
        auto result = ledger->finished_ranges("t", key);
        EXPECT_TRUE(result) << result.error().message();
        return result.value_or(Ranges{});
    }
    Partials partial(std::string_view key = "k") {
        auto result = ledger->partial_ranges("t", key);
        EXPECT_TRUE(result) << result.error().message();
        return result.value_or(Partials{});
    }
    void add(const std::vector<std::uint64_t>& done, const Pairs& begun,
             std::string_view key = "k") {
        auto result = ledger->add_ranges("t", key, done, begun);
        // ASSERT leaves only this helper; the calling test goes on to its own checks.
        ASSERT_TRUE(result) << result.error().message();
    }
};

// The second write differs in every field but the id, so each field shows whether the upsert kept
// the first value or took the new one.
TEST_F(DownloadRecords, TransferUpsertKeepsWhereAndWhenItStarted) {
    const TransferRow first{.id = "t1",
                            .link_id = "link-a",
                            .folder = "/a",
                            .title = "First",
                            .started_at = 100,
                            .state = "running",
                            .mhl_path = "/a/ascmhl"};
    const TransferRow second{.id = "t1",
                             .link_id = "link-b",
                             .folder = "/b",
                             .title = "Second",
                             .started_at = 200,
                             .finished_at = 300,
                             .state = "done"};
    ASSERT_TRUE(ledger->put_transfer(first));
    ASSERT_TRUE(ledger->put_transfer(second));
    auto stored = ledger->transfer("t1");
    ASSERT_TRUE(stored && *stored);
    const TransferRow& row = **stored;
    EXPECT_EQ(row.link_id, "link-a");
    EXPECT_EQ(row.folder, "/a");
    EXPECT_EQ(row.started_at, 100);
    EXPECT_EQ(row.title, "Second");
    EXPECT_EQ(row.finished_at, 300);
    EXPECT_EQ(row.state, "done");
    // The second row leaves the path unset, and that replaces the stored "/a/ascmhl" instead of
    // keeping it.
    EXPECT_EQ(row.mhl_path, std::nullopt);
}

// Inserted as old, new, mid, so neither the insertion order nor its reverse, nor sorting by id,
// gives the expected list.
TEST_F(DownloadRecords, TransfersAreListedNewestFirst) {
    for (const auto& [id, at] :
         {std::pair{"old", 10}, std::pair{"new", 30}, std::pair{"mid", 20}}) {
        ASSERT_TRUE(ledger->put_transfer(TransferRow{.id = id,
                                                     .link_id = "l",
                                                     .folder = "/f",
                                                     .title = id,
                                                     .started_at = at,
                                                     .state = "paused"}));
    }
    auto listed = ledger->transfers();
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const TransferRow& row : *listed)
        ids.push_back(row.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
}

// A missing row is a successful read that holds nothing, and an update or delete that matches no
// row is no error.
TEST_F(DownloadRecords, MissingRowsReadAsNothingAndWritesToThemSucceed) {
    auto transfer = ledger->transfer("nope");
    ASSERT_TRUE(transfer);
    EXPECT_EQ(*transfer, std::nullopt);
    auto file = ledger->file("nope", "k");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, std::nullopt);
    EXPECT_TRUE(ledger->set_state("nope", "k", "failed", "why"));
    EXPECT_TRUE(ledger->set_attempts("nope", "k", 3));
    EXPECT_TRUE(ledger->set_etag("nope", "k", "e"));
    EXPECT_TRUE(ledger->set_meta("nope", "k", 5, "m", "at"));
    EXPECT_TRUE(ledger->clear_ranges("nope", "k"));
    EXPECT_TRUE(ledger->remove_transfer("nope"));
    // None of the setters may create the file it was asked to change.
    EXPECT_EQ(raw->one("SELECT COUNT(*) FROM files"), "0");
}

TEST_F(DownloadRecords, FileUpsertKeepsPositionAndReplacesTheRest) {
    FileRow row = file_row("k", "a.mov");
    row.etag = "e1";
    row.attempts = 2;
    row.error = "boom";
    ASSERT_TRUE(ledger->put_file("t", 5, row));
    const FileRow again{.file_key = "k",
                        .path = "b.mov",
                        .size = 200,
                        .range_bytes = 20,
                        .md5 = "abc",
                        .md5_at = "2024-01-01T00:00:00Z",
                        .state = "verified"};
    // Position 0 is offered for a file stored at 5, and 5 must remain.
    ASSERT_TRUE(ledger->put_file("t", 0, again));
    auto stored = ledger->file("t", "k");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->path, "b.mov");
    EXPECT_EQ((*stored)->size, 200);
    EXPECT_EQ((*stored)->range_bytes, 20);
    EXPECT_EQ((*stored)->etag, std::nullopt);
    EXPECT_EQ((*stored)->md5, "abc");
    EXPECT_EQ((*stored)->md5_at, "2024-01-01T00:00:00Z");
    EXPECT_EQ((*stored)->state, "verified");
    // The new row's default count replaces the earlier 2, just as its unset etag and error clear
    // the stored ones.
    EXPECT_EQ((*stored)->attempts, 0u);
    EXPECT_EQ((*stored)->error, std::nullopt);
    EXPECT_EQ(raw->one("SELECT position FROM files WHERE file_key = 'k'"), "5");
}

// Files b and x share position 1, so their first insertion decides between them.
TEST_F(DownloadRecords, FilesAreOrderedByPositionThenFirstInsert) {
    for (const auto& [key, position] :
         {std::pair{"c", 2}, std::pair{"b", 1}, std::pair{"x", 1}, std::pair{"a", 0}}) {
        ASSERT_TRUE(ledger->put_file("t", position, file_row(key, key)));
    }
    // Storing "b" again keeps its place among the ties.
    ASSERT_TRUE(ledger->put_file("t", 0, file_row("b", "b2")));
    // A file of another transfer, which must not appear in the list for "t".
    ASSERT_TRUE(ledger->put_file("other", 0, file_row("z", "z")));
    auto listed = ledger->files("t");
    ASSERT_TRUE(listed);
    std::vector<std::string> keys;
    for (const FileRow& row : *listed)
        keys.push_back(row.file_key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "x", "c"}));
}

TEST_F(DownloadRecords, PutFilesIsAllOrNothing) {
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open. File "a" is
    // ahead of "bad" in the list, so it disappears only if the ledger rolls the whole batch back.
    raw->exec(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON files WHEN NEW.file_key = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::vector<std::pair<std::int64_t, FileRow>> rows{
        {0, file_row("a", "a")}, {1, file_row("bad", "bad")}, {2, file_row("c", "c")}};
    ASSERT_FALSE(ledger->put_files("t", rows));
    EXPECT_TRUE(ledger->files("t")->empty());

    raw->exec("DROP TRIGGER refuse_bad");
    // Also shows that the failed call left no transaction open, since a new BEGIN would then be
    // refused.
    ASSERT_TRUE(ledger->put_files("t", rows));
    const auto listed = ledger->files("t");
    ASSERT_TRUE(listed);
    std::vector<std::string> keys;
    for (const FileRow& row : *listed)
        keys.push_back(row.file_key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "bad", "c"}));
}

TEST_F(DownloadRecords, SettersWriteTheirColumnsAndEmptyTextsAsNull) {
    ASSERT_TRUE(ledger->put_file("t", 0, file_row("k", "a")));
    // One string for all the settable columns, so each comparison also catches a setter that
    // touched a column not its own.
    const auto read = [&] {
        return raw->one("SELECT state, error, attempts, etag, size, md5, md5_at FROM files");
    };

    ASSERT_TRUE(ledger->set_state("t", "k", "failed", "The file changed."));
    // Above the signed 32-bit limit of 2147483647 but within the unsigned one of 4294967295, so a
    // signed column read or bind would show.
    ASSERT_TRUE(ledger->set_attempts("t", "k", 4'000'000'000u));
    ASSERT_TRUE(ledger->set_etag("t", "k", "\"etag\""));
    ASSERT_TRUE(ledger->set_meta("t", "k", 77, "d41d", "then"));
    EXPECT_EQ(read(), "failed|The file changed.|4000000000|\"etag\"|77|d41d|then");

    ASSERT_TRUE(ledger->set_state("t", "k", "queued", ""));
    ASSERT_TRUE(ledger->set_etag("t", "k", ""));
    ASSERT_TRUE(ledger->set_meta("t", "k", 78, std::nullopt, std::nullopt));
    // The attempts are still 4000000000, because none of the three calls in between writes that
    // column.
    EXPECT_EQ(read(), "queued|NULL|4000000000|NULL|78|NULL|NULL");

    ASSERT_TRUE(ledger->set_state("t", "k", "failed", std::nullopt));
    ASSERT_TRUE(ledger->set_etag("t", "k", std::nullopt));
    EXPECT_EQ(read(), "failed|NULL|4000000000|NULL|78|NULL|NULL");
    auto stored = ledger->file("t", "k");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->attempts, 4'000'000'000u);
}

// Each damaged value must fail the read with an error instead of being converted to something
// plausible.
TEST_F(DownloadRecords, StoredValuesOfTheWrongKindFailTheRead) {
    ASSERT_TRUE(ledger->put_file("t", 0, file_row("good", "a")));
    ASSERT_TRUE(ledger->put_file("t", 1, file_row("bad", "b")));
    // One below and one above the unsigned 32-bit range, since 4294967296 is 2 to the power of 32;
    // then text in place of an integer, and a blob in place of text.
    const char* faults[] = {
        "UPDATE files SET attempts = -1 WHERE file_key = 'bad'",
        "UPDATE files SET attempts = 4294967296 WHERE file_key = 'bad'",
        "UPDATE files SET size = 'big' WHERE file_key = 'bad'",
        "UPDATE files SET etag = x'00' WHERE file_key = 'bad'",
    };
    for (const char* sql : faults) {
        SCOPED_TRACE(sql);
        // Rewrites the whole row, clearing the damage of the previous round, so each fault is
        // tested alone.
        ASSERT_TRUE(ledger->put_file("t", 1, file_row("bad", "b")));
        raw->exec(sql);
        auto one = ledger->file("t", "bad");
        ASSERT_FALSE(one);
        // Code 0 marks a fault the ledger found itself; SQLite read the row without complaint.
        EXPECT_EQ(one.error().code, 0);
        EXPECT_FALSE(one.error().message().empty());
        // The list fails because of one bad row, while the good file can still be read by its key.
        EXPECT_FALSE(ledger->files("t"));
        EXPECT_TRUE(ledger->file("t", "good"));
    }
    // Text that does not look like a number stays text even in an integer column, so 'soon'
    // reaches the reader as it is.
    raw->exec("INSERT INTO transfers VALUES ('t', 'l', '/f', 'T', 'soon', NULL, 'running', NULL)");
    EXPECT_FALSE(ledger->transfer("t"));
    EXPECT_FALSE(ledger->transfers());
}

TEST_F(DownloadRecords, AddRangesRecordsFinishedAndBegunRanges) {
    struct Step {
        const char* what;
        std::vector<std::uint64_t> done;
        Pairs begun;
        Ranges finished;
        Partials partial;
    };
    // The steps share one file and build on each other: the expected values are everything stored
    // so far, not what the step added. Range 3 begins with 4000 bytes, ignores a later 1000, and
    // leaves the begun set once finished. The largest indexes have the top bit set and are
    // negative in SQLite's signed integers, UINT64_MAX being -1, so they show that the bits
    // survive both ways.
    const Step steps[] = {
        {"both empty commits nothing", {}, {}, {}, {}},
        {"begun ranges", {}, {{3, 4000}, {1, 10}}, {}, {{1, 10}, {3, 4000}}},
        {"fewer bytes never lower a begun range", {}, {{3, 1000}}, {}, {{1, 10}, {3, 4000}}},
        {"more bytes raise it", {}, {{1, 20}}, {}, {{1, 20}, {3, 4000}}},
        {"finishing drops the begun row", {9, 3, 0}, {}, {0, 3, 9}, {{1, 20}}},
        {"the same index begun and finished ends finished", {5}, {{5, 7}}, {0, 3, 5, 9}, {{1, 20}}},
        {"an index finished again changes nothing", {9}, {}, {0, 3, 5, 9}, {{1, 20}}},
        {"huge indexes keep their bits",
         {UINT64_MAX},
         {{UINT64_MAX - 1, UINT64_MAX}},
         {0, 3, 5, 9, UINT64_MAX},
         {{1, 20}, {UINT64_MAX - 1, UINT64_MAX}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        add(step.done, step.begun);
        EXPECT_EQ(finished(), step.finished);
        EXPECT_EQ(partial(), step.partial);
    }
    // Ranges belong to one file key; another key of the same transfer sees none of them.
    EXPECT_EQ(finished("other"), Ranges{});
    EXPECT_EQ(partial("other"), Partials{});
}

TEST_F(DownloadRecords, AddRangesIsAllOrNothing) {
    add({1}, {{2, 50}});
    raw->exec(
        "CREATE TRIGGER refuse_seven BEFORE INSERT ON ranges WHEN NEW.idx = 7 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");

    // Range 7 is refused but stands behind 3 and 2, so a write that stopped part way would show as
    // extra finished ranges or as a lost begun row for 2.
    const std::vector<std::uint64_t> done{3, 2, 7, 8};
    const Pairs begun{{2, 90}, {4, 10}};
    auto failed = ledger->add_ranges("t", "k", done, begun);
    ASSERT_FALSE(failed);
    // The trigger's extended code is 1811, whose low byte is 19, SQLITE_CONSTRAINT. The message is
    // the text given to RAISE.
    EXPECT_EQ(failed.error().code, SQLITE_CONSTRAINT);
    EXPECT_EQ(failed.error().message(), "refused");
    EXPECT_EQ(finished(), (Ranges{1}));
    EXPECT_EQ(partial(), (Partials{{2, 50}}));

    // The same ranges can be offered again once the fault is gone.
    raw->exec("DROP TRIGGER refuse_seven");
    add(done, begun);
    EXPECT_EQ(finished(), (Ranges{1, 2, 3, 7, 8}));
    // Range 2 was offered both as finished and as begun with 90 bytes; finished wins, so only 4
    // remains begun.
    EXPECT_EQ(partial(), (Partials{{4, 10}}));
}

TEST_F(DownloadRecords, ClearRangesEmptiesBothTablesOrNeither) {
    add({0, 1}, {{2, 5}});
    add({0}, {{1, 5}}, "other");
    // A row trigger fires only when a row is really deleted, so the begun range 2 has to exist for
    // the call to fail.
    raw->exec(
        "CREATE TRIGGER keep_partials BEFORE DELETE ON partial_ranges "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = ledger->clear_ranges("t", "k");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "refused");
    // The finished ranges are in the other table, which shows that the refusal undid both deletes.
    EXPECT_EQ(finished(), (Ranges{0, 1}));
    EXPECT_EQ(partial(), (Partials{{2, 5}}));

    raw->exec("DROP TRIGGER keep_partials");
    ASSERT_TRUE(ledger->clear_ranges("t", "k"));
    EXPECT_EQ(finished(), Ranges{});
    EXPECT_EQ(partial(), Partials{});
    // The file with the other key keeps its rows in both tables.
    EXPECT_EQ(finished("other"), (Ranges{0}));
    EXPECT_EQ(partial("other"), (Partials{{1, 5}}));
}

// A state that fails to be written leaves the ranges, which are then the only record that the
// file was whole.
TEST_F(DownloadRecords, FinishFileWritesTheStateAndClearsRangesOrNeither) {
    // Starts with an error so that the end of the test can show that finishing clears it.
    auto row = file_row("k", "a.mov");
    row.error = "earlier";
    ASSERT_TRUE(ledger->put_file("t", 0, row));
    ASSERT_TRUE(ledger->put_file("t", 1, file_row("other", "b.mov")));
    add({0, 1}, {{2, 5}});
    add({0}, {}, "other");
    // Reads afresh at each call; a failed read or a missing file throws and so fails the test.
    const auto state = [&] { return ledger->file("t", "k").value().value(); };
    struct Case {
        const char* name;
        const char* trigger;
    };
    // Refuses one of the two kinds of write in turn, so whichever finish_file does first, one case
    // fails after it.
    for (const auto& c : std::vector<Case>{
             {"the state refused",
              "CREATE TRIGGER refuse BEFORE UPDATE ON files BEGIN SELECT RAISE(ABORT, 'full'); "
              "END"},
             {"the ranges refused",
              "CREATE TRIGGER refuse BEFORE DELETE ON partial_ranges BEGIN SELECT "
              "RAISE(ABORT, 'full'); END"},
         }) {
        SCOPED_TRACE(c.name);
        raw->exec(c.trigger);
        auto failed = ledger->finish_file("t", "k", "unchecked");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "full");
        EXPECT_EQ(state().state, "queued");
        EXPECT_EQ(finished(), (Ranges{0, 1}));
        EXPECT_EQ(partial(), (Partials{{2, 5}}));
        // The next case creates a trigger of the same name, and the last call needs none in its
        // way.
        raw->exec("DROP TRIGGER refuse");
    }

    ASSERT_TRUE(ledger->finish_file("t", "k", "unchecked"));
    EXPECT_EQ(state().state, "unchecked");
    // Success clears the "earlier" error along with the change of state.
    EXPECT_EQ(state().error, std::nullopt);
    EXPECT_EQ(finished(), Ranges{});
    EXPECT_EQ(partial(), Partials{});
    EXPECT_EQ(finished("other"), (Ranges{0}));
}

TEST_F(DownloadRecords, RemoveTransferTakesOnlyItsOwnRows) {
    // Both transfers hold a file with the same key "k", so a delete that went by file key alone
    // would take rows of "keep" too.
    for (const char* id : {"t", "keep"}) {
        ASSERT_TRUE(ledger->put_transfer(TransferRow{.id = id,
                                                     .link_id = "l",
                                                     .folder = "/f",
                                                     .title = "T",
                                                     .started_at = 1,
                                                     .state = "paused"}));
        ASSERT_TRUE(ledger->put_file(id, 0, file_row("k", "a")));
        const std::vector<std::uint64_t> done{0};
        const Pairs begun{{1, 3}};
        ASSERT_TRUE(ledger->add_ranges(id, "k", done, begun));
    }
    ASSERT_TRUE(ledger->remove_transfer("t"));
    for (const char* table : {"transfers", "files", "ranges", "partial_ranges"}) {
        // The transfers table names its own key id, while the other three refer to it as
        // transfer_id.
        const std::string key = std::string(table) == "transfers" ? "id" : "transfer_id";
        // Exactly one distinct id, "keep", proves both halves: no row of "t" is left in the table,
        // and those of "keep" are still there.
        EXPECT_EQ(raw->rows(std::string("SELECT DISTINCT ") + key + " FROM " + table),
                  std::vector<std::string>{"keep"})
            << table;
    }
}

}  // namespace
}  // namespace tundro
