// Pause, resume, cancel and quit: what each leaves in the job list, the paused set, the app
// store, the ledger and on disk.
#include <gtest/gtest.h>

#include "app/core/tests/core_fixture.h"
#include "engine/download/inner.h"
#include "engine/ledger/ledger.h"

namespace tundro::core::testing {
namespace {

constexpr const char* kControlToken = "ControlLinkTok_01";
constexpr const char* kSlowToken = "ControlSlowTok_01";

class Control : public CoreTest {
  protected:
    json tables() const override {
        return {
            {"review_links",
             {link_seed(kControlToken, {}, {2000, 3000}), link_seed(kSlowToken, {}, {4'000'000})}},
            {"files", [] {
                 json files = objects_of(kControlToken, {2000, 3000});
                 for (auto& o : objects_of(kSlowToken, {4'000'000}))
                     files.push_back(o);
                 return files;
             }()}};
    }
    // Keeps downloads of the slow link running: its bytes trickle.
    void trickle() {
        testkit::Fault f;
        f.kind = testkit::FaultKind::Bandwidth;
        f.method = "GET";
        f.path = "/d1/*";
        // At this rate the slow link's 4,000,000 bytes take 200 s, while the 5,000 bytes of the
        // control link need about a quarter of a second and can finish beside it.
        f.bytes_per_second = 20'000;
        f.times = 0;
        standin().add_fault(f);
    }
    void touch(const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
};

TEST_F(Control, PauseResumeAndCancelOfListedJobs) {
    const auto link_id = open(kControlToken);
    const auto id = list_download(link_id, kControlToken);

    ASSERT_TRUE(core_->pause(id));
    // A second pause succeeds as well and leaves the single entry in the set.
    ASSERT_TRUE(core_->pause(id));
    EXPECT_EQ(rows_->lock()->paused, (std::set<std::string, std::less<>>{id}));
    EXPECT_EQ(core_->transfer(id)->progress().state, transfer::TransferState::paused);

    ASSERT_TRUE(core_->resume(id));
    EXPECT_TRUE(rows_->lock()->paused.empty());
    ASSERT_TRUE(eventually([&] {
        return !running(id) &&
               core_->transfer(id)->progress().state == transfer::TransferState::done;
    }));
    // Resuming a done transfer starts nothing.
    const auto batches = portal_calls("link-download-batch");
    ASSERT_TRUE(core_->resume(id));
    EXPECT_FALSE(running(id));
    EXPECT_EQ(portal_calls("link-download-batch"), batches);

    ASSERT_TRUE(core_->cancel(id));
    EXPECT_EQ(listed(), 0u);
    using Op = std::expected<void, std::string> (Core::*)(const std::string&);
    // With the job gone, all three calls must refuse the id with the same words; the member
    // pointers let one loop check them.
    for (const Op op : {&Core::pause, &Core::resume, &Core::cancel}) {
        EXPECT_EQ(((*core_).*op)(id).error(), "That is no longer on the list.");
    }
}

TEST_F(Control, CancelRemovesOnlyUnverifiedPartialFilesInsideTheDestination) {
    const auto link_id = open(kControlToken);
    const auto id = list_download(link_id, kControlToken);
    const auto dest = dir_.path() / "dl";
    {
        auto ledger = Ledger::open(dir_.path() / "data");
        ASSERT_TRUE(ledger.has_value());
        // Each row tries one rule. Row 1 is unfinished and inside the destination, so its part
        // file goes; row 0 is verified, row 2 climbs out of the destination, and row 3 has a whole
        // file but no part file, so what they name stays.
        const std::vector<std::pair<std::int64_t, FileRow>> rows = {
            {0, FileRow{.file_key = "r:a", .path = "a.mov", .state = "verified"}},
            {1, FileRow{.file_key = "r:b", .path = "sub/b.mov", .state = "running"}},
            {2, FileRow{.file_key = "r:c", .path = "../../x", .state = "running"}},
            {3, FileRow{.file_key = "r:d", .path = "d.mov", .state = "unchecked"}},
        };
        ASSERT_TRUE(ledger->put_transfer(TransferRow{
            .id = id, .link_id = link_id, .folder = dest.string(), .state = "running"}));
        ASSERT_TRUE(ledger->put_files(id, rows));
    }
    for (const char* f : {"a.mov", "a.mov.orvelpart", "sub/b.mov.orvelpart", "d.mov"})
        touch(dest / f);
    // From dl, two steps up lead to the parent of the test's temporary directory, outside anything
    // the download may clean up.
    touch(dest / "../../x.orvelpart");

    ASSERT_TRUE(core_->cancel(id));

    EXPECT_TRUE(std::filesystem::exists(dest / "a.mov"));
    EXPECT_TRUE(std::filesystem::exists(dest / "d.mov"));
    EXPECT_FALSE(std::filesystem::exists(dest / "sub/b.mov.orvelpart"));
    EXPECT_TRUE(std::filesystem::exists(dest / "../../x.orvelpart"));
    EXPECT_TRUE(std::filesystem::exists(dest / "a.mov.orvelpart"));  // its file is verified
    auto ledger = Ledger::open(dir_.path() / "data");
    EXPECT_TRUE(ledger->files(id)->empty());
    // The outer result says that the ledger could be read, the inner optional that no row is left.
    EXPECT_FALSE(ledger->transfer(id)->has_value());
}

TEST_F(Control, APausedWaitingJobStaysPausedWhenWhatItWaitedForComes) {
    struct Case {
        const char* name;
        std::function<std::string()> waiting;  // lists a job waiting between runs
        std::function<void()> comes;           // what it waited for arrives
        transfer::WaitingReason reason;
    };
    // Outside the cases because one lambda of the second case sets it and the other reads it
    // later.
    std::string link_id;
    const std::vector<Case> cases{
        {"a send waiting for a sign-in",
         [&] {
             // Nobody is signed in: the upload's run ends waiting.
             const auto id = list_upload(false, core_->send_api().value());
             core_->spawn_run(id);
             EXPECT_TRUE(eventually([&] { return !running(id); }));
             return id;
         },
         [&] { core_->resume_sends_waiting_for_sign_in(); }, transfer::WaitingReason::sign_in},
        {"a link's download waiting for a grant",
         [&] {
             link_id = open(kControlToken);
             const auto id = list_download(link_id, kControlToken);
             // As a run that needed the link again leaves it.
             auto m = core_->transfer(id)->download()->inner()->model_.lock();
             m->transfer.state = transfer::TransferState::waiting;
             m->transfer.waiting_reason = transfer::WaitingReason::grant;
             return id;
         },
         [&] { ASSERT_TRUE(core_->settle(link_id)); }, transfer::WaitingReason::grant},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relaunch();
        const auto id = c.waiting();
        ASSERT_EQ(core_->transfer(id)->progress().state, transfer::TransferState::waiting);
        ASSERT_EQ(core_->transfer(id)->progress().waiting_reason, c.reason);
        // The store notes a removal from the paused list at each start, so counting the id counts
        // its starts.
        const auto starts = [&] { return std::ranges::count(rows_->lock()->unpaused, id); };
        // The send has already had a run by now, so later counts are compared with this one and
        // not with zero.
        const auto started = starts();

        ASSERT_TRUE(core_->pause(id));
        const auto shown = core_->transfer(id)->progress();
        EXPECT_EQ(shown.state, transfer::TransferState::paused);
        // Pausing also clears the reason; a paused job no longer waits for anything.
        EXPECT_EQ(shown.waiting_reason, std::nullopt);

        c.comes();
        // Pausing everything afterwards must not disturb a job that is paused already.
        core_->pause_all();
        EXPECT_EQ(starts(), started);
        EXPECT_FALSE(running(id));
        EXPECT_TRUE(core_->st()->paused.contains(id));
        EXPECT_TRUE(rows_->lock()->paused.contains(id));
        EXPECT_EQ(core_->transfer(id)->progress().state, transfer::TransferState::paused);
        // Takes the job off the list and out of the store, so that the next case does not inherit
        // it.
        ASSERT_TRUE(core_->cancel(id));
    }
}

TEST_F(Control, CancelOfALinksDownloadClearsTheLinksTransfer) {
    const auto link_id = open(kControlToken);
    ASSERT_TRUE(core_->download_all(link_id, dir_.path()));
    const auto id = link_view(link_id)->transfer_id.value();
    // Shows that the stored row had the id, so that its absence below proves the cancel cleared
    // it.
    EXPECT_EQ(stored_link(link_id)->view.transfer_id, id);

    ASSERT_TRUE(core_->cancel(id));
    EXPECT_FALSE(link_view(link_id)->transfer_id.has_value());
    EXPECT_FALSE(stored_link(link_id)->view.transfer_id.has_value());
}

TEST_F(Control, QuitPausesRunningJobsWithoutRecordingThem) {
    trickle();
    const auto slow = open(kSlowToken);
    const auto fast = open(kControlToken);
    ASSERT_TRUE(core_->download_all(slow, dir_.path()));
    ASSERT_TRUE(core_->download_all(fast, dir_.path()));
    const auto quit_stopped = link_view(slow)->transfer_id.value();
    const auto user_paused = link_view(fast)->transfer_id.value();
    // The user's pause comes after this run has ended, so the quit finds only the slow job
    // running.
    ASSERT_TRUE(eventually([&] { return !running(user_paused); }));
    ASSERT_TRUE(core_->pause(user_paused));
    // Some bytes must have arrived, or the quit might meet a job that has not really begun.
    ASSERT_TRUE(
        eventually([&] { return core_->transfer(quit_stopped)->progress().bytes_done > 0; }));

    core_->stop_for_quit(5s);

    // The fake clock lets the 5 s pass at once; the run ends soon after its pause.
    ASSERT_TRUE(eventually([&] { return !running(quit_stopped); }));
    EXPECT_EQ(core_->transfer(quit_stopped)->progress().state, transfer::TransferState::paused);
    // The job stopped by the quit shows as paused but is not in the set, which holds only what the
    // user paused; that difference lets a later launch start it again.
    EXPECT_EQ(core_->st()->paused, (std::set<std::string, std::less<>>{user_paused}));
    relaunch();
    EXPECT_EQ(core_->st()->paused, (std::set<std::string, std::less<>>{user_paused}));
}

TEST_F(Control, QuitExitsWithinFiveSecondsAndOnce) {
    struct Case {
        const char* name;
        bool stuck;         // a job whose run does not end
        bool session_held;  // a renewal that never ends holds the session
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds at_most;
    };
    // The bounds are in fake time. A stuck job uses up the whole 5000 ms, with 50 ms allowed for
    // the last step of waiting; the other two cases must not move the clock at all.
    for (const auto& c : {Case{"nothing runs", false, false, 0ms, 0ms},
                          Case{"a job does not stop", true, false, 5000ms, 5050ms},
                          Case{"the session is held", false, true, 0ms, 0ms}}) {
        SCOPED_TRACE(c.name);
        relaunch();
        // The shell is shared by the cases, so the code of the case before is wiped.
        shell_->exit_code = -1;
        std::string id;
        // Marked running with no run behind it, so nothing will ever lower the flag.
        if (c.stuck) id = list_upload(true);
        std::unique_lock<base::StopMutex> held(core_->session()->lock, std::defer_lock);
        if (c.session_held) held.lock();
        // The clock keeps its time across relaunches, so only the difference counts.
        const auto start = clock_->elapsed();

        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(core_->quit(7));
        // The first quit wins: the second is refused, and the exit code stays 7.
        EXPECT_FALSE(core_->quit(8));
        // The wait for the session is bounded in real time.
        ASSERT_TRUE(shell_->exited.wait_for({}, 60s));
        const std::string log = ::testing::internal::GetCapturedStderr();
        // Held until the exit has been seen, which shows that the exit did not need it.
        if (held) held.unlock();

        EXPECT_EQ(shell_->exit_code, 7);
        EXPECT_NE(log.find("quit: transfers saved; exiting"), std::string::npos) << log;
        const auto took = clock_->elapsed() - start;
        EXPECT_GE(took, c.at_least);
        EXPECT_LE(took, c.at_most);
        // Lowered by hand, or the next shutdown would wait for this job again.
        if (c.stuck) core_->st()->transfer(id)->running = false;
    }
}

}  // namespace
}  // namespace tundro::core::testing
