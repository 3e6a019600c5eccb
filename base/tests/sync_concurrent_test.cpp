#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Long enough that only a stop (never the time-out) can end a wait in these tests.
constexpr auto forever = 1h;
// Generous bound for waits that must succeed; a failing test ends instead of hanging.
constexpr auto patience = 30s;

TEST(SleepFor, FullTimeGivesTrue) {
    EXPECT_TRUE(sleep_for(std::stop_token{}, 1ms));
}

TEST(SleepFor, AlreadyStoppedGivesFalseAtOnce) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(sleep_for(stop.get_token(), forever));
}

TEST(SleepFor, StopWakesSleeper) {
    std::stop_source stop;
    std::thread sleeper([&] { EXPECT_FALSE(sleep_for(stop.get_token(), forever)); });
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
    sleeper.join();
}

TEST(SleepFor, HugeDurationDoesNotOverflow) {
    std::stop_source stop;
    std::jthread sleeper(
        [&] { EXPECT_FALSE(sleep_for(stop.get_token(), std::chrono::hours::max())); });
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
}

TEST(Watch, VersionCountsPublishes) {
    Watch<int> w(7);
    EXPECT_EQ(w.version(), 0u);
    EXPECT_EQ(w.read(), 7);
    w.publish(8);
    w.update([](int& v) { v += 2; });
    const auto snap = w.snapshot();
    EXPECT_EQ(snap.value, 10);
    EXPECT_EQ(snap.version, 2u);
}

TEST(Watch, WaitChangedReturnsAtOnceForAnOldVersion) {
    Watch<int> w;
    w.publish(1);
    const auto snap = w.wait_changed(std::stop_token{}, 0);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->value, 1);
    EXPECT_EQ(snap->version, 1u);
}

TEST(Watch, StopAndTimeoutEndWaits) {
    Watch<int> w;
    EXPECT_FALSE(w.wait_changed_for(std::stop_token{}, 0, 1ms));

    std::stop_source stop;
    std::thread waiter([&] {
        EXPECT_FALSE(w.wait_changed(stop.get_token(), 0));
        EXPECT_FALSE(w.wait_until(stop.get_token(), [](int v) { return v > 100; }));
    });
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
    waiter.join();
}

TEST(Watch, WaiterSeesEveryChangeInOrderAndTheLastValue) {
    constexpr int last = 20000;
    Watch<int> w(0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            std::uint64_t seen = 0;
            int previous = 0;
            while (previous != last) {
                const auto snap = w.wait_changed_for(std::stop_token{}, seen, patience);
                ASSERT_TRUE(snap) << "missed a change after " << previous;
                // Values may be skipped (latest value wins) but never go back.
                EXPECT_GT(snap->value, previous);
                EXPECT_GT(snap->version, seen);
                previous = snap->value;
                seen = snap->version;
            }
        });
    }
    for (int v = 1; v <= last; ++v)
        w.publish(v);
    for (auto& t : waiters)
        t.join();
}

TEST(Watch, WaitUntilSeesPredicateBecomeTrue) {
    Watch<int> w(0);
    std::thread producer([&] {
        for (int v = 1; v <= 1000; ++v)
            w.update([](int& x) { ++x; });
    });
    const auto v = w.wait_until(std::stop_token{}, [](int x) { return x >= 1000; });
    producer.join();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 1000);
}

TEST(Notify, NotifyBeforeWaitIsKept) {
    Notify n;
    n.notify();
    EXPECT_TRUE(n.wait(std::stop_token{}));
}

TEST(Notify, NotifiesBeforeAWaitWakeItOnce) {
    Notify n;
    n.notify();
    n.notify();
    EXPECT_TRUE(n.wait_for(std::stop_token{}, patience));
    EXPECT_FALSE(n.wait_for(std::stop_token{}, 1ms));
}

TEST(Notify, StopWakesWaiter) {
    Notify n;
    std::stop_source stop;
    std::thread waiter([&] { EXPECT_FALSE(n.wait(stop.get_token())); });
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
    waiter.join();
}

TEST(Notify, PingPongLosesNoWakeUp) {
    constexpr int rounds = 5000;
    Notify ping;
    Notify pong;
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            ASSERT_TRUE(ping.wait_for(std::stop_token{}, patience)) << "round " << i;
            pong.notify();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        ping.notify();
        ASSERT_TRUE(pong.wait_for(std::stop_token{}, patience)) << "round " << i;
    }
    other.join();
}

TEST(Oneshot, SetOnceThenTake) {
    Oneshot<std::unique_ptr<int>> o;
    EXPECT_FALSE(o.ready());
    EXPECT_FALSE(o.try_take());
    EXPECT_TRUE(o.set(std::make_unique<int>(5)));
    EXPECT_FALSE(o.set(std::make_unique<int>(6)));
    EXPECT_TRUE(o.ready());
    const auto v = o.wait(std::stop_token{});
    ASSERT_TRUE(v);
    EXPECT_EQ(**v, 5);
    // Handed out once.
    EXPECT_FALSE(o.wait(std::stop_token{}));
}

