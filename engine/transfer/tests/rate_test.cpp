/*
 * Checks the transfer rate taken over a sliding window of cumulative counts, and the time left
 * computed from such a rate. Each rate case feeds its samples in time order to a fresh Rate and
 * compares the last answer, because earlier samples decide what the window still holds.
 */
#include "engine/transfer/rate.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tundro::transfer {
namespace {

using std::chrono::milliseconds;

TEST(Rate, SlidingWindow) {
    struct Sample {
        // Milliseconds after a common start instant, so no case depends on the real clock.
        int at_ms;
        std::uint64_t total;  // cumulative count
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        std::uint64_t want;  // the last sample's answer
    };
    // In the last case both earlier samples are over 5 s old at 6500 ms, yet the newer one stays
    // so that a pair remains: (6400 - 900) / 5.5 s = 1000. Keeping the sample at 0 as well would
    // give 984.
    const std::vector<Case> cases = {
        {"first sample", {{0, 500}}, 0},
        {"span under 0.2 s", {{0, 0}, {100, 1000}}, 0},
        {"a quarter second", {{0, 0}, {250, 1000}}, 4000},
        {"one second", {{0, 0}, {1000, 1000000}}, 1000000},
        {"two old samples survive", {{0, 0}, {10000, 1000}}, 100},
        {"count went backwards", {{0, 5000}, {1000, 10}}, 0},
        {"truncated toward zero", {{0, 0}, {3000, 1000}}, 333},
        // Samples more than 5 s old go; exactly 5 s stays: (7000 - 2000) / 5 s.
        {"window of five seconds",
         {{0, 0}, {1000, 1000}, {2000, 2000}, {4000, 4000}, {7000, 7000}},
         1000},
        {"old pair kept", {{0, 0}, {1000, 900}, {6500, 6400}}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rate rate;
        const Instant t0{};
        // No case wants 99, so an answer that was never assigned would show.
        std::uint64_t got = 99;
        for (const auto& s : c.samples)
            got = rate.sample(t0 + milliseconds(s.at_ms), s.total);
        EXPECT_EQ(got, c.want);
    }
}

TEST(Rate, ResetForgetsEarlierSamples) {
    Rate rate;
    const Instant t0{};
    rate.sample(t0, 0);
    EXPECT_EQ(rate.sample(t0 + milliseconds(1000), 1000), 1000u);
    rate.reset();
    // The count jumped by 4000, but after a reset this is a first sample and has nothing to be
    // measured against. The next one gives (6000 - 5000) / 1 s.
    EXPECT_EQ(rate.sample(t0 + milliseconds(2000), 5000), 0u);
    EXPECT_EQ(rate.sample(t0 + milliseconds(3000), 6000), 1000u);
}

TEST(EtaSeconds, RoundsUp) {
    struct Case {
        std::uint64_t done, total, rate;
        std::optional<std::uint64_t> want;
    };
    // 1000 left at 300 per second is 3.33 s and becomes 4, while 900 left is exactly 3 and stays
    // 3. Nothing left, a count past the total or a rate of zero gives no value, and the largest
    // count must come through exactly.
    const std::vector<Case> cases = {
        {0, 1000, 300, 4},
        {100, 1000, 300, 3},
        {0, 1, 1000000, 1},
        {1000, 1000, 300, std::nullopt},
        {2000, 1000, 300, std::nullopt},
        {0, 1000, 0, std::nullopt},
        {0, 18446744073709551615u, 1, 18446744073709551615u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eta_seconds(c.done, c.total, c.rate), c.want)
            << c.done << "/" << c.total << " at " << c.rate;
    }
}

}  // namespace
}  // namespace tundro::transfer
