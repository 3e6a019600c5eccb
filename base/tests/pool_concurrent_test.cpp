#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/pool.h"

namespace base {
namespace {

using namespace std::chrono_literals;
constexpr auto patience = 30s;

TEST(Pool, RunsEveryPostedJob) {
    std::atomic<int> ran{0};
    {
        Pool pool(4);
        EXPECT_EQ(pool.size(), 4u);
        for (int i = 0; i < 1000; ++i) {
            EXPECT_TRUE(pool.post([&] { ran.fetch_add(1, std::memory_order_relaxed); }));
        }
    }
    EXPECT_EQ(ran.load(), 1000);
}

TEST(Pool, ZeroThreadsStillRunsJobs) {
    Pool pool(0);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.submit([] { return 2; })->wait_for(std::stop_token{}, patience), 2);
}

TEST(Pool, JobsRunOnAllThreadsAtOnce) {
    // Each job waits until all of them have started: this finishes only when the pool really
    // runs `threads` jobs side by side.
    constexpr int threads = 4;
    Pool pool(threads);
    Watch<int> started(0);
    std::vector<std::shared_ptr<Oneshot<bool>>> replies;
    for (int i = 0; i < threads; ++i) {
        replies.push_back(pool.submit([&] {
            started.update([](int& n) { ++n; });
            return started.wait_until(pool.stop_token(), [](int n) { return n == threads; })
                .has_value();
        }));
    }
    for (auto& r : replies)
        EXPECT_EQ(r->wait_for(std::stop_token{}, patience), true);
}

TEST(Pool, SubmitGivesResults) {
    Pool pool(2);
    auto text = pool.submit([] { return std::string("hashed"); });
    auto nothing = pool.submit([] {});
    auto moved = pool.submit([p = std::make_unique<int>(4)] { return *p * 2; });
    EXPECT_EQ(text->wait_for(std::stop_token{}, patience), "hashed");
    EXPECT_TRUE(nothing->wait_for(std::stop_token{}, patience).has_value());
    EXPECT_EQ(moved->wait_for(std::stop_token{}, patience), 8);
}

TEST(Pool, ThrowingJobClosesItsReplyAndKeepsThePoolAlive) {
    Pool pool(1);
    auto failed = pool.submit([]() -> int { throw std::runtime_error("disk gone"); });
    EXPECT_FALSE(failed->wait_for(std::stop_token{}, patience));
    EXPECT_TRUE(failed->ready());
    pool.post([] { throw 42; });
    EXPECT_EQ(pool.submit([] { return 1; })->wait_for(std::stop_token{}, patience), 1);
}

TEST(Pool, DestructionStopsLongJobsAndDrainsTheQueue) {
    std::atomic<int> ran{0};
    std::shared_ptr<Oneshot<bool>> long_job;
    std::shared_ptr<Oneshot<int>> queued;
    Oneshot<bool> long_job_started;
    {
        Pool pool(1);
        long_job = pool.submit([&] {
            long_job_started.set(true);
            // Ends only through the pool's stop token.
            return sleep_for(pool.stop_token(), 1h);
        });
        for (int i = 0; i < 50; ++i)
            pool.post([&] { ++ran; });
        queued = pool.submit([] { return 5; });
        ASSERT_TRUE(long_job_started.wait_for(std::stop_token{}, patience));
    }
    EXPECT_EQ(long_job->try_take(), false);
    EXPECT_EQ(ran.load(), 50);
    EXPECT_EQ(queued->try_take(), 5);
}

}  // namespace
}  // namespace base