TEST(Oneshot, CloseEndsWaitWithoutValue) {
    Oneshot<int> o;
    std::thread closer([&] { o.close(); });
    EXPECT_FALSE(o.wait(std::stop_token{}));
    closer.join();
    EXPECT_FALSE(o.set(1));
}

TEST(Oneshot, CloseAfterSetKeepsValue) {
    Oneshot<int> o;
    o.set(3);
    o.close();
    EXPECT_EQ(o.wait(std::stop_token{}), 3);
}

TEST(Oneshot, StopAndTimeoutEndWaits) {
    Oneshot<int> o;
    EXPECT_FALSE(o.wait_for(std::stop_token{}, 1ms));
    std::stop_source stop;
    std::thread waiter([&] { EXPECT_FALSE(o.wait(stop.get_token())); });
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
    waiter.join();
    // The oneshot still works after a stopped wait.
    o.set(9);
    EXPECT_EQ(o.wait(std::stop_token{}), 9);
}

TEST(Oneshot, ReplyFromAnotherThread) {
    Oneshot<std::string> o;
    std::thread producer([&] { o.set("done"); });
    EXPECT_EQ(o.wait_for(std::stop_token{}, patience), "done");
    producer.join();
}

TEST(Queue, FifoTryPopAndSize) {
    Queue<int> q;
    EXPECT_FALSE(q.try_pop());
    for (int i = 0; i < 5; ++i)
        q.push(i);
    EXPECT_EQ(q.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(q.try_pop(), i);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_FALSE(q.pop_for(std::stop_token{}, 1ms));
}

TEST(Queue, CloseRefusesPushesAndDrains) {
    Queue<std::unique_ptr<int>> q;
    q.push(std::make_unique<int>(1));
    q.push(std::make_unique<int>(2));
    q.close();
    EXPECT_TRUE(q.closed());
    EXPECT_FALSE(q.push(std::make_unique<int>(3)));
    EXPECT_EQ(*q.pop(std::stop_token{}).value(), 1);
    EXPECT_EQ(*q.pop(std::stop_token{}).value(), 2);
    EXPECT_FALSE(q.pop(std::stop_token{}));
}

TEST(Queue, CloseWakesWaitingConsumers) {
    Queue<int> q;
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; ++i) {
        consumers.emplace_back([&] { EXPECT_FALSE(q.pop(std::stop_token{})); });
    }
    std::this_thread::sleep_for(5ms);
    q.close();
    for (auto& t : consumers)
        t.join();
}

TEST(Queue, StopWakesConsumer) {
    Queue<int> q;
    std::stop_source stop;
    std::thread consumer([&] { EXPECT_FALSE(q.pop(stop.get_token())); });
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
    consumer.join();
}

TEST(Queue, ManyProducersAndConsumersDeliverEachItemOnce) {
    constexpr int producers = 4;
    constexpr int consumers = 4;
    constexpr int per_producer = 20000;
    Queue<int> q;
    std::vector<std::vector<int>> got(consumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&, c] {
            while (auto v = q.pop(std::stop_token{}))
                got[c].push_back(*v);
        });
    }
    std::vector<std::thread> pushers;
    for (int p = 0; p < producers; ++p) {
        pushers.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i)
                q.push(p * per_producer + i);
        });
    }
    for (auto& t : pushers)
        t.join();
    q.close();
    for (auto& t : threads)
        t.join();

    std::vector<int> all;
    for (const auto& g : got) {
        // One producer's items reach one consumer in the order they were pushed.
        std::vector<int> last(producers, -1);
        for (const int v : g) {
            EXPECT_GT(v, last[v / per_producer]);
            last[v / per_producer] = v;
        }
        all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected(producers * per_producer);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
}

TEST(StopMutex, HoldersNeverOverlap) {
    StopMutex m;
    int inside = 0;
    int total = 0;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const std::scoped_lock lock(m);
                EXPECT_EQ(++inside, 1);
                ++total;
                --inside;
            }
        });
    }
    threads.clear();
    EXPECT_EQ(total, 8000);
}

TEST(StopMutex, StopEndsTheWaitWithoutTheLock) {
    StopMutex m;
    m.lock();
    std::stop_source stop;
    std::thread waiter([&] { EXPECT_FALSE(m.lock(stop.get_token())); });
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
    waiter.join();
    EXPECT_FALSE(m.try_lock());
    m.unlock();
    EXPECT_TRUE(m.lock(stop.get_token())) << "a free lock is taken even after a stop";
    m.unlock();
}

TEST(StopMutex, UnlockHandsTheLockToAWaiter) {
    StopMutex m;
    m.lock();
    std::atomic<bool> got = false;
    std::thread waiter([&] {
        EXPECT_TRUE(m.lock(std::stop_token{}));
        got = true;
        m.unlock();
    });
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(got);
    m.unlock();
    waiter.join();
    EXPECT_TRUE(got);
}

}  // namespace
}  // namespace base
