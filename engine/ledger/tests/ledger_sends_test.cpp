// Send records: sends, their files, parts and recipients.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/ledger/ledger.h"
#include "engine/ledger/tests/ledger_testing.h"

namespace tundro {
namespace {

// Builds rows with the required fields filled in and reads results back as plain values. The tests
// work on two handles to the same database: ledger, whose methods are tested, and raw, which looks
// at the tables directly or plants triggers and values that the ledger's own calls wouldn't write.
class SendRecords : public testing_ledger::LedgerTest {
  protected:
    // The optional fields stay empty, so a test sets just those it is about. The start time is a
    // parameter because the order of the list depends on it.
    static SendRow send_row(std::string id, std::int64_t started_at) {
        return SendRow{.id = std::move(id),
                       .title = "Title",
                       .org_id = "org",
                       .project_id = "project",
                       .link_title = "Link",
                       .project_name = "Project",
                       .destination = "dest",
                       .started_at = started_at,
                       .state = "queued"};
    }
    // The local path is derived from the relative one: "a" becomes "/src/a". Size, time and state
    // are the same for all rows, so rows differ by key and path.
    static SendFileRow file_row(std::string key, std::string path) {
        return SendFileRow{.file_key = std::move(key),
                           .local_path = "/src/" + path,
                           .rel_path = path,
                           .folder_path = "",
                           .size = 10,
                           .mtime = 5,
                           .content_type = "video/mp4",
                           .state = "queued"};
    }
    // Keeps the order in which the ledger lists the sends, which is what the callers check. After
    // a failed read it returns an empty list, so the test goes on to its comparison instead of
    // touching a value that isn't there.
    std::vector<std::string> send_ids() {
        auto listed = ledger->sends();
        EXPECT_TRUE(listed) << listed.error().message();
        std::vector<std::string> ids;
        for (const SendRow& row : listed.value_or(std::vector<SendRow>{}))
            ids.push_back(row.id);
        return ids;
    }
    // Looks at the send "s", whichever file key is given. A failed read is recorded as a test
    // failure and then gives an empty map, so an empty result in a passing test really means no
    // parts.
    SendPartMap parts(std::string_view key = "f0") {
        auto result = ledger->send_parts("s", key);
        EXPECT_TRUE(result) << result.error().message();
        return result.value_or(SendPartMap{});
    }
};

TEST_F(SendRecords, UpsertKeepsWhatTheSendStartedWithAndTakesTheRest) {
    // Sets the optional fields apart from finished_at, so that the second store can show for each
    // whether an empty value clears it or is ignored.
    SendRow first = send_row("s", 100);
    first.link_id = "link";
    first.new_link_title = "New link";
    first.root_name = "Root";
    first.error = "old";
    first.prepared = "{}";
    first.watch_id = "w";
    first.root_folder_id = "rf";
    first.members_only = true;
    ASSERT_TRUE(ledger->put_send(first));

    // Has another value in each required field and leaves the optional ones empty, except
    // finished_at. The stored row must then be a mixture: started_at stays 100 rather than 999,
    // while state becomes "done".
    SendRow second{.id = "s",
                   .title = "Other title",
                   .org_id = "org2",
                   .project_id = "p2",
                   .link_title = "Link 2",
                   .project_name = "Project 2",
                   .destination = "dest2",
                   .started_at = 999,
                   .finished_at = 1000,
                   .state = "done"};
    ASSERT_TRUE(ledger->put_send(second));

    auto stored = ledger->send("s");
    ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().message());
    const SendRow& row = **stored;
    // Kept from the first store.
    EXPECT_EQ(row.title, "Title");
    EXPECT_EQ(row.org_id, "org");
    EXPECT_EQ(row.project_id, "project");
    EXPECT_EQ(row.project_name, "Project");
    // The second row had no root name, yet the first one's stays. Compare link_id below, which was
    // just as empty in the second row and is cleared.
    EXPECT_EQ(row.root_name, "Root");
    EXPECT_EQ(row.destination, "dest");
    EXPECT_EQ(row.started_at, 100);
    // Taken from the second, NULLs included.
    EXPECT_EQ(row.link_id, std::nullopt);
    EXPECT_EQ(row.new_link_title, std::nullopt);
    EXPECT_EQ(row.link_title, "Link 2");
    EXPECT_EQ(row.finished_at, 1000);
    EXPECT_EQ(row.state, "done");
    EXPECT_EQ(row.error, std::nullopt);
    EXPECT_EQ(row.prepared, std::nullopt);
    EXPECT_EQ(row.watch_id, std::nullopt);
    EXPECT_EQ(row.root_folder_id, std::nullopt);
    EXPECT_FALSE(row.members_only);

