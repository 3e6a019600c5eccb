// The watch folders' tuning and the clock their rules read.
#pragma once

#include <chrono>
#include <cstddef>

namespace tundro::watch {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

struct WatchTuning {
    Duration settle = std::chrono::seconds(30);  // unchanged this long: ready
    Duration poll_busy = std::chrono::seconds(5);
    Duration poll_idle = std::chrono::seconds(60);
    Duration debounce = std::chrono::seconds(1);  // after a wake; the shortest wait in a hold
    Duration hold_short = std::chrono::seconds(60);
    Duration hold_long = std::chrono::seconds(300);  // also the cap re-check interval
    std::size_t batch_files = 500;                   // 0 counts as 1
    bool check_open = true;
    bool send_growing = true;
};

// Monotonic time; tests hand in one they move by hand.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SteadyClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace tundro::watch
