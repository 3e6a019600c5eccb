// Batches and their ledger rows: paths for the send, failures to start, what each outcome
// makes of the rows, growing files re-keyed, and sends re-attached after a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/send/growing.h"
#include "engine/watch/send_jobs.h"
#include "engine/watch/tests/watch_support.h"
#include "testkit/support.h"

namespace tundro::watch {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;
using transfer::FileState;
using transfer::TransferState;

// Control characters go (tab, 0x01 and U+0085), folder names are trimmed, and a folder left empty
// drops out of the path. The file name keeps its leading space, as in " x.mov".
TEST(SendPaths, SplitAndCleaned) {
    const struct {
        std::string rel;
        std::string path;
        std::string folder;
    } cases[] = {
        {"clip.mov", "clip.mov", ""},
        {"Day 1//A\tB/ x.mov", "Day 1/AB/ x.mov", "Day 1/AB"},
        {" /\x01/c.mov", "c.mov", ""},
        {"a/b/c.mov", "a/b/c.mov", "a/b"},
        {"  Cam A  /\xc2\x85x/c.mov", "Cam A/x/c.mov", "Cam A/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send_paths(c.rel), std::pair(c.path, c.folder)) << c.rel;
    }
}

// Sets up a watch on a folder of three files, with a temporary ledger and fake sends and clock.
// The tests call the steps of Inner directly and then read the rows and the memory they leave.
class Batches : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(folder);
        // Each file is 4 bytes long, which is the 4 in the expected rows.
        for (const char* name : {"a.mov", "b.mov", "sub/c.mov"})
            write_file(folder / name, 4);
        auto w = Watch::add(env(), folder_of(folder), WatchTuning{});
        ASSERT_TRUE(w.has_value());
        watch.emplace(std::move(*w));
    }
    WatchEnv env() { return WatchEnv{SendApi(Endpoints{}, nullptr), data.path(), sends, clock}; }
    Inner& inner() { return *watch->inner(); }

    std::vector<BatchEntry> entries(std::initializer_list<const char*> rels) {
        std::vector<BatchEntry> out;
        const auto scan = walk(folder);
        for (const char* rel : rels)
            out.push_back({rel, scan->at(rel), false});
        return out;
    }
    // "rel:state" of every row, in row order.
    std::vector<std::string> rows() {
        // An entry is name, size and state, such as "a.mov:4:sent", sorted as text so the ledger's
        // own order does not matter. The ledger stays locked until the return, so a caller must
        // not hold that lock.
        std::vector<std::string> out;
        auto l = inner().ledger.lock();
        const auto files = l->watch_files(inner().id);
        for (const auto& r : *files) {
            out.push_back(r.rel_path + ":" + std::to_string(r.size) + ":" + r.state);
        }
        std::ranges::sort(out);
        return out;
    }
    std::shared_ptr<FakeJob> started(std::initializer_list<const char*> rels) {
        auto job = inner().start_batch(entries(rels));
        EXPECT_TRUE(job.has_value());
        return std::static_pointer_cast<FakeJob>(*job);
    }

    testkit::TempDir data;
    testkit::TempDir root;
    fs::path folder = root / "Drop";
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingSends> sends = std::make_shared<RecordingSends>(data.path());
    RecordingHooks hooks;
    std::optional<Watch> watch;
};

TEST_F(Batches, ALedgerThatRefusesTheRowsStartsNothing) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "tundro-ledger.sqlite").c_str(), &db), SQLITE_OK);
    // The trigger is stored in the database file, so it also meets inserts from the watch's own
    // connection, and its text turns up in the error.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON watch_files "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const auto job = inner().start_batch(entries({"a.mov"}));
    EXPECT_EQ(job.error(), "ORVEL Tundro couldn't write its ledger (refused).");
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(sends->created().empty());
    // The three files are still observed, so a failed start loses none of them for later passes.
    EXPECT_EQ(inner().mem.lock()->obs.size(), 3u);
}

TEST_F(Batches, ASendThatCannotBeCreatedLeavesNoRows) {
    sends->refuse(SendError::Busy{});
    const auto job = inner().start_batch(entries({"a.mov", "b.mov"}));
    EXPECT_EQ(job.error(), "Waiting for another upload to finish.");
    EXPECT_TRUE(rows().empty());
    // A known entry left behind would count the file as covered, and later passes would pass over
    // it.
    EXPECT_TRUE(inner().mem.lock()->known.empty());
}