    // An unknown id is a successful read that finds nothing. Callers must test both layers before
    // using the row.
    auto missing = ledger->send("unknown");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(SendRecords, SendsAreNewestFirstAndTiesByLaterFirstStore) {
    // "a" and "b" start at the same time, so the order of storing decides, the later one first.
    // "old" is stored after both and still comes last, because the start time counts before that.
    ASSERT_TRUE(ledger->put_send(send_row("a", 50)));
    ASSERT_TRUE(ledger->put_send(send_row("b", 50)));
    ASSERT_TRUE(ledger->put_send(send_row("old", 10)));
    ASSERT_TRUE(ledger->put_send(send_row("new", 90)));
    EXPECT_EQ(send_ids(), (std::vector<std::string>{"new", "b", "a", "old"}));
    // Storing "a" again updates it without making it the later one. If the second store counted,
    // the list would read new, a, b, old.
    SendRow again = send_row("a", 50);
    again.state = "running";
    ASSERT_TRUE(ledger->put_send(again));
    EXPECT_EQ(send_ids(), (std::vector<std::string>{"new", "b", "a", "old"}));
}

TEST_F(SendRecords, FilesRoundTripInListOrder) {
    // An empty list is accepted and writes nothing.
    ASSERT_TRUE(ledger->put_send_files("s", std::vector<SendFileRow>{}));
    EXPECT_EQ(raw->one("SELECT COUNT(*) FROM send_files"), "0");

    // Fields are given values other than their defaults, so that a column left out or swapped
    // shows up. The modification time is above 2^53, so it would lose digits if it passed through
    // a double on the way. The parts fit the size: 1024 parts of 1 << 20 bytes make 1 << 30.
    SendFileRow full{.file_key = "f0",
                     .local_path = "/src/a.mov",
                     .rel_path = "a.mov",
                     .folder_path = "Day 1",
                     .size = 1 << 30,
                     .mtime = 1'700'000'000'123'456'789,
                     .video = true,
                     .content_type = "video/quicktime",
                     .state = "failed",
                     .error = "Gone.",
                     .upload_id = "u",
                     .send_ref = "ref",
                     .mode = "multipart",
                     .part_size = 1 << 20,
                     .part_count = 1024,
                     .growing = true};
    // Positions follow the index in this list: f0 at 0, f2 at 1, f1 at 2, f2 again at 3. The
    // second f2 replaces the first, so the stored order is f0, f1, f2 at positions 0, 2 and 3,
    // with a gap at 1.
    const std::vector<SendFileRow> files{full, file_row("f2", "c"), file_row("f1", "b"),
                                         file_row("f2", "c-later")};
    ASSERT_TRUE(ledger->put_send_files("s", files));
    auto stored = ledger->send_files("s");
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->size(), 3u);
    const SendFileRow& first = (*stored)[0];
    EXPECT_EQ(first.file_key, full.file_key);
    EXPECT_EQ(first.local_path, full.local_path);
    EXPECT_EQ(first.rel_path, full.rel_path);
    EXPECT_EQ(first.folder_path, full.folder_path);
    EXPECT_EQ(first.size, full.size);
    EXPECT_EQ(first.mtime, full.mtime);
    EXPECT_TRUE(first.video);
    EXPECT_EQ(first.content_type, full.content_type);
    EXPECT_EQ(first.state, full.state);
    EXPECT_EQ(first.error, full.error);
    EXPECT_EQ(first.upload_id, full.upload_id);
    EXPECT_EQ(first.send_ref, full.send_ref);
    EXPECT_EQ(first.mode, full.mode);
    EXPECT_EQ(first.part_size, full.part_size);
    EXPECT_EQ(first.part_count, full.part_count);
    EXPECT_TRUE(first.growing);
    // A repeated key: the later row, at its own position.
    EXPECT_EQ((*stored)[1].file_key, "f1");
    EXPECT_EQ((*stored)[2].file_key, "f2");
    EXPECT_EQ((*stored)[2].rel_path, "c-later");
    EXPECT_EQ(raw->one("SELECT position FROM send_files WHERE file_key = 'f2'"), "3");
}

TEST_F(SendRecords, TransactionalStoresKeepAllOrNone) {
    // Triggers are part of the schema, so one made through the raw connection also fires for the
    // ledger's writes. RAISE(ABORT) by itself undoes just the statement that set it off and leaves
    // the transaction's earlier rows. Finding no rows at all therefore shows that the ledger
    // rolled back the rest, here f0 and f1.
    raw->exec(
        "CREATE TRIGGER refuse_files BEFORE INSERT ON send_files WHEN NEW.file_key = 'f2' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    raw->exec(
        "CREATE TRIGGER refuse_people BEFORE INSERT ON send_recipients WHEN NEW.email = 'c@x' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::vector<SendFileRow> files{file_row("f0", "a"), file_row("f1", "b"),
                                         file_row("f2", "c")};
    EXPECT_FALSE(ledger->put_send_files("s", files));
    EXPECT_EQ(raw->one("SELECT COUNT(*) FROM send_files"), "0");

    // The first address is accepted and the second refused, so a row left for "a@x" would mean
    // that half of the list was kept.
    const std::vector<SendRecipientRow> people{{.name = "A", .email = "a@x", .state = "pending"},
                                               {.name = "C", .email = "c@x", .state = "pending"}};
    EXPECT_FALSE(ledger->put_send_recipients("s", people));
    EXPECT_EQ(raw->one("SELECT COUNT(*) FROM send_recipients"), "0");
}

TEST_F(SendRecords, UploadSessionForgetsTheOldSessionsParts) {
    ASSERT_TRUE(ledger->put_send_files("s", std::vector{file_row("f0", "a"), file_row("f1", "b")}));
    ASSERT_TRUE(ledger->set_send_upload("s", "f0", "u1", "ref", "multipart", 8, 3));
    ASSERT_TRUE(ledger->add_send_part("s", "f0", 1, "e1", 8));
    // A part of another file in the same send, there to show that a new session for f0 drops the
    // parts of f0 alone.
    ASSERT_TRUE(ledger->add_send_part("s", "f1", 1, "other file", 8));

    // Even the same session again starts without parts.
    ASSERT_TRUE(ledger->set_send_upload("s", "f0", "u1", "ref", "multipart", 8, 3));
    EXPECT_TRUE(parts().empty());
    EXPECT_EQ(parts("f1").size(), 1u);
    EXPECT_EQ(raw->one("SELECT upload_id, send_ref, mode, part_size, part_count FROM send_files "
                       "WHERE file_key = 'f0'"),
              "u1|ref|multipart|8|3");

    // Absent values are written as NULL. They don't mean "leave as it is", so this call clears the
    // session.
    ASSERT_TRUE(ledger->set_send_upload("s", "f0", std::nullopt, std::nullopt, std::nullopt, 0, 0));
    EXPECT_EQ(raw->one("SELECT upload_id, send_ref, mode, part_size, part_count FROM send_files "
                       "WHERE file_key = 'f0'"),
              "NULL|NULL|NULL|0|0");
}

TEST_F(SendRecords, NewUploadSessionAndDroppedPartsCommitTogether) {
    ASSERT_TRUE(ledger->put_send_files("s", std::vector{file_row("f0", "a")}));
    ASSERT_TRUE(ledger->set_send_upload("s", "f0", "old", std::nullopt, "multipart", 8, 2));
    ASSERT_TRUE(ledger->add_send_part("s", "f0", 1, "e1", 8));
    // Makes the deletion of the old parts fail, so the call breaks down with the change of session
    // still uncommitted. Storing the new session and dropping the parts must share one transaction
    // to pass.
    raw->exec(
        "CREATE TRIGGER keep_parts BEFORE DELETE ON send_parts "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");

    auto failed = ledger->set_send_upload("s", "f0", "new", std::nullopt, "multipart", 8, 2);
    ASSERT_FALSE(failed);
    // RAISE(ABORT) in a trigger is reported as a constraint failure. The comparison is with
    // SQLite's primary code, not the extended one for triggers.
    EXPECT_EQ(failed.error().code, SQLITE_CONSTRAINT);
    // The old session stays with its own parts; never the new session with the old parts.
    EXPECT_EQ(raw->one("SELECT upload_id FROM send_files"), "old");
    EXPECT_EQ(parts().size(), 1u);
}

TEST_F(SendRecords, PartsAreReplacedListedAscendingAndRemovedByNumber) {
    // Stored as 3, 1, 2 and then 3 again. The last call replaces both the etag and the size of
    // part 3, which goes from e3 and 100 to e3b and 40.
    ASSERT_TRUE(ledger->add_send_part("s", "f0", 3, "e3", 100));
    ASSERT_TRUE(ledger->add_send_part("s", "f0", 1, std::nullopt, 100));
    ASSERT_TRUE(ledger->add_send_part("s", "f0", 2, "e2", 100));
    ASSERT_TRUE(ledger->add_send_part("s", "f0", 3, "e3b", 40));
    const SendPartMap expected{{1, {std::nullopt, 100}}, {2, {"e2", 100}}, {3, {"e3b", 40}}};
    // Text makes a mismatch readable in the test's output. A part is written as number:etag:size
    // with a space after it, and a missing etag as "-", so part 1 here is "1:-:100 ".
    const auto as_text = [](const SendPartMap& map) {
        std::string out;
        for (const auto& [part, value] : map) {
            out += std::to_string(part) + ":" + value.etag.value_or("-") + ":" +
                   std::to_string(value.size) + " ";
        }
        return out;
    };
    EXPECT_EQ(as_text(parts()), as_text(expected));

    // No numbers means that nothing is removed, not that all parts of the file are.
    ASSERT_TRUE(ledger->remove_send_parts("s", "f0", std::vector<std::uint64_t>{}));
    EXPECT_EQ(parts().size(), 3u);
    // The numbers needn't be in order, and 42, which isn't stored, is passed over without an
    // error.
    ASSERT_TRUE(ledger->remove_send_parts("s", "f0", std::vector<std::uint64_t>{3, 1, 42}));
    EXPECT_EQ(as_text(parts()), "2:e2:100 ");
}

TEST_F(SendRecords, RecipientsKeepListOrderAndTheirStates) {
    // The address identifies a recipient within a send. The third row therefore replaces the
    // first, at its own place in the list: Bob at 1, "Ann again" at 2. The user id u1 goes with
    // the row that was replaced and isn't carried over.
    const std::vector<SendRecipientRow> people{
        {.user_id = "u1", .name = "Ann", .email = "ann@x", .state = "pending"},
        {.name = "Bob", .email = "bob@x", .state = "pending"},
        {.name = "Ann again", .email = "ann@x", .state = "pending"},
    };
    ASSERT_TRUE(ledger->put_send_recipients("s", people));
    ASSERT_TRUE(ledger->set_send_recipient("s", "bob@x", "failed", "No such address."));
    // Nobody has this address. The call succeeds without adding a row, as the count at the end
    // confirms.
    ASSERT_TRUE(ledger->set_send_recipient("s", "nobody@x", "emailed", std::nullopt));
    auto stored = ledger->send_recipients("s");
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].name, "Bob");
    EXPECT_EQ((*stored)[0].user_id, std::nullopt);
    EXPECT_EQ((*stored)[0].state, "failed");
    EXPECT_EQ((*stored)[0].error, "No such address.");
    EXPECT_EQ((*stored)[1].name, "Ann again");
    EXPECT_EQ((*stored)[1].user_id, std::nullopt);
    EXPECT_EQ(raw->one("SELECT COUNT(*) FROM send_recipients"), "2");
}

