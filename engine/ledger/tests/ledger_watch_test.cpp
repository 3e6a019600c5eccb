// Watch-folder records: folders and the file versions they handed over.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/ledger/ledger.h"
#include "engine/ledger/tests/ledger_testing.h"

namespace tundro {
namespace {

// Exercises the ledger's watch-folder records through its own calls, each test on a fixture that
// opens its ledger anew. The builders make rows with fixed filler, put() stores file rows under
// the watch id "w", and versions() flattens them to strings, so one comparison checks content and
// order together. Several tests store file rows for "w" without a folder record, so they rely on
// the ledger accepting that. The raw connection plants a trigger in one test and reads tables
// directly in another.
class WatchRecords : public testing_ledger::LedgerTest {
  protected:
    // Leaves root_folder_id and confirmed at their defaults; a test that needs another value
    // changes the returned row before storing it.
    static WatchRow folder(std::string id, std::int64_t created_at) {
        return WatchRow{.id = std::move(id),
                        .path = "/watch",
                        .org_id = "org",
                        .project_id = "project",
                        .project_name = "Project",
                        .link_id = "link",
                        .link_title = "Link",
                        .state = "watching",
                        .created_at = created_at};
    }
    // The modification time follows from the size, so a version of size 1 has 1001 and one of size
    // 9 has 1009. Calls below that name a version by path, size and time depend on this sum.
    static WatchFileRow version(std::string path, std::int64_t size, std::string state,
                                std::int64_t at, std::optional<std::string> send = "s1") {
        return WatchFileRow{.rel_path = std::move(path),
                            .size = size,
                            .mtime_ns = 1000 + size,
                            .state = std::move(state),
                            .send_id = std::move(send),
                            .at = at};
    }
    // "path:size:state:send:at" per row, in the ledger's order.
    std::vector<std::string> versions(std::string_view watch_id = "w") {
        auto rows = ledger->watch_files(watch_id);
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. On failure the loop below runs over an empty list.
        EXPECT_TRUE(rows) << rows.error().message();
        std::vector<std::string> out;
        for (const WatchFileRow& r : rows.value_or(std::vector<WatchFileRow>{})) {
            out.push_back(r.rel_path + ":" + std::to_string(r.size) + ":" + r.state + ":" +
                          r.send_id.value_or("-") + ":" + std::to_string(r.at));
        }
        return out;
    }
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // line.
    void put(std::vector<WatchFileRow> rows) {
        auto result = ledger->put_watch_files("w", rows);
        ASSERT_TRUE(result) << result.error().message();
    }
};

TEST_F(WatchRecords, UpsertKeepsWhereTheFolderIsAndTakesItsState) {
    WatchRow first = folder("w", 100);
    // Set here and left out of the second row, so the empty value read back shows that an update
    // also clears this field instead of keeping the old one.
    first.root_folder_id = "root";
    ASSERT_TRUE(ledger->put_watch(first));
    WatchRow second{.id = "w",
                    .path = "/elsewhere",
                    .org_id = "org2",
                    .project_id = "p2",
                    .project_name = "P2",
                    .link_id = "link2",
                    .link_title = "Link 2",
                    .state = "paused",
                    .confirmed = true,
                    .created_at = 999};
    // Same id with every other field different, so each check below tells a kept value from a
    // replaced one.
    ASSERT_TRUE(ledger->put_watch(second));
    auto rows = ledger->watches();
    // The size check guards front() and also shows that the second put added no row.
    ASSERT_TRUE(rows && rows->size() == 1);
    const WatchRow& row = rows->front();
    EXPECT_EQ(row.path, "/watch");
    EXPECT_EQ(row.org_id, "org");
    EXPECT_EQ(row.project_id, "project");
    EXPECT_EQ(row.project_name, "Project");
    EXPECT_EQ(row.link_id, "link");
    EXPECT_EQ(row.created_at, 100);
    EXPECT_EQ(row.link_title, "Link 2");
    EXPECT_EQ(row.root_folder_id, std::nullopt);
    EXPECT_EQ(row.state, "paused");
    EXPECT_TRUE(row.confirmed);
}

TEST_F(WatchRecords, FoldersAreOldestFirstAndTiesInStoreOrder) {
    auto none = ledger->watches();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // "b" goes in before "a" with the same time, so sorting ties by id would give a different
    // order from the one expected.
    for (const auto& [id, at] :
         {std::pair{"b", 50}, std::pair{"a", 50}, std::pair{"new", 90}, std::pair{"old", 10}}) {
        ASSERT_TRUE(ledger->put_watch(folder(id, at)));
    }
    // Storing "b" again must not move it: deleting and reinserting the row would place it after
    // "a".
    WatchRow again = folder("b", 50);
    again.state = "cap";
    ASSERT_TRUE(ledger->put_watch(again));
    auto rows = ledger->watches();
    ASSERT_TRUE(rows);
    std::vector<std::string> ids;
    for (const WatchRow& row : *rows)
        ids.push_back(row.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"old", "b", "a", "new"}));
}

TEST_F(WatchRecords, FileRowsAreByTimeThenInsertOrder) {
    // An empty batch is accepted and stores nothing.
    put({});
    EXPECT_TRUE(versions().empty());
    put({version("c", 1, "sending", 20), version("b", 1, "sending", 10),
         version("a", 1, "sending", 20)});
    // A state change keeps the row's place among its second; a replaced row counts as new.
    ASSERT_TRUE(ledger->set_watch_file_state("w", "c", 1, 1001, "sent", 20));
    // "b" moves from time 10 to 20, where it ties with "c" and "a" and comes last. "c" still
    // carries s1, though the state change named no send.
    put({version("b", 1, "failed", 20)});
    EXPECT_EQ(versions(), (std::vector<std::string>{"c:1:sent:s1:20", "a:1:sending:s1:20",
                                                    "b:1:failed:s1:20"}));
}

