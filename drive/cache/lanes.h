// How many ranged reads of one project run at once and how large a span is, from a measured
// transfer rate. Foreground work has priority; read-ahead always leaves one lane free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "drive/cache/config.h"

namespace tundro::cache {

class Lanes;

// A lane taken; dropping it gives the lane back.
class Lane {
  public:
    Lane() = default;
    Lane(Lanes* lanes, bool foreground) : lanes_(lanes), foreground_(foreground) {}
    Lane(Lane&& o) noexcept
        : lanes_(std::exchange(o.lanes_, nullptr)), foreground_(o.foreground_) {}
    Lane& operator=(Lane&& o) noexcept;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() { release(); }
    explicit operator bool() const { return lanes_ != nullptr; }
    void release();

  private:
    Lanes* lanes_ = nullptr;
    bool foreground_ = false;
};

class Lanes {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit Lanes(const Config& config, Now now = Clock::now);

    [[nodiscard]] double rate() const;
    [[nodiscard]] std::optional<double> measured_rate() const;
    [[nodiscard]] std::uint64_t busy() const;
    [[nodiscard]] std::uint64_t limit() const;
    [[nodiscard]] std::uint64_t last_limit() const;
    [[nodiscard]] std::uint64_t span_size() const;
    [[nodiscard]] bool try_take(bool foreground);
    // Waits for a foreground lane; an empty Lane when stopped.
    Lane take_foreground(std::stop_token stop);
    // Waits for a background lane, until `give_up()` holds or a stop: an empty Lane then.
    Lane take_background(std::stop_token stop, const std::function<bool()>& give_up);
    // A span task stored a block of n bytes.
    void delivered(std::uint64_t n);
    // Wakes every waiter so that it checks its condition again.
    void poke();

    // The span size and lane limit at a rate.
    [[nodiscard]] std::uint64_t span_size_at(double rate) const;
    [[nodiscard]] std::uint64_t limit_at(double rate) const;

  private:
    friend class Lane;
    void give_back(bool foreground);
    bool try_take_locked(bool foreground);

    const Now now_;
    const std::uint64_t min_lanes_, max_lanes_, min_span_, max_span_;
    const Duration target_fetch_, span_time_;

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    Clock::time_point window_start_;
    std::uint64_t fg_ = 0, bg_ = 0, fg_waiting_ = 0;
    double rate_;
    std::uint64_t window_bytes_ = 0;
    bool measured_ = false;
    std::uint64_t last_limit_ = 0;
};

}  // namespace tundro::cache