TEST_F(SendRecords, FileSettersWriteTheirColumnsAndMissRowsQuietly) {
    ASSERT_TRUE(ledger->put_send_files("s", std::vector{file_row("f0", "a")}));
    // The figures are the size, the modification time and the number of parts, followed by the
    // growing flag. They are read back in that order below.
    ASSERT_TRUE(ledger->set_send_file_size("s", "f0", 4096, 123, 4, true));
    ASSERT_TRUE(ledger->set_send_file_state("s", "f0", "failed", "Too big."));
    EXPECT_EQ(raw->one("SELECT size, mtime, part_count, growing, state, error FROM send_files"),
              "4096|123|4|1|failed|Too big.");
    // Setting a state without an error clears the earlier text, so a file that recovers doesn't
    // keep an old message.
    ASSERT_TRUE(ledger->set_send_file_state("s", "f0", "verified", std::nullopt));
    EXPECT_EQ(raw->one("SELECT state, error FROM send_files"), "verified|NULL");

    // An update or delete that matches no row is no error in SQLite. Success from these calls
    // therefore doesn't tell the caller that the row exists.
    EXPECT_TRUE(ledger->set_send_file_size("s", "nope", 1, 1, 1, false));
    EXPECT_TRUE(ledger->set_send_file_state("nope", "f0", "failed", "x"));
    EXPECT_TRUE(ledger->remove_send("nope"));
    EXPECT_EQ(raw->one("SELECT COUNT(*) FROM send_files"), "1");
}