TEST_F(WatchRecords, StoringAVersionIsAllOrNothing) {
    // The trigger is part of the database file's schema, so it also fires for inserts made on the
    // ledger's connection.
    raw->exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON watch_files WHEN NEW.rel_path = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The good row comes first, so there is something to undo: ABORT reverts only the failing
    // statement, and an earlier insert goes away only if the whole batch is one transaction.
    const std::vector rows{version("a", 1, "sending", 1), version("bad", 1, "sending", 1)};
    EXPECT_FALSE(ledger->put_watch_files("w", rows));
    EXPECT_TRUE(versions().empty());
}

TEST_F(WatchRecords, RekeyMovesTheRowOntoTheNewVersion) {
    // The target version, size 9 at 1009, already has a row. The moved row replaces it and keeps
    // its own state, send and time: sending, s1 and 5, not failed, old and 6.
    put({version("grew", 1, "sending", 5, "s1"), version("grew", 9, "failed", 6, "old")});
    ASSERT_TRUE(ledger->rekey_watch_file("w", "grew", 1, 1001, 9, 1009));
    EXPECT_EQ(versions(), std::vector<std::string>{"grew:9:sending:s1:5"});
    // Rekeying a version that has no row succeeds.
    EXPECT_TRUE(ledger->rekey_watch_file("w", "absent", 1, 1, 2, 2));
}

TEST_F(WatchRecords, ReleasingDropsOnlyTheNamedVersions) {
    // Only "a" is both failed and of send s1. "b", "c" and "d" differ in state, "e" belongs to
    // another send and "f" has none.
    put({version("a", 1, "failed", 1, "s1"), version("b", 1, "sent", 2, "s1"),
         version("c", 1, "skipped", 3, "s1"), version("d", 1, "sending", 4, "s1"),
         version("e", 1, "failed", 5, "s2"), version("f", 1, "failed", 6, std::nullopt)});
    ASSERT_TRUE(ledger->release_failed_watch_files("w", "s1"));
    EXPECT_EQ(versions(),
              (std::vector<std::string>{"b:1:sent:s1:2", "c:1:skipped:s1:3", "d:1:sending:s1:4",
                                        "e:1:failed:s2:5", "f:1:failed:-:6"}));
    // Releasing by version doesn't require the failed state: "c" is skipped and still goes.
    ASSERT_TRUE(ledger->release_watch_file("w", "c", 1, 1001));
    ASSERT_TRUE(ledger->release_watch_file("w", "d", 2, 1001));  // another version: stays
    EXPECT_EQ(versions(), (std::vector<std::string>{"b:1:sent:s1:2", "d:1:sending:s1:4",
                                                    "e:1:failed:s2:5", "f:1:failed:-:6"}));
}

TEST_F(WatchRecords, RemovingAFolderDetachesItsSends) {
    ASSERT_TRUE(ledger->put_watch(folder("w", 1)));
    ASSERT_TRUE(ledger->put_watch(folder("other", 2)));
    put({version("a", 1, "sent", 1)});
    // The same path, size and time as under "w", so removal has to go by watch id to leave this
    // row alone.
    ASSERT_TRUE(ledger->put_watch_files("other", std::vector{version("a", 1, "sent", 1)}));
    // One send per folder, each with one file, to show that only the removed folder's send loses
    // its link.
    for (const auto& [send, watch] : {std::pair{"s1", "w"}, std::pair{"s2", "other"}}) {
        ASSERT_TRUE(ledger->put_send(SendRow{.id = send,
                                             .title = "T",
                                             .org_id = "o",
                                             .project_id = "p",
                                             .link_title = "L",
                                             .project_name = "P",
                                             .destination = "d",
                                             .started_at = 1,
                                             .state = "done",
                                             .watch_id = watch}));
        ASSERT_TRUE(
            ledger->put_send_files(send, std::vector<SendFileRow>{{.file_key = "f0",
                                                                   .local_path = "/a",
                                                                   .rel_path = "a",
                                                                   .folder_path = "",
                                                                   .content_type = "video/mp4",
                                                                   .state = "verified"}}));
    }
    ASSERT_TRUE(ledger->remove_watch("w"));
    // Removing an unknown id succeeds and leaves the other folder in place.
    ASSERT_TRUE(ledger->remove_watch("unknown"));
    EXPECT_EQ(raw->rows("SELECT id FROM watch_folders"), std::vector<std::string>{"other"});
    EXPECT_TRUE(versions("w").empty());
    EXPECT_EQ(versions("other").size(), 1u);
    // The send outlives its folder with a NULL watch_id, shown as "-".
    EXPECT_EQ(raw->rows("SELECT id || ':' || ifnull(watch_id, '-') FROM sends ORDER BY id"),
              (std::vector<std::string>{"s1:-", "s2:other"}));
    // Both sends keep their file rows; only the watch's own file rows went with it.
    EXPECT_EQ(raw->one("SELECT COUNT(*) FROM send_files"), "2");
}

TEST_F(WatchRecords, StateWordsRoundTripEvenWhenEmpty) {
    for (const char* word : {"watching", "paused", "cap", "", "something else"}) {
        // The id stays the same, so the first word is inserted and the later ones go through the
        // update path. Words outside the usual set, and the empty one, must come back unchanged.
        WatchRow row = folder("w", 1);
        row.state = word;
        ASSERT_TRUE(ledger->put_watch(row));
        auto rows = ledger->watches();
        ASSERT_TRUE(rows && rows->size() == 1);
        EXPECT_EQ(rows->front().state, word);
    }
}

}  // namespace
}  // namespace tundro
