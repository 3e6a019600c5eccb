// The helper's counters of reads, fetches, read-ahead and link health, updated without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace tundro::cache {

struct Stats {
    using Counter = std::atomic<std::uint64_t>;

    Counter http_requests{0};
    Counter spans{0};
    Counter joins{0};
    Counter splits{0};
    Counter http_bytes{0};
    Counter http_retries{0};
    Counter grant_refreshes{0};
    Counter reads{0};
    Counter read_bytes{0};
    Counter read_hits{0};
    Counter read_waits{0};
    Counter read_wait_us{0};
    Counter eio{0};
    Counter blocks_foreground{0};
    Counter blocks_ahead{0};
    Counter ahead_cancelled{0};
    Counter ahead_idle_cut{0};
    Counter ahead_used{0};
    Counter ahead_shed{0};
    Counter hedges{0};
    Counter seeks{0};
    Counter opens{0};
    Counter swallowed{0};
    Counter lanes{0};  // gauge: the current lane limit
    Counter fast_fails{0};
    Counter health{0};  // gauge: 0 online, 1 offline, 2 signed_out

    // Every value as one JSON object, keys sorted (each value read on its own).
    [[nodiscard]] nlohmann::json json() const;
};

// Relaxed increments: no order between counters is promised.
inline void bump(Stats::Counter& c, std::uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace tundro::cache
