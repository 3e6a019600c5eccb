/*
 * Hands out a bounded number of transfer lanes and derives both that bound and the span size from
 * a smoothed byte rate. A successful wait yields a Lane, whose destructor gives the place back;
 * delivered() turns stored bytes into rate samples, which move the bound. Counters, window and
 * rate share mutex_, and sleepers on wake_ are woken when a lane returns, the rate changes or
 * poke() runs.
 */
#include "drive/cache/lanes.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"

namespace tundro::cache {
namespace {

bool lanes_trace() {
    static const bool on = std::getenv("TUNDRO_DRIVE_LANES") != nullptr;
    return on;
}

}  // namespace

Lane& Lane::operator=(Lane&& o) noexcept {
    if (this != &o) {
        // The lane held so far goes back first; overwriting lanes_ would leave its place taken for
        // good.
        release();
        lanes_ = std::exchange(o.lanes_, nullptr);
        foreground_ = o.foreground_;
    }
    return *this;
}

void Lane::release() {
    if (lanes_ != nullptr) std::exchange(lanes_, nullptr)->give_back(foreground_);
}

Lanes::Lanes(const Config& c, Now now)
    : now_(std::move(now)),
      min_lanes_(c.min_lanes),
      max_lanes_(c.max_lanes),
      min_span_(std::max(c.min_span, kBlock)),
      max_span_(std::max(c.max_span, kBlock)),
      target_fetch_(c.target_fetch),
      span_time_(c.span_time),
      window_start_(now_()),
      rate_(c.start_rate) {}

std::uint64_t Lanes::span_size_at(double r) const {
    return std::clamp(to_u64(seconds(span_time_) * r), min_span_, std::max(min_span_, max_span_));
}

std::uint64_t Lanes::limit_at(double r) const {
    const auto span = static_cast<double>(span_size_at(r));
    const auto lo = std::max<std::uint64_t>(min_lanes_, 1);
    const auto hi = std::max<std::uint64_t>({min_lanes_, max_lanes_, lo});  // both 0 is invalid
    // At 48 MB/s, a target of 0.5 s and spans of 8 MB this is 24 / 8 + 1 = 4 lanes, before the
    // clamp.
    return std::clamp(to_u64(seconds(target_fetch_) * r / span + 1.0), lo, hi);
}

double Lanes::rate() const {
    const std::scoped_lock l(mutex_);
    return rate_;
}

std::optional<double> Lanes::measured_rate() const {
    const std::scoped_lock l(mutex_);
    if (!measured_) return std::nullopt;
    return rate_;
}

std::uint64_t Lanes::busy() const {
    const std::scoped_lock l(mutex_);
    return fg_ + bg_;
}

std::uint64_t Lanes::limit() const {
    return limit_at(rate());
}
std::uint64_t Lanes::span_size() const {
    return span_size_at(rate());
}

std::uint64_t Lanes::last_limit() const {
    const std::scoped_lock l(mutex_);
    return last_limit_;
}

bool Lanes::try_take_locked(bool foreground) {
    const auto limit = limit_at(rate_);
    const auto busy = fg_ + bg_;
    // Background work stops one short of the limit: with a limit of 4 it may hold 3 lanes. With a
    // limit of 1 it may still use that one lane, as long as no foreground request waits.
    const bool allowed = foreground ? busy < limit
                                    : busy < limit && fg_waiting_ == 0 &&
                                          bg_ < std::max<std::uint64_t>(limit - 1, 1);
    if (!allowed) return false;
    if (busy == 0) {  // idle time never counts in a rate window
        window_start_ = now_();
        window_bytes_ = 0;
    }
    ++(foreground ? fg_ : bg_);
    return true;
}

bool Lanes::try_take(bool foreground) {
    const std::scoped_lock l(mutex_);
    return try_take_locked(foreground);
}

Lane Lanes::take_foreground(std::stop_token stop) {
    std::unique_lock l(mutex_);
    ++fg_waiting_;
    // A stop still evaluates the predicate one last time, so `got` is true exactly when a lane was
    // counted.
    const bool got = wake_.wait(l, stop, [&] { return try_take_locked(true); });
    --fg_waiting_;
    l.unlock();
    wake_.notify_all();  // background requests may proceed now that nobody waits
    return got ? Lane(this, true) : Lane();
}

Lane Lanes::take_background(std::stop_token stop, const std::function<bool()>& give_up) {
    std::unique_lock l(mutex_);
    bool got = false;
    // Whatever changes the answer (a lane back, a new rate, a reader for the span, a close)
    // wakes this wait: no polling.
    wake_.wait(l, stop, [&] {
        // Runs with mutex_ held, so give_up must not call the methods here that lock it.
        if (give_up()) return true;
        got = try_take_locked(false);
        return got;
    });
    return got ? Lane(this, false) : Lane();
}

void Lanes::give_back(bool foreground) {
    {
        const std::scoped_lock l(mutex_);
        --(foreground ? fg_ : bg_);
    }
    wake_.notify_all();
}

// The empty lock closes the gap between a waiter's check and its sleep: without it, a change made
// in between could notify nobody and the waiter would sleep on.
void Lanes::poke() {
    { const std::scoped_lock l(mutex_); }
    wake_.notify_all();
}

void Lanes::delivered(std::uint64_t n) {
    {
        const std::scoped_lock l(mutex_);
        const auto now = now_();
        window_bytes_ += n;
        const auto elapsed = std::chrono::duration<double>(now - window_start_).count();
        // A short window keeps adding up. The rate has not moved, so nobody needs waking either.
        if (elapsed < 0.5) return;
        const double sample = static_cast<double>(window_bytes_) / elapsed;
        const double old = rate_;
        // A rate of 100 MB/s and a sample of 60 MB/s give 60 + 24 = 84 MB/s, so one odd window
        // moves the limit only partly.
        rate_ = 0.6 * rate_ + 0.4 * sample;
        measured_ = true;
        last_limit_ = limit_at(rate_);
        window_start_ = now;
        window_bytes_ = 0;
        if (lanes_trace()) {
            base::log(
                "lanes: sample {:.1f} MB/s rate {:.1f} -> {:.1f} MB/s busy {}+{} limit {} span {} "
                "KiB",
                sample / 1e6, old / 1e6, rate_ / 1e6, fg_, bg_, last_limit_,
                span_size_at(rate_) / 1024);
        }
    }
    wake_.notify_all();
}

}  // namespace tundro::cache
