// Lane limits and span sizes from the rate estimate, priority of foreground requests, and rate
// windows measured on an injected clock.
#include "drive/cache/lanes.h"

#include <gtest/gtest.h>

namespace tundro::cache {
namespace {

TEST(Lanes, DerivedFromTheRate) {
    const Config c;
    const Lanes lanes(c);
    struct Case {
        double rate;
        std::uint64_t span;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {25e6, 8'388'608, 4},
        {100e6, 30'000'000, 5},
        {400e6, 33'554'432, 15},
        {1e9, 33'554'432, 16},
    };
    for (const auto& x : cases) {
        EXPECT_EQ(lanes.span_size_at(x.rate), x.span) << x.rate;
        EXPECT_EQ(lanes.limit_at(x.rate), x.limit) << x.rate;
    }
}

TEST(Lanes, BoundsOfTheConfiguration) {
    Config c;
    c.min_lanes = 20;
    c.max_lanes = 4;
    EXPECT_EQ(Lanes(c).limit(), 20u);
    c.min_lanes = 0;
    c.max_lanes = 1;
    EXPECT_EQ(Lanes(c).limit(), 1u);
    c.max_lanes = 0;  // not a valid pair; still one lane rather than nonsense
    EXPECT_EQ(Lanes(c).limit(), 1u);
    c.min_span = 1000;
    EXPECT_EQ(Lanes(c).span_size_at(1.0), kBlock);
}

TEST(Lanes, ForegroundFirstAndOneLaneLeftFree) {
    Lanes lanes{Config{}};  // limit 4
    EXPECT_TRUE(lanes.try_take(false));
    EXPECT_TRUE(lanes.try_take(false));
    EXPECT_TRUE(lanes.try_take(false));
    EXPECT_FALSE(lanes.try_take(false));  // the last lane is not for read-ahead
    EXPECT_TRUE(lanes.try_take(true));
    EXPECT_FALSE(lanes.try_take(true));
    EXPECT_EQ(lanes.busy(), 4u);
}

TEST(Lanes, WithLimitOneReadAheadOnlyInAnEmptyPool) {
    Config c;
    c.min_lanes = 1;
    c.max_lanes = 1;
    Lanes lanes(c);
    {
        const Lane held = lanes.take_foreground({});
        ASSERT_TRUE(held);
        EXPECT_FALSE(lanes.try_take(false));
    }
    EXPECT_TRUE(lanes.try_take(false));
}

TEST(Lanes, RateWindows) {
    auto t = Lanes::Clock::time_point{} + std::chrono::hours(1);
    Lanes lanes(Config{}, [&] { return t; });
    ASSERT_TRUE(lanes.try_take(true));  // starts a window
    t += std::chrono::milliseconds(400);
    lanes.delivered(20'000'000);
    EXPECT_EQ(lanes.measured_rate(), std::nullopt);  // less than 0.5 s in
    t += std::chrono::milliseconds(600);
    lanes.delivered(30'000'000);  // 50 MB in 1 s
    ASSERT_TRUE(lanes.measured_rate());
    EXPECT_DOUBLE_EQ(*lanes.measured_rate(), 35'000'000.0);
    EXPECT_EQ(lanes.last_limit(), lanes.limit_at(35e6));
}

// Every ranged read is capped at the same rate, so the measured rate grows only with the lanes in
// use. The limit climbs to max_lanes only when one capped read moves a largest span within
// target_fetch (33,554,432 / 1.2 s, about 28 MB/s); below that it settles where the aggregate no
// longer earns the next lane. Read-ahead alone holds one lane fewer than the limit.
TEST(Lanes, GrowthWithEachReadCapped) {
    struct Case {
        double cap;  // bytes per second of one ranged read
        bool foreground;
        std::uint64_t limit, held;
    };
    const Case cases[] = {
        {40e6, true, 16, 16},
        {40e6, false, 16, 15},
        {25e6, true, 5, 5},
        {25e6, false, 5, 4},
    };
    for (const auto& x : cases) {
        auto t = Lanes::Clock::time_point{} + std::chrono::hours(1);
        Lanes lanes(Config{}, [&] { return t; });
        // Lanes taken are never given back: one long cold read keeps them busy.
        std::uint64_t held = 0;
        for (int step = 0; step < 600; ++step) {  // 60 s in 100 ms steps
            while (lanes.try_take(x.foreground))
                ++held;
            t += std::chrono::milliseconds(100);
            lanes.delivered(static_cast<std::uint64_t>(x.cap * 0.1) * held);
        }
        EXPECT_EQ(lanes.limit(), x.limit) << x.cap << " foreground " << x.foreground;
        EXPECT_EQ(held, x.held) << x.cap << " foreground " << x.foreground;
    }
}

}  // namespace
}  // namespace tundro::cache
