// The watch folder handle: adding, the View's row, and what pause, resume, retry and confirm
// leave in the ledger for the next launch.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/watch/tests/watch_support.h"
#include "testkit/support.h"

namespace tundro::watch {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;

// Nothing here calls Watch::run(): the tests drive the handle and its Inner directly, and check
// what was saved by loading a second handle from the same ledger.
class WatchHandle : public ::testing::Test {
  protected:
    // The endpoints are empty, as these tests go no further than the ledger and RecordingSends.
    // Each call shares the same directory, sends and clock.
    WatchEnv env() { return WatchEnv{SendApi(Endpoints{}, nullptr), data.path(), sends, clock}; }
    std::expected<Watch, WatchError> add(const fs::path& p) {
        return Watch::add(env(), folder_of(p), WatchTuning{});
    }
    // The handle returned has its own memory, filled from the ledger alone, so a change seen
    // through it must have been saved. It expects exactly one watch in the ledger.
    Watch reopened() {
        auto all = Watch::load_all(env(), WatchTuning{});
        EXPECT_TRUE(all.has_value());
        EXPECT_EQ(all->size(), 1u);
        return all->front();
    }

    testkit::TempDir data;
    testkit::TempDir root;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingSends> sends = std::make_shared<RecordingSends>(data.path());
};

TEST_F(WatchHandle, FoldersThatCannotBeWatched) {
    write_file(root / "file.mov", 1);
    // Each path fails for its own reason: no part below the root, not absolute, not a directory,
    // and not there at all.
    for (const fs::path& p :
         {fs::path("/"), fs::path("relative/dir"), root / "file.mov", root / "absent"}) {
        const auto w = add(p);
        ASSERT_FALSE(w.has_value()) << p;
        EXPECT_EQ(w.error().message(), "ORVEL Tundro can't watch that folder. Pick another.");
    }
    // A refused folder must leave no row behind, or the next launch would load it.
    auto ledger = Ledger::open(data.path());
    EXPECT_TRUE(ledger->watches()->empty());
}

TEST_F(WatchHandle, AnEmptyFolderStartsConfirmed) {
    fs::create_directories(root / "Empty");
    const auto w = add(root / "Empty");
    ASSERT_TRUE(w.has_value());
    // Comparing the whole text also pins the order of the keys and the nulls, which a comparison
    // by field would miss.
    EXPECT_EQ(w->view().to_json().dump(),
              R"({"id":")" + w->id() + R"(","path":")" + (root / "Empty").string() +
                  R"(","link_title":"Dailies","link_id":"l1","state":"watching","sent_count":0,)"
                  R"("pending_count":0,"last_sent_at":null,"pending_confirm":null,"error":null})");
}

TEST_F(WatchHandle, AFolderWithFilesAsksForConfirmation) {
    // Files are made from the last name to the first, so the sorted result cannot come from
    // creation order. Each size equals its number, which ties f09.mov to 9 bytes.
    for (int i = 24; i >= 0; --i)
        write_file(root / "Full" / fmt::format("f{:02}.mov", i), i);
    // The skip rule leaves this one out: the count below is 25, not 26.
    write_file(root / "Full" / ".DS_Store", 1);
    const auto w = add(root / "Full");
    ASSERT_TRUE(w.has_value());
    const WatchView v = w->view();
    EXPECT_EQ(v.pending_count, 25u);
    ASSERT_TRUE(v.pending_confirm.has_value());
    ASSERT_EQ(v.pending_confirm->size(), 10u);
    EXPECT_EQ(v.pending_confirm->front(), (ConfirmFile{"f00.mov", 0}));
    EXPECT_EQ(v.pending_confirm->back(), (ConfirmFile{"f09.mov", 9}));
    w->confirm();
    EXPECT_FALSE(w->view().pending_confirm.has_value());
}