// a.mov is verified and stays sent in every case; b.mov failed by itself, and c.mov is given no
// result of its own, so the outcome decides: done makes it sent, cancelled skipped, failed without
// a text failed. A failure text of the whole send releases c.mov but leaves b.mov failed, and the
// release flag frees both.
TEST_F(Batches, WhatEachOutcomeMakesOfTheRows) {
    const struct {
        const char* name;
        SendOutcome outcome;
        TransferState state;
        std::optional<std::string> error;
        bool release;
        std::vector<std::string> rows;
    } cases[] = {
        {"done",
         SendOutcome::done,
         TransferState::done,
         std::nullopt,
         false,
         {"a.mov:4:sent", "b.mov:4:failed", "sub/c.mov:4:sent"}},
        {"cancelled",
         SendOutcome::cancelled,
         TransferState::paused,
         std::nullopt,
         false,
         {"a.mov:4:sent", "b.mov:4:skipped", "sub/c.mov:4:skipped"}},
        {"failed, no text",
         SendOutcome::failed,
         TransferState::failed,
         std::nullopt,
         false,
         {"a.mov:4:sent", "b.mov:4:failed", "sub/c.mov:4:failed"}},
        {"failed with a text",
         SendOutcome::failed,
         TransferState::failed,
         "Quota.",
         false,
         {"a.mov:4:sent", "b.mov:4:failed"}},
        {"failed while missing",
         SendOutcome::failed,
         TransferState::failed,
         std::nullopt,
         true,
         {"a.mov:4:sent"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = started({"a.mov", "b.mov", "sub/c.mov"});
        job->set(c.outcome, c.state, c.error);
        job->file("a.mov", FileState::verified);
        job->file("b.mov", FileState::failed);
        inner().finish_files_releasing(job, c.outcome, c.release);
        EXPECT_EQ(rows(), c.rows);
        // Released files are pending again at the next scan; the others are known.
        EXPECT_EQ(inner().mem.lock()->known.size(), c.rows.size());
        // rows() takes this lock itself, so it is called before. Removing the watch clears its
        // file rows, and its own row is put back for the next case.
        auto l = inner().ledger.lock();
        ASSERT_TRUE(l->remove_watch(inner().id));
        ASSERT_TRUE(l->put_watch(*inner().row.lock()));
    }
}

TEST_F(Batches, AGrowingFileEndsUnderTheSizeItWasSentAt) {
    auto job = started({"a.mov"});
    {
        auto ledger = Ledger::open(data.path());
        // Records through a second connection that the send carried 12 bytes with time 777, while
        // the row was written for 4 bytes.
        ASSERT_TRUE(ledger->set_send_file_size(job->id(), "a.mov", 12, 777, 1, true));
    }
    job->set(SendOutcome::done, TransferState::done);
    inner().finish_files(job, SendOutcome::done);
    EXPECT_EQ(rows(), std::vector<std::string>{"a.mov:12:sent"});
    // The known key has to carry the size and time the file was sent at, or a scan that finds it
    // so would send it again.
    EXPECT_TRUE(inner().mem.lock()->known.contains({"a.mov", 12, 777}));
}

TEST_F(Batches, ARestartReattachesUnfinishedSends) {
    auto first = started({"a.mov"});
    auto second = started({"b.mov"});
    auto gone = started({"sub/c.mov"});
    // Sends are taken up in the order of their ids, not in the order they were started, so the two
    // are sorted first.
    const auto [low, high] =
        std::minmax(first, second, [](auto& x, auto& y) { return x->id() < y->id(); });
    // The third job is left out, so its load fails.
    sends->restart({first, second});

    auto loaded = Watch::load_all(env(), WatchTuning{});
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), 1u);
    Inner& again = *loaded->front().inner();
    again.adopt(hooks);
    const auto calls = hooks.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].send_id, low->id());
    EXPECT_EQ(calls[1].send_id, high->id());
    EXPECT_EQ(calls[0].what, "batch");
    EXPECT_EQ(loaded->front().current(), low);
    // From here rows() reads through the reloaded watch.
    watch.emplace(loaded->front());
    // The unloadable send's rows are gone, so c.mov is sent again once it settles.
    EXPECT_EQ(rows(), (std::vector<std::string>{"a.mov:4:sending", "b.mov:4:sending"}));
}

TEST_F(Batches, ARestartSettlesSendsThatEndedMeanwhile) {
    auto job = started({"a.mov", "b.mov"});
    job->set(SendOutcome::done, TransferState::done);
    sends->restart({job});
    auto loaded = Watch::load_all(env(), WatchTuning{});
    ASSERT_TRUE(loaded.has_value());
    loaded->front().inner()->adopt(hooks);
    // A send that had already ended is settled from its outcome: no batch is reported, and both
    // files count as sent.
    EXPECT_TRUE(hooks.calls().empty());
    EXPECT_EQ(loaded->front().current(), nullptr);
    EXPECT_EQ(loaded->front().view().sent_count, 2u);
}

// Watch folders send growing files only while the service has not refused a growing upload.
TEST(SendJobsTest, GrowsUntilTheServiceRefusesGrowingUploads) {
    const std::string base = "http://127.0.0.1:9/grows-test";
    const SendJobs jobs(SendApi(Endpoints{.base_url = base, .publishable_key = "k"}, nullptr),
                        fs::temp_directory_path(), send::SendTuning{});
    EXPECT_TRUE(jobs.grows());
    // The set of refusals is shared by the process and keyed by base URL; this test uses a URL of
    // its own and erases the entry so that nothing carries over.
    send::growing::refused().lock()->insert(base);
    EXPECT_FALSE(jobs.grows());
    send::growing::refused().lock()->erase(base);
}

}  // namespace
}  // namespace tundro::watch
