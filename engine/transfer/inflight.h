// The adaptive limit of requests one transfer job keeps in flight. It doubles while every slot
// is busy and the rate per slot is modest, keeps a doubling only if it bought at least 10 %
// more throughput, cuts by a quarter when the service asks to slow down, and honours a
// server-side maximum. Shared by reference (std::shared_ptr) between a job and its requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/guarded.h"
#include "engine/transfer/rate.h"

namespace tundro::transfer {

class InFlight;

// One held slot; ending it gives the slot back. Moved, never copied.
class Slot {
  public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

  private:
    friend class InFlight;
    explicit Slot(InFlight& owner) : owner_(&owner) {}
    InFlight* owner_;
};

class InFlight {
  public:
    // limit = floor = max(initial, 1); ceiling is the most adaptation may reach.
    InFlight(std::uint64_t initial, std::uint64_t ceiling);
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // Waits for a free slot and takes it; false when `stop` fired first. The caller gives it
    // back with release().
    bool acquire(std::stop_token stop);
    // acquire() as a slot that gives itself back; none when stopped.
    std::optional<Slot> slot(std::stop_token stop);
    // Takes a free slot if there is one now.
    bool try_acquire();
    // Gives one slot back (withheld instead while a lowering is still owed).
    void release();

    // Sets the limit (0 counts as 1). Lowering never waits: free slots go at once and the rest
    // are withheld as they come back.
    void set(std::uint64_t n);
    // Fixes the limit at n and stops adapting for good.
    void hint(std::uint64_t n);
    // Lowers the ceiling (and the floor) to n; lowers the limit only when it is above n.
    void cap(std::uint64_t n);
    // The service asked to slow down: cut by a quarter (not below the floor) and hold 30 s.
    void overloaded(Instant now);
    // One measurement per tick with the job's cumulative byte count: raise, revert or wait.
    void sample(Instant now, std::uint64_t bytes);

    // No slot free and nothing owed.
    bool saturated() const;
    std::uint64_t limit() const { return limit_.load(std::memory_order_acquire); }
    // Free slots now, and slots still to be withheld; for the owner's view and for tests.
    std::uint64_t available() const;
    std::uint64_t debt() const;

  private:
    struct Probe {
        std::uint64_t limit;  // before the increase
        std::uint64_t rate;   // measured then
    };
    struct Permits {
        std::uint64_t free = 0;
        std::uint64_t debt = 0;  // slots to withhold as they come back
    };
    // The adaptive state.
    struct Tune {
        std::uint64_t floor = 1;
        std::uint64_t max = 1;
        std::optional<Probe> probe;
        std::optional<std::uint64_t> pending;  // an increase waiting for saturation
        std::optional<Instant> window_start;
        std::uint64_t window_bytes = 0;
        std::optional<Instant> hold_until;
        bool fixed = false;
        bool settle = true;  // the next window is a 2 s settling window, not judged
    };

    void raise(Tune& tune, Instant now, std::uint64_t bytes, std::uint64_t rate);

    // Lock order: tune, then permits. Waits happen on permits only.
    base::Guarded<Tune> tune_;
    mutable base::Guarded<Permits> permits_;
    std::condition_variable_any freed_;
    std::atomic<std::uint64_t> limit_;  // written under the permit lock
};

}  // namespace tundro::transfer
