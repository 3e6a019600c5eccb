// The lock upkeep's schedule on a hand-moved clock: polls, renewals, wake-ups and kicks.
#include "drive/mounts/tests/fixture.h"

namespace tundro::mounts::testing {
namespace {

// Mounts one project with one file and takes the time of the loop's first poll as zero, so the
// tests compare offsets such as 15s instead of clock readings. Tests step the clock with move()
// and then read what the fake locks recorded.
class LockLoopTest : public MountsTest {
  protected:
    void SetUp() override {
        MountsTest::SetUp();
        project("p1", {3});
        mount("p1", "Dailies");
        ASSERT_TRUE(next("status"));
        // Both conditions matter: a poll may be counted before the loop has armed its next wait,
        // and a test that moved the clock in between would upset the schedule.
        ASSERT_TRUE(eventually([&] { return locks().poll_count() == 1 && waiting(); }));
        start_ = locks().polls.lock()->at(0);
    }
    FakeLocks& locks() { return drive()->fake_locks(); }
    // The loop waits for its next turn (only its limit is armed on the clock).
    bool waiting() const { return clock_->armed() == 1; }
    // Moves the clock and lets the loop catch up.
    void move(std::chrono::nanoseconds by) {
        clock_->advance(by);
        ASSERT_TRUE(eventually([&] { return waiting(); }));
        // Just after the advance the old wait may still count as armed, so the first check can
        // pass before the loop has woken. The real pause lets it run, and the second check waits
        // until it is armed again.
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(eventually([&] { return waiting(); }));
    }
    std::vector<std::chrono::nanoseconds> polls() {
        std::vector<std::chrono::nanoseconds> out;
        for (const auto t : *locks().polls.lock())
            out.push_back(t - start_);
        return out;
    }
    std::vector<std::chrono::nanoseconds> ticks() {
        std::vector<std::chrono::nanoseconds> out;
        for (const auto t : *locks().ticks.lock())
            out.push_back(t - start_);
        return out;
    }
    // Empties the queue as it counts, so a call made before a step leaves only that step's kicks
    // for the next.
    std::size_t kicks() {
        std::size_t n = 0;
        while (helper_->kicks().try_pop())
            ++n;
        return n;
    }

    std::chrono::nanoseconds start_{};
};

using std::chrono::nanoseconds;

TEST_F(LockLoopTest, PollsEveryFifteenSecondsAndRenewsEveryFortyFive) {
    move(14s);
    EXPECT_EQ(polls(), (std::vector<nanoseconds>{0s}));
    move(1s);
    EXPECT_EQ(polls(), (std::vector<nanoseconds>{0s, 15s}));
    move(15s);
    move(15s);
    EXPECT_EQ(polls(), (std::vector<nanoseconds>{0s, 15s, 30s, 45s}));
    EXPECT_EQ(ticks(), (std::vector<nanoseconds>{45s}));
    *drive()->busy.lock() = {"p1-f0"};
    move(45s);
    EXPECT_EQ(ticks(), (std::vector<nanoseconds>{45s, 90s}));
    EXPECT_EQ(*locks().last_busy.lock(), (std::set<std::string>{"p1-f0"}));
}

TEST_F(LockLoopTest, AWakeUpKicksAtOnceAndListsNoSoonerThanASecondAfterTheLast) {
    (void)kicks();
    move(200ms);
    locks().wake.notify();
    ASSERT_TRUE(eventually([&] { return helper_->kicks().size() == 1; }));
    EXPECT_EQ(kicks(), 1U);
    move(799ms);
    EXPECT_EQ(polls(), (std::vector<nanoseconds>{0s}));
    // 200 + 799 + 1 ms is exactly one second after the poll at 0s.
    move(1ms);
    EXPECT_EQ(polls(), (std::vector<nanoseconds>{0s, 1s}));
    // Five seconds after a poll, a wake-up lists at once; the next listing is 15 s after it.
    move(5s);
    locks().wake.notify();
    ASSERT_TRUE(eventually([&] { return locks().poll_count() == 3; }));
    move(15s);
    // There is no poll at 16s, which the poll at 1s would have led to: the one at 6s restarted the
    // interval.
    EXPECT_EQ(polls(), (std::vector<nanoseconds>{0s, 1s, 6s, 21s}));
}

TEST_F(LockLoopTest, AListingThatChangedOthersKicks) {
    (void)kicks();
    *locks().on_poll.lock() = [](FakeLocks& l) { l.set_others({}); };
    move(15s);
    EXPECT_EQ(kicks(), 1U);
    *locks().on_poll.lock() = {};
    move(15s);
    EXPECT_EQ(kicks(), 0U);
}

TEST_F(LockLoopTest, UnmountEndsTheLoopAfterGivingLocksBack) {
    op({{"op", "unmount"}, {"req", 3}, {"project_id", "p1"}});
    ASSERT_TRUE(next("unmounted"));
    EXPECT_EQ(locks().releases, 1);
    // Nothing armed means the loop's wait is gone; the 60s that follow would hold four polls.
    ASSERT_TRUE(eventually([&] { return clock_->armed() == 0; }));
    clock_->advance(60s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(polls(), (std::vector<nanoseconds>{0s}));
}

}  // namespace
}  // namespace tundro::mounts::testing
