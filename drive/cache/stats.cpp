/*
 * Turns the live counters into one JSON object for reporting, and doubles into unsigned 64-bit
 * counts without overflow.
 */
#include "drive/cache/stats.h"

#include <cmath>
#include <limits>

#include "drive/cache/config.h"

namespace tundro::cache {

nlohmann::json Stats::json() const {
    // Relaxed loads suit independent counters, but the object is no snapshot of one moment:
    // related counts may differ by updates made while it is filled.
    const auto v = [](const Counter& c) { return c.load(std::memory_order_relaxed); };
    nlohmann::json j = nlohmann::json::object();
    j["http_requests"] = v(http_requests);
    j["spans"] = v(spans);
    j["joins"] = v(joins);
    j["splits"] = v(splits);
    j["http_bytes"] = v(http_bytes);
    j["http_retries"] = v(http_retries);
    j["grant_refreshes"] = v(grant_refreshes);
    j["reads"] = v(reads);
    j["read_bytes"] = v(read_bytes);
    j["read_hits"] = v(read_hits);
    j["read_waits"] = v(read_waits);
    j["read_wait_us"] = v(read_wait_us);
    j["eio"] = v(eio);
    j["blocks_foreground"] = v(blocks_foreground);
    j["blocks_ahead"] = v(blocks_ahead);
    j["ahead_cancelled"] = v(ahead_cancelled);
    j["ahead_idle_cut"] = v(ahead_idle_cut);
    j["ahead_used"] = v(ahead_used);
    j["ahead_shed"] = v(ahead_shed);
    j["hedges"] = v(hedges);
    j["seeks"] = v(seeks);
    j["opens"] = v(opens);
    j["swallowed"] = v(swallowed);
    j["lanes"] = v(lanes);
    j["fast_fails"] = v(fast_fails);
    j["health"] = v(health);
    return j;
}

// Drops the fraction, so 2.9 gives 2, and clamps first because casting a double outside the target
// range is undefined.
std::uint64_t to_u64(double x) {
    if (!(x > 0.0)) return 0;  // negative or NaN
    // As a double this literal rounds up to 2^64, the first value that no longer fits, hence >=.
    if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

}  // namespace tundro::cache
