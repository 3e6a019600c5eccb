/*
 * Hands out request slots from a counted pool and resizes that pool from measured throughput.
 * Taking and giving back touch only the permits, where free plus held slots minus debt equals the
 * limit, and free and debt are never both above zero. Measurements and slow-down signals work on
 * the tuning state and reach the permits through set(). A raise opens a probe, one settling window
 * passes unjudged, and the next full window decides whether the raise stays.
 */
#include "engine/transfer/inflight.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tundro::transfer {

namespace {

constexpr std::uint64_t per_slot_fast_enough = 2 * 1024 * 1024;  // bytes per second per slot
constexpr auto settle_window = std::chrono::seconds(2);
constexpr auto judge_window = std::chrono::seconds(4);
constexpr auto revert_hold = std::chrono::seconds(60);
constexpr auto overload_hold = std::chrono::seconds(30);

std::uint64_t to_u64(double value) {
    if (!(value > 0)) return 0;  // also NaN
    // The bound is 2^64, the first double past the range; casting it or anything larger would be
    // undefined.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace

Slot& Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        if (owner_ != nullptr) owner_->release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

Slot::~Slot() {
    if (owner_ != nullptr) owner_->release();
}

InFlight::InFlight(std::uint64_t initial, std::uint64_t ceiling)
    : limit_(std::max<std::uint64_t>(initial, 1)) {
    const auto start = limit_.load();
    auto t = tune_.lock();
    t->floor = start;
    t->max = ceiling;
    permits_.lock()->free = start;
}

bool InFlight::acquire(std::stop_token stop) {
    auto p = permits_.lock();
    if (!p.wait(freed_, std::move(stop), [](const Permits& s) { return s.free > 0; })) {
        return false;
    }
    --p->free;
    return true;
}

std::optional<Slot> InFlight::slot(std::stop_token stop) {
    if (!acquire(std::move(stop))) return std::nullopt;
    return Slot(*this);
}

bool InFlight::try_acquire() {
    auto p = permits_.lock();
    if (p->free == 0) return false;
    --p->free;
    return true;
}

void InFlight::release() {
    {
        auto p = permits_.lock();
        // A give-back that pays debt leaves no slot free, so it returns without waking a waiter.
        if (p->debt > 0) {
            --p->debt;
            return;
        }
        ++p->free;
    }
    freed_.notify_one();
}

void InFlight::set(std::uint64_t n) {
    n = std::max<std::uint64_t>(n, 1);
    bool added = false;
    {
        auto p = permits_.lock();
        const auto limit = limit_.load(std::memory_order_relaxed);
        if (n > limit) {
            // With limit 10, debt 6 and no free slot, raising to 14 pays 4 and leaves debt 2;
            // raising on to 20 clears that 2 and frees 4.
            const auto paid = std::min(n - limit, p->debt);
            p->debt -= paid;
            p->free += n - limit - paid;
            added = n - limit > paid;
        } else if (n < limit) {
            // With limit 16 and 14 slots held, lowering to 4 takes the 2 free slots and owes 10.
            const auto taken = std::min(p->free, limit - n);
            p->free -= taken;
            p->debt += limit - n - taken;
        }
        limit_.store(n, std::memory_order_release);
    }
    if (added) freed_.notify_all();
}

void InFlight::hint(std::uint64_t n) {
    n = std::max<std::uint64_t>(n, 1);
    {
        auto t = tune_.lock();
        t->fixed = true;
        t->floor = t->max = n;
        t->probe.reset();
    }
    set(n);
}

void InFlight::cap(std::uint64_t n) {
    n = std::max<std::uint64_t>(n, 1);
    {
        auto t = tune_.lock();
        t->max = n;
        t->floor = std::min(t->floor, n);
        t->probe.reset();
    }
    if (n < limit()) set(n);
}

void InFlight::overloaded(Instant now) {
    auto t = tune_.lock();
    const auto hold = now + overload_hold;
    t->hold_until = t->hold_until ? std::max(*t->hold_until, hold) : hold;
    const auto limit = limit_.load(std::memory_order_acquire);
    // An unjudged probe does not count as earned: at 32 raised from 16, the cut starts from 16 and
    // gives 12.
    const auto base = t->probe ? std::min(limit, t->probe->limit) : limit;
    t->probe.reset();
    t->pending.reset();
    const auto cut = std::max(base - base / 4, t->floor);
    // This may only lower: after set() has gone below the floor, cut can exceed the current limit.
    if (cut < limit) set(cut);
    t->settle = true;
}

void InFlight::sample(Instant now, std::uint64_t bytes) {
    auto t = tune_.lock();
    if (!t->window_start) {
        t->window_start = now;
        t->window_bytes = bytes;
        return;
    }
    const auto elapsed = now - *t->window_start;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    if (whole < (t->settle ? settle_window : judge_window)) {
        // An increase judged earlier, when some slots were free, happens here as soon as a tick
        // inside the window finds them all taken.
        if (t->pending && !t->fixed && saturated()) {
            const auto r = *t->pending;
            t->pending.reset();
            raise(*t, now, bytes, r);
        }
        return;
    }
    const auto moved = bytes > t->window_bytes ? bytes - t->window_bytes : 0;
    const auto rate =
        to_u64(static_cast<double>(moved) / std::chrono::duration<double>(elapsed).count());
    t->window_start = now;
    t->window_bytes = bytes;
    t->pending.reset();
    const bool settling = std::exchange(t->settle, false);
    if (settling || t->fixed) return;

    if (const auto probe = std::exchange(t->probe, std::nullopt)) {
        // Less than 10 % more: the doubling did not pay.
        if (static_cast<double>(probe->rate) * 1.1 > static_cast<double>(rate)) {
            set(probe->limit);
            t->settle = true;
            t->hold_until = now + revert_hold;
            return;
        }
    }
    if (t->hold_until && now < *t->hold_until) return;
    const auto limit = limit_.load(std::memory_order_acquire);
    if (rate == 0 || limit >= t->max) return;
    // limit * 2 MiB/s without overflow: the pipe is fast enough per slot already.
    if (rate / per_slot_fast_enough >= limit) return;
    if (saturated()) {
        raise(*t, now, bytes, rate);
    } else {
        t->pending = rate;
    }
}

void InFlight::raise(Tune& tune, Instant now, std::uint64_t bytes, std::uint64_t rate) {
    const auto limit = limit_.load(std::memory_order_acquire);
    // Recorded before set() changes the limit, since a revert goes back to this value.
    tune.probe = Probe{limit, rate};
    set(std::min(tune.max,
                 limit > std::numeric_limits<std::uint64_t>::max() / 2 ? tune.max : 2 * limit));
    tune.settle = true;
    // Restarting the window keeps bytes moved under the old limit out of the next measurement.
    tune.window_start = now;
    tune.window_bytes = bytes;
}

bool InFlight::saturated() const {
    const auto p = permits_.lock();
    // While debt is owed, more slots are held than the limit allows, so a lack of free ones is no
    // reason to raise.
    return p->free == 0 && p->debt == 0;
}

std::uint64_t InFlight::available() const {
    return permits_.lock()->free;
}

std::uint64_t InFlight::debt() const {
    return permits_.lock()->debt;
}

}  // namespace tundro::transfer
