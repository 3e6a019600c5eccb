// The lock table and the path gate over a lock server the test answers, on clocks moved by
// hand.
#include <gtest/gtest.h>

#include <future>

#include "drive/drivefs/locks.h"
#include "drive/drivefs/tests/fixture.h"

namespace tundro::drivefs::testing {
namespace {

using namespace std::chrono_literals;

// A lock server scripted by the test stands behind Locks, so a take can be granted, refused or
// left hanging at a chosen moment. PathGate turns a path into a file id, such as a.mov into fa,
// and asks Locks, which answers from its table or calls take() here. A take blocks until answer()
// queues a result or its stop token fires, so tests that answer late run the change on another
// thread. Lock ages, time limits and expiries follow three clocks that the test moves by hand.
class FakeServer : public LockServer {
  public:
    Taken take(const std::string& file_id, std::stop_token stop) override {
        std::unique_lock l(m_);
        takes.push_back(file_id);
        // The call is recorded and announced before it blocks, so wait_takes() can see a take that
        // still has no answer.
        cv_.notify_all();
        if (auto_grant) return Taken::granted();
        // The wait gives up the mutex, which lets answer() in. It returns false when stop is
        // requested while the queue is still empty, and the take then ends undecided.
        if (!cv_.wait(l, stop, [&] { return !answers_.empty(); })) return Taken::undecided();
        // Answers are used in the order they were queued, whichever file asks, and may be queued
        // before the take arrives.
        auto t = answers_.front();
        answers_.pop_front();
        return t;
    }
    std::optional<std::vector<Lock>> list(std::stop_token) override {
        const std::scoped_lock l(m_);
        return listing;
    }
    void release(const std::vector<std::string>& ids) override {
        const std::scoped_lock l(m_);
        releases.push_back(ids);
    }
    void answer(Taken t) {
        {
            const std::scoped_lock l(m_);
            answers_.push_back(std::move(t));
        }
        cv_.notify_all();
    }
    std::size_t wait_takes(std::size_t n) {
        std::unique_lock l(m_);
        // The limit is in real time, so a take that never comes gives a short count and a failed
        // assertion instead of a hang.
        cv_.wait_for(l, 10s, [&] { return takes.size() >= n; });
        return takes.size();
    }

