// The upkeep loop on a hand-moved clock: when statuses and cache figures are reported, sleep of
// the computer, and mounts lost behind the helper's back.
#include "drive/mounts/tests/fixture.h"

namespace tundro::mounts::testing {
namespace {

class UpkeepTest : public MountsTest {
  protected:
    // Mounts p1 and starts the loop; every event so far is passed over.
    void start(std::vector<std::uint64_t> sizes = {3}) {
        project("p1", sizes);
        mount("p1", "Dailies");
        ASSERT_TRUE(next("status"));
        run_upkeep();
        ASSERT_TRUE(mounts_->upkeep_passes().wait_changed_for({}, 0, 10s));
        seen_ = mounts_->upkeep_passes().version();
        (void)rest(0ms);
    }
    // One tick of the loop, and its pass done.
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            clock_->advance(500ms);
            const auto pass = mounts_->upkeep_passes().wait_changed_for({}, seen_, 10s);
            ASSERT_TRUE(pass);
            seen_ = pass->version;
        }
    }
    void kick(const std::string& id) {
        (void)helper_->kicks().push(id);
        const auto pass = mounts_->upkeep_passes().wait_changed_for({}, seen_, 10s);
        ASSERT_TRUE(pass);
        seen_ = pass->version;
    }
    std::vector<json> taken(std::string_view name) {
        std::vector<json> out;
        for (auto& e : rest(0ms)) {
            if (e.value("event", "") == name) out.push_back(std::move(e));
        }
        return out;
    }
    std::uint64_t ticks() const { return mounts_->upkeep_passes().read(); }

    std::uint64_t seen_ = 0;
};

TEST_F(UpkeepTest, StatusIsSentWhenItChangesAndEveryTenSeconds) {
    start();
    // The first check (tick 4) reports; unchanged, the next report is at tick 20, then 40.
    std::vector<std::uint64_t> at;
    for (int i = 0; i < 40; ++i) {
        tick();
        if (!taken("status").empty()) at.push_back(ticks());
    }
    EXPECT_EQ(at, (std::vector<std::uint64_t>{4, 20, 40}));

    // A change waits for the next check...
    drive()->pending_count = 3;
    tick();
    for (const auto& e : taken("status"))
        ADD_FAILURE() << e << " at " << ticks();
    tick(3);
    auto s = taken("status");
    ASSERT_EQ(s.size(), 1U);
    EXPECT_EQ(s[0]["pending_changes"], 3);
    EXPECT_EQ(s[0]["req"], nullptr);
    // ...or is checked at once when kicked; a kick without a change sends nothing.
    kick("p1");
    EXPECT_TRUE(taken("status").empty());
    drive()->pending_count = 2;
    kick("p1");
    s = taken("status");
    ASSERT_EQ(s.size(), 1U);
    EXPECT_EQ(s[0]["pending_changes"], 2);
}

TEST_F(UpkeepTest, CacheFiguresAreSentWhenTheyChange) {
    start();
    tick(9);
    for (const auto& e : taken("cache"))
        ADD_FAILURE() << e << " at " << ticks();
    tick();
    const auto c = taken("cache");
    ASSERT_EQ(c.size(), 1U);
    EXPECT_EQ(c[0]["req"], nullptr);
    tick(10);
    EXPECT_TRUE(taken("cache").empty());
    op({{"op", "set_cache"}, {"req", 5}, {"limit_bytes", 123456789}});
    ASSERT_TRUE(next("cache"));
    tick(10);
    EXPECT_EQ(taken("cache").size(), 1U);
}

TEST_F(UpkeepTest, ASleepIsToldFromAClockSetBack) {
    StderrCapture err;
    start();
    tick(4);
    wall_shift = wall_shift.load() - std::chrono::hours(1);  // the clock set back
    tick(4);
    EXPECT_EQ(err.text().find("woke after"), std::string::npos);
    wall_shift = wall_shift.load() + 61s;  // a sleep of a minute
    tick(4);
    EXPECT_NE(err.text().find("woke after 61.0s asleep"), std::string::npos) << err.text();
}

