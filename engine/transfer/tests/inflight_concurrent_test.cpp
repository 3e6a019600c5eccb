#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "engine/transfer/inflight.h"

namespace tundro::transfer {
namespace {

// Many requests take and give back slots while the limit is lowered, raised, capped, sampled
// and cut. No more slots may ever be out than the highest limit set, and once everyone has
// given back, every slot of the final limit is free and nothing is owed.
TEST(InFlightConcurrent, SlotsStayCountedWhileTheLimitMoves) {
    constexpr std::uint64_t highest = 24;
    InFlight f(8, highest);
    std::atomic<std::uint64_t> out{0};
    std::atomic<std::uint64_t> most_out{0};
    std::atomic<std::uint64_t> taken{0};
    std::stop_source stop;

    std::vector<std::jthread> workers;
    for (int w = 0; w < 12; ++w) {
        workers.emplace_back([&, w] {
            std::minstd_rand rng(static_cast<unsigned>(w));
            while (!stop.stop_requested()) {
                std::optional<Slot> slot;
                if (w % 3 == 0) {
                    if (!f.try_acquire()) continue;
                    slot.reset();
                } else {
                    slot = f.slot(stop.get_token());
                    if (!slot) break;
                }
                const auto now = out.fetch_add(1) + 1;
                auto seen = most_out.load();
                while (now > seen && !most_out.compare_exchange_weak(seen, now)) {
                }
                taken.fetch_add(1);
                if (rng() % 4 == 0) std::this_thread::yield();
                out.fetch_sub(1);
                if (w % 3 == 0) f.release();
            }
        });
    }
    std::jthread mover([&] {
        std::minstd_rand rng(7);
        const Instant t0{};
        for (int i = 0; i < 3000; ++i) {
            const auto at = t0 + std::chrono::milliseconds(250 * i);
            switch (rng() % 5) {
                case 0:
                    f.set(1 + rng() % highest);
                    break;
                case 1:
                    f.cap(highest);
                    break;
                case 2:
                    f.overloaded(at);
                    break;
                default:
                    f.sample(at, static_cast<std::uint64_t>(i) * 100000);
                    break;
            }
            (void)f.saturated();
        }
    });
    mover.join();
    while (taken.load() < 20000)
        std::this_thread::yield();
    stop.request_stop();
    workers.clear();

    EXPECT_LE(most_out.load(), highest);
    EXPECT_EQ(f.debt(), 0u);
    EXPECT_EQ(f.available(), f.limit());
    f.set(3);
    EXPECT_EQ(f.available(), 3u);
}

// A request waiting for a slot wakes when the limit is raised, and when its job stops.
TEST(InFlightConcurrent, WaitersWakeOnRaiseAndStop) {
    InFlight f(1, 4);
    ASSERT_TRUE(f.try_acquire());
    std::atomic<int> got{0};
    std::stop_source stop;
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (f.acquire(stop.get_token())) got.fetch_add(1);
        });
    }
    f.set(3);  // two more slots: two waiters get one each
    while (got.load() < 2)
        std::this_thread::yield();
    stop.request_stop();
    waiters.clear();
    EXPECT_EQ(got.load(), 2);
    EXPECT_EQ(f.available(), 0u);
}

}  // namespace
}  // namespace tundro::transfer
