// The drive slot, starting the helper and the restart rule after it exits.
#include <sys/stat.h>

#include "app/live/tests/live_fixture.h"

namespace tundro::live::testing {
namespace {

using E = drive::DriveEvent;

// A drive that was never given a helper and one given NoHelper must answer alike: the same error
// text for starting and mounting, and no event task left running.
TEST_F(DriveTest, WithoutAHelperNothingStartsAndNoEventTaskRuns) {
    auto bare = Drive::create(main, host());
    EXPECT_FALSE(bare->drive_helper()->installed());
    EXPECT_EQ(bare->ensure_started().error(), "The Live drive isn't in this copy of ORVEL Tundro.");

    bare->use_drive(std::make_shared<drive::NoHelper>(), nullptr);
    EXPECT_EQ(bare->host().tasks->running(), 0u);
    EXPECT_EQ(bare->ensure_started().error(), "The Live drive isn't in this copy of ORVEL Tundro.");
    live({{"p1", "One"}});
    EXPECT_EQ(bare->mount_drive(std::nullopt).error(),
              "The Live drive isn't in this copy of ORVEL Tundro.");

    // A helper whose events were taken already: stored, no task.
    auto taken = std::make_shared<FakeHelper>();
    (void)taken->take_events();
    bare->use_drive(taken, nullptr);
    EXPECT_EQ(bare->drive_helper(), taken);
    EXPECT_EQ(bare->host().tasks->running(), 0u);
}

TEST_F(DriveTest, StartCarriesTheWorkspaceTheCacheAndTheNames) {
    // The first name comes back as `org_name` in the start message and the second as `user_name`.
    state->names = {"Studio", "Ana"};
    auto helper_ref = drive().ensure_started();
    ASSERT_TRUE(helper_ref) << helper_ref.error();
    const auto starts = helper->ops_named("start");
    ASSERT_EQ(starts.size(), 1u);
    // The messages are read back as the helper got them, so the key names checked below are part
    // of what the helper relies on.
    const auto& start = starts[0];
    const auto dir = (data_ / "Live cache").string();
    EXPECT_EQ(start["version"], 1);
    EXPECT_EQ(start["org_id"], kWorkspace);
    EXPECT_EQ(start["org_name"], "Studio");
    EXPECT_EQ(start["cache_dir"], dir);
    // No limit is set in this test, so the default of 100,000,000,000 bytes applies, both in the
    // message and in the state checked at the end.
    EXPECT_EQ(start["cache_limit_bytes"], 100000000000ULL);
    EXPECT_EQ(start["user_name"], "Ana");

    // It holds a studio's media: only this user may enter.
    struct stat st {};
    // `stat` succeeds only if the start has made the folder. The mask drops the file type bits, so
    // only the permissions are compared.
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The lock is kept in a variable so that the three values come from one state of the drive.
    const auto m = main.lock();
    EXPECT_EQ(m->drive.started, kWorkspace);
    EXPECT_EQ(m->drive.cache.path, dir);
    EXPECT_EQ(m->drive.cache.limit_bytes, 100000000000ULL);
}

// Both calls succeed, but the second finds the workspace already noted as started, so the helper
// still has only one start message.
TEST_F(DriveTest, ASecondStartForTheSameWorkspaceSendsNothing) {
    ASSERT_TRUE(drive().ensure_started());
    ASSERT_TRUE(drive().ensure_started());
    EXPECT_EQ(helper->count("start"), 1u);
}

// A limit is digits with at most one plus sign before them, and it must fit in 64 bits. Anything
// else, an empty setting included, gives the default instead of an error. The last two rows are
// the edge: the largest 64-bit value is taken as it is, and one more neither wraps nor stops at
// the maximum but falls back to the default.
TEST_F(DriveTest, CacheLimitSettingIsReadStrictly) {
    const struct {
        std::optional<std::string> setting;
        std::uint64_t limit;
    } cases[] = {
        {std::nullopt, 100000000000ULL},
        {"", 100000000000ULL},
        {"+2000000000", 2000000000ULL},
        {"2000000000", 2000000000ULL},
        {"-1", 100000000000ULL},
        {"12ab", 100000000000ULL},
        {"+", 100000000000ULL},
        {" 5", 100000000000ULL},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", 100000000000ULL},  // 2^64
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cache_limit(c.setting), c.limit) << c.setting.value_or("(none)");
    }
    // The table calls the reader directly. This part checks that the stored setting takes the same
    // path into the start message.
    state->set("drive_cache_limit", "+2000000000");
    ASSERT_TRUE(drive().ensure_started());
    EXPECT_EQ(helper->ops_named("start")[0]["cache_limit_bytes"], 2000000000ULL);
}

// The two missing names are sent differently: the workspace name is there but empty, while the
// user name's key is left out altogether.
TEST_F(DriveTest, WithoutAnAccountTheStartHasAnEmptyNameAndNoUser) {
    ASSERT_TRUE(drive().ensure_started());
    const auto start = helper->ops_named("start")[0];
    EXPECT_EQ(start["org_name"], "");
    EXPECT_FALSE(start.contains("user_name"));
}

TEST_F(DriveTest, AStartThatCannotBeWrittenLeavesTheDriveNotStarted) {
    helper->fail_starts(1);
    EXPECT_EQ(drive().ensure_started().error(),
              "The drive didn't mount. Restart ORVEL Tundro and try again.");
    // The marker must stay empty after a failed write. If it were set, the next call would take
    // the drive as started and send nothing.
    EXPECT_FALSE(main.lock()->drive.started);

    // With no workspace the answer has to be about signing in, not the mount error from above.
    main.lock()->workspace.reset();
    EXPECT_EQ(drive().ensure_started().error(), "Sign in to ORVEL Tundro first.");
}

// Each condition is set alone and cleared before the next, so every false answer has a single
// cause. Each lock lasts for one statement, so none is held while `idle_for_restart` runs.
TEST_F(DriveTest, IdleForRestartOnlyWithNothingRunningMountedOrPending) {
    EXPECT_TRUE(drive().idle_for_restart());
    main.lock()->drive.mounting.insert("p1");
    EXPECT_FALSE(drive().idle_for_restart());
    main.lock()->drive.mounting.clear();
    main.lock()->drive.mounts["p1"] = "/home/tester/ORVEL/One";
    EXPECT_FALSE(drive().idle_for_restart());
    main.lock()->drive.mounts.clear();
    drive::ProjectStatus status;
    status.project_id = "p1";
    // Two changes still pending block a restart even though nothing is mounted or being mounted at
    // this point.
    status.pending_changes = 2;
    main.lock()->drive.statuses["p1"] = status;
    EXPECT_FALSE(drive().idle_for_restart());
    main.lock()->drive.statuses.clear();
    state->running = true;
    EXPECT_FALSE(drive().idle_for_restart());
}

// One exit of the running helper through the event channel; waits until it was handled.
class RestartTest : public DriveTest {
  protected:
    // The wanted projects are set before the start, so that a restart has two mounts to send. Each
    // test then begins with a started helper.
    void SetUp() override {
        DriveTest::SetUp();
        main.lock()->drive.wanted = {{"p1", "One"}, {"p2", "Two"}};
        ASSERT_TRUE(drive().ensure_started());
    }
    // True when the exit was answered by a restart.
    bool exit_after(std::chrono::milliseconds gap) {
        // The gap passes on the test clock, so a minute between exits costs no real time.
        clock->advance(gap);
        // The counts are taken before the exit is sent. Read afterwards, they could already
        // include its outcome, and the loop would wait for a change that had passed.
        const auto starts = helper->count("start");
        const auto exited = state->logged("drive: the helper exited");
        const auto left = state->logged("drive: the helper keeps exiting; left down");
        helper->emit(E::Exited{helper->process_});
        // Handled when it logged its outcome: a restart sends a start and its mounts.
        for (int i = 0; i < 3000; ++i) {
            // The loop polls for at most 3000 times 10 ms, about 30 s. Being left down has its own
            // log line, so it is told apart from a restart that is still under way.
            if (state->logged("drive: the helper keeps exiting; left down") > left) return false;
            // The log line alone does not prove a restart, as an exit that is not answered logs it
            // too. A new start must have been sent and the drive must not be marked down.
            if (state->logged("drive: the helper exited") > exited &&
                helper->count("start") > starts && !main.lock()->drive.down) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        // A timeout returns false, which a caller may be expecting, so the failure is recorded
        // here to keep such a test from passing.
        ADD_FAILURE() << "the exit was not handled";
        return false;
    }
};

// Exits less than 60 s old count against the helper, and a new exit that finds five of them is not
// answered. In the first case they come at 0, 10, 20, 30, 40 and 50 s, so the sixth finds five and
// the drive stays down. With 61 s between them, each exit finds the one before it already dropped,
// and all seven restart.
TEST_F(RestartTest, ExitsRestartUntilFiveLieWithinAMinute) {
    const struct {
        const char* name;
        std::vector<int> gaps_s;  // before each exit
        std::vector<bool> restarted;
    } cases[] = {
        {"six in 50 s", {0, 10, 10, 10, 10, 10}, {true, true, true, true, true, false}},
        {"61 s apart", {0, 61, 61, 61, 61, 61, 61}, {true, true, true, true, true, true, true}},
        // The oldest exit is 59 s old at the sixth: still counted.
        {"sixth at 59 s", {0, 1, 1, 1, 1, 55}, {true, true, true, true, true, false}},
        // At 60 s it is dropped first.
        {"sixth at 60 s", {0, 1, 1, 1, 1, 56}, {true, true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture. Old exits are cleared so that they don't count here, and
        // the start is needed because a case that ended in false left the drive down.
        main.lock()->drive.exits.clear();
        ASSERT_TRUE(drive().ensure_started());
        for (std::size_t i = 0; i < c.gaps_s.size(); ++i) {
            EXPECT_EQ(exit_after(std::chrono::seconds(c.gaps_s[i])), c.restarted[i])
                << "exit " << i;
        }
        clock->advance(120s);
    }
}

TEST_F(RestartTest, ARestartMountsWhatWasWantedAgain) {
    // This forgets the messages from the set-up, so the mounts found below can only come from the
    // restart.
    helper->clear();
    ASSERT_TRUE(exit_after(0ms));
    ASSERT_TRUE(helper->wait_for("mount", 2));
    std::set<std::string> mounted;
    for (const auto& op : helper->ops_named("mount"))
        mounted.insert(op["project_id"]);
    // A set is compared because the order of the two mounts does not matter.
    EXPECT_EQ(mounted, (std::set<std::string>{"p1", "p2"}));
    // Sending a mount does not enter it as mounted, so the map is still empty here.
    EXPECT_TRUE(main.lock()->drive.mounts.empty());
}

TEST_F(RestartTest, AnExitAfterTheAppStoppedTheHelperStartsNothing) {
    // A workspace change takes the marker and shuts the helper down.
    main.lock()->drive.started.reset();
    // The start from the set-up is forgotten, so the count below has to stay at zero.
    helper->clear();
    helper->emit(E::Exited{helper->process_});
    for (int i = 0; i < 3000 && state->logged("drive: the helper exited") == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // The exit is still logged. With the started marker gone it leads to no start, and it does not
    // mark the drive as down either.
    EXPECT_EQ(state->logged("drive: the helper exited"), 1u);
    // Waiting for the tasks gives a wrongly sent start the time to show up before it is counted.
    drive().host().tasks->wait_idle(30s);
    EXPECT_EQ(helper->count("start"), 0u);
    EXPECT_FALSE(main.lock()->drive.down);
}

TEST_F(RestartTest, AnExitOfAReplacedProcessNeitherCountsNorRestarts) {
    // The helper now runs as process 2, while the exit sent below names process 1, so it is about
    // a process that has already been replaced.
    helper->process_ = 2;
    main.lock()->drive.mounts["p1"] = "/home/tester/ORVEL/One";
    helper->clear();
    // This exit logs nothing, so a wake of the View is the sign that it was handled. The count is
    // taken before the exit is sent, so the wake can't be missed.
    const int wakes = state->wakes;
    helper->emit(E::Exited{1});
    for (int i = 0; i < 3000 && state->wakes == wakes; ++i)
        std::this_thread::sleep_for(10ms);
    drive().host().tasks->wait_idle(30s);
    EXPECT_EQ(state->logged("drive: the helper exited"), 0u);
    EXPECT_EQ(helper->count("start"), 0u);
    const auto m = main.lock();
    // The exit must leave everything as it was: no exit counted, the workspace still started and
    // the mount still listed.
    EXPECT_TRUE(m->drive.exits.empty());
    EXPECT_EQ(m->drive.started, kWorkspace);
    EXPECT_EQ(m->drive.mounts.size(), 1u);
}

TEST_F(RestartTest, TwentyFailedStartsLeaveTheDriveDownSilently) {
    // A thousand refusals are far more than the restart will try, so it is the limit of twenty
    // tries that ends it.
    helper->fail_starts(1000);
    const auto logs = state->log_lines().size();
    helper->emit(E::Exited{helper->process_});
    ASSERT_TRUE(helper->wait_refused(20));
    drive().host().tasks->wait_idle(30s);
    // There is a pause of 100 ms after every failed try, the last one included: 20 times 100 ms is
    // 2000 ms on the test clock.
    EXPECT_EQ(clock->slept_ms(), 2000);
    EXPECT_TRUE(main.lock()->drive.down);
    EXPECT_EQ(state->log_lines().size(), logs + 1);  // "drive: the helper exited" only
}

// A start written after the helper's output ended but before the system reaped it reaches the
// process that ended: the restart does not count it and tries again.
TEST_F(RestartTest, AStartTakenByTheProcessThatEndedIsTriedAgain) {
    // With one stale start the first try is lost, 100 ms pass and the second try works: two starts
    // and 100 ms. When every try is stale, twenty starts and twenty pauses give 2000 ms, and the
    // drive stays down.
    const struct {
        const char* name;
        int stale;
        bool restarted;
        std::size_t starts;
        std::int64_t slept_ms;
    } cases[] = {
        {"one stale start", 1, true, 2, 100},
        {"every try stale", 20, false, 20, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        main.lock()->drive.exits.clear();
        ASSERT_TRUE(drive().ensure_started());
        helper->clear();
        helper->stale_starts(c.stale);
        // The clock's total and the log run on from case to case, so both are compared with their
        // values from before the exit.
        const auto slept = clock->slept_ms();
        const auto logs = state->log_lines().size();
        helper->emit(E::Exited{helper->process_});
        ASSERT_TRUE(helper->wait_for("start", c.starts));
        // Over once its mounts are sent, or once it slept after the last try.
        if (c.restarted) {
            ASSERT_TRUE(helper->wait_for("mount", 2));
        }
        // The last start is recorded before the pause that follows it, so the starts alone don't
        // show that the restart is over.
        for (int i = 0; i < 3000 && clock->slept_ms() - slept < c.slept_ms; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(helper->count("start"), c.starts);
        EXPECT_EQ(clock->slept_ms() - slept, c.slept_ms);
        const auto m = main.lock();
        EXPECT_EQ(m->drive.down, !c.restarted);
        // The two marks go together: a restart that worked has a started workspace and is not
        // down, and one that gave up is down with no workspace started.
        EXPECT_EQ(m->drive.started.has_value(), c.restarted);
        EXPECT_EQ(state->log_lines().size(), logs + 1);  // "drive: the helper exited" only
    }
}

}  // namespace
}  // namespace tundro::live::testing
