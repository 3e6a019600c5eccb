/*
 * Checks that a base::Guarded value stays consistent under contending threads, and that waiting on
 * a held guard lets another thread change the value.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/guarded.h"

namespace {

struct Counters {
    int a = 0;
    int b = 0;
};

// Both fields move together under one lock, so no reader ever sees them apart.
TEST(Guarded, FieldsChangeTogetherUnderContention) {
    base::Guarded<Counters> counters;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto g = counters.lock();
                ++g->a;
                ++g->b;
                EXPECT_EQ(g->a, g->b);
            }
        });
    }
    // Joins the threads, so all 4 * 2000 increments are done before the total is read.
    threads.clear();
    EXPECT_EQ(counters.with([](const Counters& c) { return c.a; }), 8000);
}

TEST(Guarded, WaitReleasesTheLockAndStopsWhenAsked) {
    base::Guarded<int> value(0);
    std::condition_variable_any cv;
    std::jthread setter([&] {
        value.with([](int& v) { v = 7; });
        cv.notify_all();
    });
    // The setter may run first; then the predicate already holds and its missed notify does no
    // harm.
    auto g = value.lock();
    EXPECT_TRUE(g.wait(cv, std::stop_token{}, [](int v) { return v == 7; }));
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(g.wait(cv, stopped.get_token(), [](int v) { return v == 8; }));
}

}  // namespace