    std::mutex m_;
    std::condition_variable_any cv_;
    std::deque<Taken> answers_;
    std::vector<std::string> takes;
    std::vector<std::vector<std::string>> releases;
    // No value means the server did not answer, while an empty list means that nobody holds a
    // lock.
    std::optional<std::vector<Lock>> listing;
    bool auto_grant = false;
};

// An expiry of 0 means the lock does not lapse. An own lock gets the same user fields here, so the
// mine flag alone tells it apart.
Lock other(std::string id, std::int64_t since, std::int64_t expires = 0, bool mine = false) {
    return Lock{std::move(id), "u2", "ana", since, expires, mine};
}

class LocksTest : public ::testing::Test {
  protected:
    LocksTest() {
        LockClocks c;
        c.clock = clock_;
        c.now = now_.fn();
        // This clock is compared with a lock's expiry. The one above it ages held locks, and
        // clock_ runs the limit on a take.
        c.unix_now = [this] { return unix_.load(); };
        locks_ = Locks::create(server_, helper::LockTimings{}, c);
        gate_ = std::make_shared<PathGate>(
            std::map<std::string, std::string>{{"a.mov", "fa"}, {"b.mov", "fb"}}, locks_);
    }
    std::shared_ptr<helper::ManualClock> clock_ = std::make_shared<helper::ManualClock>();
    FakeNow now_;
    std::atomic<std::int64_t> unix_{1000};
    std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
    std::shared_ptr<Locks> locks_;
    std::shared_ptr<PathGate> gate_;
};

TEST_F(LocksTest, PathsOutsideTheProjectNeedNoLock) {
    EXPECT_TRUE(gate_->before_change("new.mov"));
    EXPECT_TRUE(server_->takes.empty());
    EXPECT_EQ(gate_->entries({"a.mov", "new.mov"}), (std::set<std::string>{"fa"}));
}

TEST_F(LocksTest, ConcurrentChangesMakeOneTake) {
    auto first = std::async(std::launch::async, [&] { return gate_->before_change("a.mov"); });
    // The first change must have reached the server before the second starts, or it would be
    // unclear which of them made the take.
    ASSERT_EQ(server_->wait_takes(1), 1u);
    auto second = std::async(std::launch::async, [&] { return gate_->before_change("a.mov"); });
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // waits for the turn
    server_->answer(Taken::granted());
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Just one answer was queued, so a second take would have stayed blocked.
    EXPECT_EQ(server_->takes.size(), 1u);
    EXPECT_EQ(locks_->held(), (std::map<std::string, bool>{{"fa", true}}));
}

TEST_F(LocksTest, UnansweredTakeLetsTheChangeThroughUnconfirmed) {
    auto change = std::async(std::launch::async, [&] { return gate_->before_change("a.mov"); });
    ASSERT_EQ(server_->wait_takes(1), 1u);
    // The limit must be armed before the clock moves, or the advance would not count towards it.
    // 1999 ms leaves the change waiting and 1 ms more reaches 2 s.
    ASSERT_TRUE(clock_->wait_armed(1, 10s));
    clock_->advance(1999ms);
    EXPECT_EQ(change.wait_for(50ms), std::future_status::timeout);
    clock_->advance(1ms);
    EXPECT_TRUE(change.get());
    EXPECT_EQ(locks_->held(), (std::map<std::string, bool>{{"fa", false}}));
    // The renewal asks again and confirms it.
    server_->auto_grant = true;
    now_.advance(45s);
    locks_->tick({});
    EXPECT_EQ(locks_->held(), (std::map<std::string, bool>{{"fa", true}}));
}

TEST_F(LocksTest, AnotherHolderRefusesAndWakesTheLoop) {
    // The answer is queued first, so the take returns at once and needs no second thread.
    server_->answer(Taken::held(other("fa", 10)));
    const auto r = gate_->before_change("a.mov");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().by, "ana");
    EXPECT_EQ(locks_->version(), 1u);
    EXPECT_TRUE(locks_->wake().wait_for(std::stop_token{}, 0ms));
    // Known now: refused from the table without asking.
    EXPECT_FALSE(gate_->before_change("a.mov"));
    EXPECT_EQ(server_->takes.size(), 1u);
}

TEST_F(LocksTest, IdleLocksGoBackInOneCall) {
    server_->auto_grant = true;
    for (const auto* p : {"a.mov", "b.mov"})
        ASSERT_TRUE(gate_->before_change(p));
    now_.advance(6min);
    ASSERT_TRUE(gate_->before_change("a.mov"));  // a used 10 minutes before the renewal
    // b.mov is now 16 minutes idle and a.mov 10, so b's lock is released and a's is renewed.
    now_.advance(10min);
    server_->takes.clear();
    locks_->tick({});
    EXPECT_EQ(server_->releases, (std::vector<std::vector<std::string>>{{"fb"}}));
    EXPECT_EQ(server_->takes, (std::vector<std::string>{"fa"}));
    // A busy file keeps its lock however old.
    now_.advance(20min);
    locks_->tick({"fa"});
    EXPECT_EQ(server_->releases.size(), 1u);
    locks_->release_all();
    EXPECT_EQ(server_->releases.back(), (std::vector<std::string>{"fa"}));
    locks_->release_all();  // nothing held: no call
    EXPECT_EQ(server_->releases.size(), 2u);
}

TEST_F(LocksTest, ListingsReplaceOtherUsersLocks) {
    // At unix time 1000, f3 has lapsed at 999 and mine is the user's own lock, so neither is
    // listed among the others.
    server_->listing = std::vector{other("f2", 5), other("f1", 5), other("f0", 9, 2000),
                                   other("f3", 1, 999), other("mine", 1, 0, true)};
    locks_->poll();
    EXPECT_EQ(locks_->version(), 1u);
    const auto others = locks_->others();
    std::vector<std::string> ids;
    for (const auto& l : others)
        ids.push_back(l.entry_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f2", "f0"}));  // since, then entry_id
    locks_->poll();
    EXPECT_EQ(locks_->version(), 1u);  // the same list changes nothing
    unix_ = 2000;                      // f0 lapses: left out before the next listing removes it
    // f0 expires at 2000 and is gone at exactly 2000, so the expiry second itself no longer counts
    // as locked.
    EXPECT_EQ(locks_->others().size(), 2u);
    server_->listing = std::vector{other("mine", 1, 0, true), other("old", 1, 5)};
    locks_->poll();
    EXPECT_TRUE(locks_->others().empty());
    EXPECT_EQ(locks_->version(), 2u);
    server_->listing.reset();  // no answer: kept as they are
    locks_->poll();
    EXPECT_EQ(locks_->version(), 2u);
}

}  // namespace
}  // namespace tundro::drivefs::testing
