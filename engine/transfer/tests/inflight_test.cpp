/*
 * Drives the limiter with hand-made instants, so windows and holds of many seconds pass without
 * waiting. A table of scenarios covers the adaptation: run() plays the steps in order against one
 * fresh limiter and compares its state after each. Held slots, time and the byte count carry over
 * from step to step, so a step's expectation depends on those before it. Two separate tests cover
 * slots that give themselves back and waits ended by a stop.
 */
#include "engine/transfer/inflight.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tundro::transfer {
namespace {

using std::chrono::milliseconds;
constexpr std::uint64_t MB = 1000000;
// Needed beside MB because the limiter's per-slot threshold is 2 * 1048576 bytes per second.
constexpr std::uint64_t MiB = 1048576;

// One step of a scenario, then what the limiter must show after it.
enum class Op { take, give, set, cap, hint, sample, overloaded };
struct Step {
    Op op;
    std::uint64_t n = 0;  // slots, a limit, or for sample the rate since the last sample
    int at_ms = 0;        // sample, overloaded
    // The expected limit, compared after every step; the default 0 cannot match, as the limiter's
    // limit is at least 1.
    std::uint64_t limit = 0;
    std::optional<std::uint64_t> debt = std::nullopt;
    std::optional<std::uint64_t> free = std::nullopt;
};
struct Scenario {
    const char* name;
    std::uint64_t initial, ceiling;
    std::vector<Step> steps;
};

Step take(std::uint64_t n, std::uint64_t limit) {
    return {Op::take, n, 0, limit};
}
Step sample(int at_ms, std::uint64_t rate, std::uint64_t limit) {
    return {Op::sample, rate, at_ms, limit};
}

void run(const Scenario& s) {
    SCOPED_TRACE(s.name);
    InFlight f(s.initial, s.ceiling);
    const Instant t0{};
    std::uint64_t bytes = 0;
    std::optional<int> last_ms;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const auto& st = s.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        switch (st.op) {
            case Op::take:
                // try_acquire() fails instead of blocking when no slot is free; the assertion then
                // ends run() for this scenario, and the next one still starts.
                for (std::uint64_t k = 0; k < st.n; ++k)
                    ASSERT_TRUE(f.try_acquire());
                break;
            case Op::give:
                // A scenario must give back no more than it took, or the free count would grow
                // past the limit.
                for (std::uint64_t k = 0; k < st.n; ++k)
                    f.release();
                break;
            case Op::set:
                f.set(st.n);
                break;
            case Op::cap:
                f.cap(st.n);
                break;
            case Op::hint:
                f.hint(st.n);
                break;
            case Op::sample:
                // Turns the rate into a cumulative count: 1000000 at 6000 ms after a sample at
                // 2000 ms adds 4000000 bytes. Sample times must not decrease, or the cast to
                // unsigned wraps.
                if (last_ms) bytes += st.n * static_cast<std::uint64_t>(st.at_ms - *last_ms) / 1000;
                last_ms = st.at_ms;
                f.sample(t0 + milliseconds(st.at_ms), bytes);
                break;
            case Op::overloaded:
                f.overloaded(t0 + milliseconds(st.at_ms));
                break;
        }
        EXPECT_EQ(f.limit(), st.limit);
        if (st.debt) {
            EXPECT_EQ(f.debt(), *st.debt);
        }
        if (st.free) {
            EXPECT_EQ(f.available(), *st.free);
        }
    }
}