TEST_F(WatchHandle, StatesSurviveAReopen) {
    write_file(root / "Drop" / "a.mov", 1);
    const auto w = add(root / "Drop");
    ASSERT_TRUE(w.has_value());
    EXPECT_FALSE(reopened().inner()->row.lock()->confirmed);
    w->confirm();
    EXPECT_TRUE(reopened().inner()->row.lock()->confirmed);
    w->pause();
    EXPECT_EQ(reopened().state(), WatchState::paused);
    w->resume();
    EXPECT_EQ(reopened().state(), WatchState::watching);
    EXPECT_EQ(reopened().path(), root / "Drop");
}

TEST_F(WatchHandle, PausedShowsOverMissing) {
    fs::create_directories(root / "Card");
    const auto w = add(root / "Card");
    ASSERT_TRUE(w.has_value());
    w->pause();
    // Set by hand, since no loop is running to notice that the folder is gone.
    w->inner()->mem.lock()->missing = true;
    EXPECT_EQ(w->view().state, WatchState::paused);
    EXPECT_EQ(w->view().error, "Can't find Card. It was moved or disconnected.");
    EXPECT_EQ(w->state(), WatchState::paused);
    w->resume();
    EXPECT_EQ(w->view().state, WatchState::missing);
    // The missing state exists only in the View; state() reads the saved row, which says watching.
    EXPECT_EQ(w->state(), WatchState::watching);
}

TEST_F(WatchHandle, KickEndsAHoldAndKeepsItsMessage) {
    fs::create_directories(root / "Drop");
    const auto w = add(root / "Drop");
    ASSERT_TRUE(w.has_value());
    // The clock stays still in this test, so the 60 s cannot run out and only kick() can end the
    // hold.
    w->inner()->hold(60s, "Sign in to keep going.");
    EXPECT_TRUE(w->inner()->held());
    w->kick();
    EXPECT_FALSE(w->inner()->held());
    EXPECT_EQ(w->view().error, "Sign in to keep going.");
}

TEST_F(WatchHandle, RetryReleasesFailedFilesAcrossAReopen) {
    write_file(root / "Drop" / "a.mov", 3);
    write_file(root / "Drop" / "b.mov", 4);
    const auto w = add(root / "Drop");
    ASSERT_TRUE(w.has_value());
    // The batch takes sizes and times from a real walk, so they match the files on disk.
    const auto scan = walk(root / "Drop");
    auto job = w->inner()->start_batch(
        {{"a.mov", scan->at("a.mov"), false}, {"b.mov", scan->at("b.mov"), false}});
    ASSERT_TRUE(job.has_value());
    auto fake = std::static_pointer_cast<FakeJob>(*job);
    // The job is never run. Its snapshot is scripted as failed with a.mov verified, so
    // finish_files() has one sent and one failed file to record.
    fake->set(SendOutcome::failed, transfer::TransferState::failed);
    fake->file("a.mov", transfer::FileState::verified);
    w->inner()->finish_files(*job, SendOutcome::failed);

    const Watch again = reopened();
    EXPECT_EQ(again.view().sent_count, 1u);
    EXPECT_EQ(again.inner()->mem.lock()->known.size(), 2u);
    again.retry("no-such-send");  // nothing failed there: only a kick
    EXPECT_EQ(again.inner()->mem.lock()->known.size(), 2u);
    again.retry((*job)->id());
    // Of the two known files only b.mov is released; a.mov was sent and stays known, so the count
    // goes from 2 to 1.
    EXPECT_EQ(again.inner()->mem.lock()->known.size(), 1u);  // b.mov will be picked up again
    // A fresh load gives the same counts, so the release reached the ledger and not just the
    // memory of `again`.
    EXPECT_EQ(reopened().inner()->mem.lock()->known.size(), 1u);
    EXPECT_EQ(reopened().view().sent_count, 1u);
}

TEST_F(WatchHandle, StopWithoutATaskReturnsAtOnce) {
    fs::create_directories(root / "Drop");
    const auto w = add(root / "Drop");
    ASSERT_TRUE(w.has_value());
    // No task is running and there is no current job, so stop() skips its wait and has nothing to
    // hand back.
    EXPECT_EQ(w->stop(), nullptr);
}

}  // namespace
}  // namespace tundro::watch