TEST_F(UpkeepTest, ALostMountComesBack) {
    start();
    tick(4);
    (void)rest(0ms);
    tools_.table.lock()->erase(folder_of("Dailies"));  // unmounted by hand
    tools_.mount_fails.lock()->assign("not now");
    tick(4);
    auto lost = taken("unmounted");
    ASSERT_EQ(lost.size(), 1U);
    EXPECT_EQ(lost[0], (json{{"event", "unmounted"},
                             {"project_id", "p1"},
                             {"path", folder_of("Dailies").string()},
                             {"reason", "kernel"}}));
    // Tries that fail say nothing more to the app; the one that works tells it is back.
    tick(8);
    EXPECT_TRUE(taken("unmounted").empty());
    tools_.mount_fails.lock()->clear();
    tick(4);
    std::vector<json> events;
    for (auto& e : rest(0ms)) {
        if (e["event"] == "unmounted" || e["event"] == "mounted") events.push_back(std::move(e));
    }
    ASSERT_EQ(events.size(), 1U) << json(events);
    EXPECT_EQ(events[0], (json{{"event", "mounted"},
                               {"project_id", "p1"},
                               {"path", folder_of("Dailies").string()},
                               {"port", tools_.last_port.load()}}));
    EXPECT_EQ(tools_.mounts, 5);  // the mount, three failed tries, the try that worked
    EXPECT_TRUE(tools_.table.lock()->contains(folder_of("Dailies")));

    // A later loss is a new one, told again.
    tools_.table.lock()->erase(folder_of("Dailies"));
    tick(4);
    EXPECT_EQ(taken("unmounted").size(), 1U);
}

TEST_F(UpkeepTest, AMountWhoseProcessDiedIsMountedAgain) {
    start();
    tick(4);
    (void)rest(0ms);
    tools_.lost.lock()->insert(folder_of("Dailies"));  // listed, but answers ENOTCONN
    tick(4);
    std::vector<json> events;
    for (auto& e : rest(0ms)) {
        if (e["event"] == "unmounted" || e["event"] == "mounted") events.push_back(std::move(e));
    }
    ASSERT_EQ(events.size(), 2U) << json(events);
    EXPECT_EQ(events[0]["reason"], "kernel");
    EXPECT_EQ(events[1]["event"], "mounted");
    EXPECT_EQ(tools_.forced.lock()->back(), true);  // nothing serves it: detached at once
    EXPECT_EQ(tools_.mounts, 2);
    EXPECT_TRUE(tools_.lost.lock()->empty());
}

TEST_F(UpkeepTest, AProjectBeingUnmountedIsNotMountedAgain) {
    start();
    drive()->pending_count = 1;
    op({{"op", "unmount"}, {"req", 7}, {"project_id", "p1"}});
    ASSERT_TRUE(next("status", [](const json& e) { return e["req"] == 7; }));
    tools_.table.lock()->erase(folder_of("Dailies"));
    tick(4);
    for (const auto& e : rest(0ms))
        EXPECT_NE(e["event"], "unmounted") << e;
    EXPECT_EQ(tools_.mounts, 1);
}

}  // namespace
}  // namespace tundro::mounts::testing

namespace tundro::mounts::testing {
namespace {

TEST_F(MountsTest, MountsOfOneProjectAtOnceMountItOnce) {
    project("p1", {3});
    for (int round = 0; round < 20; ++round) {
        {
            std::vector<std::jthread> tasks;
            for (int i = 0; i < 4; ++i) {
                tasks.emplace_back([this] {
                    mounts_->mount(helper::MountOp{std::nullopt, "p1", "Dailies", {}, {}}, {});
                });
            }
        }
        ASSERT_EQ(tools_.mounts, round + 1);
        ASSERT_EQ(made_.lock()->size(), static_cast<std::size_t>(round + 1));
        mounts_->unmount(helper::UnmountOp{std::nullopt, "p1", true}, {});
        ASSERT_TRUE(mounts_->mounted().empty());
    }
}

}  // namespace
}  // namespace tundro::mounts::testing
