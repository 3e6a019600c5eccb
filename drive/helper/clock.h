// Time limits of the helper's waits for the app, as stop tokens: any wait that takes a stop
// token (a queue, a oneshot, a notify) gains a limit. Tests put in a ManualClock and move time
// by hand, so a 30 s limit passes in microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tundro::helper {

namespace detail {
struct TimerTable;
}  // namespace detail

// One armed limit. Its token is stopped when the limit passes or when the stop token it was
// armed with is stopped; passed() tells the two apart. Disarmed when dropped.
class Deadline {
  public:
    struct State;
    explicit Deadline(std::shared_ptr<State> state);
    Deadline(Deadline&&) noexcept = default;
    Deadline& operator=(Deadline&&) noexcept = default;
    ~Deadline();

    std::stop_token token() const;
    bool passed() const;

  private:
    std::shared_ptr<State> state_;
};

class Clock {
  public:
    virtual ~Clock() = default;
    // Arms a limit of `limit` from now, also stopped by `stop`.
    virtual Deadline after(std::chrono::nanoseconds limit, std::stop_token stop) = 0;
    // The clock's time, for schedules kept against it (the epoch is the clock's own).
    virtual std::chrono::nanoseconds now() const = 0;
};

// The process's steady clock, with one timer thread started on first use.
std::shared_ptr<Clock> real_clock();

// A clock that moves only when told.
class ManualClock : public Clock {
  public:
    ManualClock();
    ~ManualClock() override;

    Deadline after(std::chrono::nanoseconds limit, std::stop_token stop) override;
    std::chrono::nanoseconds now() const override;

    // Moves time on and fires every limit that has passed.
    void advance(std::chrono::nanoseconds by);

    // Limits armed and not yet passed or dropped.
    std::size_t armed() const;

    // Waits (in real time, at most `real_limit`) until `count` limits have been armed in all
    // since the clock was made (passed and dropped ones count), so a test moves time only once
    // the wait it means has begun. False when that never happened.
    bool wait_armed(std::size_t count, std::chrono::milliseconds real_limit) const;

  private:
    std::shared_ptr<detail::TimerTable> timers_;
};

}  // namespace tundro::helper
