// The byte rate of a job over a sliding window of about 5 s, and the remaining time it gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace tundro::transfer {

// Instants come from the caller, so tests drive time by hand.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

class Rate {
  public:
    // Records the job's cumulative byte count at `now` and returns bytes per second over the
    // window; 0 while the samples span less than 0.2 s or the count went backwards.
    std::uint64_t sample(Instant now, std::uint64_t total_bytes);

    // Forgets every sample (a new run must not reach back into the last one).
    void reset() { samples_.clear(); }

  private:
    std::deque<std::pair<Instant, std::uint64_t>> samples_;
};

// Whole seconds left, rounded up; none when nothing is left or the rate is 0.
std::optional<std::uint64_t> eta_seconds(std::uint64_t bytes_done, std::uint64_t bytes_total,
                                         std::uint64_t rate_bps);

}  // namespace tundro::transfer