TEST_F(SendRecords, FlagsReadTrueForAnyNonZeroValue) {
    ASSERT_TRUE(ledger->put_send(send_row("s", 1)));
    ASSERT_TRUE(ledger->put_send_files("s", std::vector{file_row("f0", "a")}));
    // Written past the ledger to get values other than 0 and 1. A read that compared with 1 would
    // take 2 and -1 for false.
    raw->exec("UPDATE sends SET members_only = 2");
    raw->exec("UPDATE send_files SET video = 2, growing = -1");
    auto send = ledger->send("s");
    ASSERT_TRUE(send && *send);
    EXPECT_TRUE((*send)->members_only);
    auto files = ledger->send_files("s");
    ASSERT_TRUE(files && files->size() == 1);
    EXPECT_TRUE(files->front().video);
    EXPECT_TRUE(files->front().growing);
}

TEST_F(SendRecords, RemoveSendLeavesNothingOfItAndTouchesNoOtherSend) {
    // Both sends use the same file key, part number and address, so their rows differ by the
    // send's id alone. A delete that forgot to ask for that id would take the rows of "keep" as
    // well.
    for (const char* id : {"s", "keep"}) {
        ASSERT_TRUE(ledger->put_send(send_row(id, 1)));
        ASSERT_TRUE(ledger->put_send_files(id, std::vector{file_row("f0", "a")}));
        ASSERT_TRUE(ledger->add_send_part(id, "f0", 1, "e", 1));
        ASSERT_TRUE(ledger->put_send_recipients(
            id, std::vector<SendRecipientRow>{{.name = "A", .email = "a@x", .state = "pending"}}));
    }
    ASSERT_TRUE(ledger->remove_send("s"));
    EXPECT_EQ(raw->rows("SELECT id FROM sends"), std::vector<std::string>{"keep"});
    for (const char* table : {"send_files", "send_parts", "send_recipients"}) {
        // DISTINCT reduces the rows to the sends that still have some. A leftover of "s" would add
        // a second entry, and rows of "keep" lost by mistake would leave the list empty.
        EXPECT_EQ(raw->rows(std::string("SELECT DISTINCT send_id FROM ") + table),
                  std::vector<std::string>{"keep"})
            << table;
    }
}

}  // namespace
}  // namespace tundro
