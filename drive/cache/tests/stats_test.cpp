/*
 * Pins the JSON text of the cache statistics: one test sets two values and compares the whole
 * dump, so untouched counters must still appear, as 0.
 */
#include "drive/cache/stats.h"

#include <gtest/gtest.h>

namespace tundro::cache {
namespace {

TEST(Stats, RendersEveryCounterSorted) {
    Stats s;
    bump(s.http_bytes, 3);
    s.health.store(2);
    // An exact text match: a counter added to or renamed in the output fails here until this
    // string has it at its alphabetical place.
    EXPECT_EQ(s.json().dump(),
              R"({"ahead_cancelled":0,"ahead_idle_cut":0,"ahead_shed":0,"ahead_used":0,)"
              R"("blocks_ahead":0,"blocks_foreground":0,"eio":0,"fast_fails":0,)"
              R"("grant_refreshes":0,"health":2,"hedges":0,"http_bytes":3,"http_requests":0,)"
              R"("http_retries":0,"joins":0,"lanes":0,"opens":0,"read_bytes":0,"read_hits":0,)"
              R"("read_wait_us":0,"read_waits":0,"reads":0,"seeks":0,"spans":0,"splits":0,)"
              R"("swallowed":0})");
}

}  // namespace
}  // namespace tundro::cache