// Windows last 2 s to settle and 4 s to judge, so samples at 0, 2000 and 6000 ms open, settle and
// judge: with 16 slots busy at 1000000 bytes/s, the last one doubles the limit to 32.
TEST(InFlight, Scenarios) {
    // In the revert scenario the probe stores 1000000 bytes/s at 6000 ms and the sample at 12000
    // measures 1050000, under the needed 1100000, so the limit falls back to 16 and raises are
    // held until 72000. The sample at 70000 is therefore still refused, and the one at 74000
    // doubles again. In the per-slot scenario, two slots at 4 MiB/s meet the threshold exactly and
    // stay at 2, while one byte per second less raises the limit to 4.
    const std::vector<Scenario> scenarios = {
        {"lowering with slots held leaves a debt",
         16,
         64,
         {take(14, 16),
          {Op::set, 4, 0, 4, 10, 0},
          {Op::give, 10, 0, 4, 0, 0},
          {Op::give, 1, 0, 4, 0, 1}}},
        {"raising pays the debt first",
         16,
         64,
         {take(16, 16),
          {Op::set, 10, 0, 10, 6, 0},
          {Op::set, 14, 0, 14, 2, 0},
          {Op::set, 20, 0, 20, 0, 4}}},
        {"zero counts as one", 4, 64, {{Op::set, 0, 0, 1, 0, 1}}},
        {"doubling waits for every slot to be busy",
         16,
         64,
         {sample(0, 0, 16),
          sample(2000, MB, 16),  // the first window only settles
          sample(6000, MB, 16),  // judged, but slots are free
          take(16, 16),
          {Op::sample, MB, 6250, 32, 0, 16},  // saturated inside the window: raise
          sample(8250, MB, 32),               // settling after the change
          sample(12250, 2 * MB, 32),          // +100 %: kept, slots free
          take(16, 32),
          sample(12500, 2 * MB, 64)}},
        {"a doubling under 10 % better reverts and holds 60 s",
         16,
         64,
         {take(16, 16),
          sample(0, 0, 16),
          sample(2000, MB, 16),
          sample(6000, MB, 32),
          sample(8000, MB, 32),
          {Op::sample, MB * 105 / 100, 12000, 16, 0, 0},
          sample(14000, MB, 16),
          sample(18000, MB, 16),
          sample(70000, MB, 16),
          sample(74000, MB, 32)}},
        {"a window is whole only at 4 s",
         16,
         64,
         {take(16, 16), sample(0, 0, 16), sample(2000, MB, 16), sample(5900, MB, 16),
          sample(6000, MB, 32)}},
        {"fast enough per slot never raises",
         2,
         64,
         {take(2, 2), sample(0, 0, 2), sample(2000, MB, 2), sample(6000, 4 * MiB, 2),
          sample(10000, 4 * MiB - 1, 4)}},
        {"an increase stops at the ceiling",
         40,
         64,
         {take(40, 40), sample(0, 0, 40), sample(2000, MB, 40), sample(6000, MB, 64), take(24, 64),
          sample(8000, 2 * MB, 64), sample(12000, 4 * MB, 64)}},
        {"overloaded during a probe cuts from the smaller limit",
         8,
         64,
         {{Op::set, 16, 0, 16},
          take(16, 16),
          sample(0, 0, 16),
          sample(2000, MB, 16),
          sample(6000, MB, 32),
          {Op::overloaded, 0, 6100, 12, 4, 0}}},
        {"overloaded never goes below the floor but holds 30 s",
         16,
         64,
         {take(16, 16),
          {Op::overloaded, 0, 0, 16},
          sample(0, 0, 16),
          sample(2000, MB, 16),
          sample(6000, MB, 16),
          sample(26000, MB, 16),
          sample(34000, MB, 32)}},
        {"overloaded cuts by a quarter, rounding up",
         2,
         64,
         {{Op::set, 15, 0, 15},
          {Op::overloaded, 0, 0, 12, 0, 12},
          {Op::overloaded, 0, 10, 9},
          {Op::overloaded, 0, 20, 7}}},
        {"cap below the limit lowers it",
         16,
         64,
         {take(16, 16), {Op::cap, 4, 0, 4, 12, 0}, {Op::cap, 0, 0, 1, 15, 0}}},
        {"cap above the limit only bounds increases",
         16,
         64,
         {{Op::cap, 20, 0, 16},
          take(16, 16),
          sample(0, 0, 16),
          sample(2000, MB, 16),
          sample(6000, MB, 20)}},
        {"cap ends a probe",
         16,
         64,
         {take(16, 16),
          sample(0, 0, 16),
          sample(2000, MB, 16),
          sample(6000, MB, 32),
          {Op::cap, 48, 0, 32},
          sample(8000, MB, 32),
          take(16, 32),
          sample(12000, MB, 48)}},  // no revert: the probe was dropped
        {"hint fixes the limit",
         16,
         64,
         {{Op::hint, 5, 0, 5, 0, 5},
          take(5, 5),
          sample(0, 0, 5),
          sample(2000, MB, 5),
          sample(6000, MB, 5),
          sample(10000, MB, 5),
          {Op::overloaded, 0, 10000, 5},
          {Op::hint, 0, 0, 1, 4, 0}}},
    };
    for (const auto& s : scenarios)
        run(s);
}

TEST(InFlight, SlotsGiveThemselvesBack) {
    InFlight f(2, 2);
    {
        auto a = f.slot({});
        ASSERT_TRUE(a);
        auto b = f.slot({});
        ASSERT_TRUE(b);
        EXPECT_EQ(f.available(), 0u);
        EXPECT_TRUE(f.saturated());
        // The slot changes owner without passing through the pool, so the free count stays at 0.
        auto moved = std::move(*a);
        a.reset();  // the moved-from slot holds nothing
        EXPECT_EQ(f.available(), 0u);
        *b = std::move(moved);  // b's own slot goes back
        EXPECT_EQ(f.available(), 1u);
    }
    // Only b still owned a slot when the scope ended; a second give-back by an emptied one would
    // show as 3.
    EXPECT_EQ(f.available(), 2u);
    EXPECT_FALSE(f.saturated());
}

TEST(InFlight, AcquireGivesUpWhenStopped) {
    InFlight f(1, 1);
    ASSERT_TRUE(f.try_acquire());
    EXPECT_FALSE(f.try_acquire());
    std::stop_source stop;
    stop.request_stop();
    // No slot is free and the stop is already requested, so the wait ends at once.
    EXPECT_FALSE(f.acquire(stop.get_token()));
    EXPECT_FALSE(f.slot(stop.get_token()));
    f.release();
    // A single free slot shows that the failed attempts took nothing.
    EXPECT_EQ(f.available(), 1u);
}

}  // namespace
}  // namespace tundro::transfer
