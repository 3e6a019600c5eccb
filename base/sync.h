// Small primitives for plain threads with std::stop_token cancellation.
//
// Every wait takes a stop token and wakes promptly when a stop is requested; the internal mutex
// only guards short sections and is released while waiting.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace base {

namespace detail {
bool sleep_ns(std::stop_token stop, std::chrono::nanoseconds duration);
}  // namespace detail

// Sleeps for `duration`; returns false as soon as a stop is requested (also when already
// requested), true when the full time passed.
template <typename Rep, typename Period>
bool sleep_for(std::stop_token stop, std::chrono::duration<Rep, Period> duration) {
    using std::chrono::nanoseconds;
    // Saturate instead of overflowing for very long sleeps.
    constexpr auto max_ns = std::chrono::duration_cast<std::chrono::duration<double>>(
        std::chrono::hours(24 * 365 * 100));
    if (std::chrono::duration<double>(duration) > max_ns) {
        return detail::sleep_ns(std::move(stop), std::chrono::duration_cast<nanoseconds>(max_ns));
    }
    return detail::sleep_ns(std::move(stop), std::chrono::duration_cast<nanoseconds>(duration));
}

// A latest-value channel. Every publish bumps a version counter, so a waiter that remembers the
// version it saw never misses a change, however quickly values are replaced.
template <typename T>
class Watch {
  public:
    struct Snapshot {
        T value;
        std::uint64_t version;
    };

    Watch() requires std::default_initializable<T>
    = default;
    explicit Watch(T initial) : value_(std::move(initial)) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void publish(T value) {
        {
            const std::scoped_lock lock(mutex_);
            value_ = std::move(value);
            ++version_;
        }
        changed_.notify_all();
    }

    // Changes the value in place under the lock (f gets T&) and counts as one publish.
    template <typename F>
    void update(F&& f) {
        {
            const std::scoped_lock lock(mutex_);
            std::forward<F>(f)(value_);
            ++version_;
        }
        changed_.notify_all();
    }

    T read() const {
        const std::scoped_lock lock(mutex_);
        return value_;
    }

    Snapshot snapshot() const {
        const std::scoped_lock lock(mutex_);
        return Snapshot{value_, version_};
    }

    // 0 until the first publish.
    std::uint64_t version() const {
        const std::scoped_lock lock(mutex_);
        return version_;
    }

    // Waits until the version differs from `seen`; nullopt when stopped first.
    std::optional<Snapshot> wait_changed(std::stop_token stop, std::uint64_t seen) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return version_ != seen; })) return std::nullopt;
        return Snapshot{value_, version_};
    }

    // As wait_changed, but also gives up (nullopt) after `timeout`.
    template <typename Rep, typename Period>
    std::optional<Snapshot> wait_changed_for(std::stop_token stop, std::uint64_t seen,
                                             std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, stop, timeout, [&] { return version_ != seen; })) {
            return std::nullopt;
        }
        return Snapshot{value_, version_};
    }

    // Waits until pred(value) holds (checked now and after every publish); nullopt when stopped.
    template <typename Pred>
    std::optional<T> wait_until(std::stop_token stop, Pred pred) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop,
                           [&] { return static_cast<bool>(pred(std::as_const(value_))); })) {
            return std::nullopt;
        }
        return value_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    T value_{};
    std::uint64_t version_ = 0;
};

// A wake-up signal holding at most one permit: a notify with nobody waiting is kept for the next
// wait; several notifies before a wait wake it once.
class Notify {
  public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify() {
        {
            const std::scoped_lock lock(mutex_);
            permit_ = true;
        }
        cv_.notify_one();
    }

    // True when woken by a notify (the permit is used up), false when stopped.
    bool wait(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait(lock, stop, [&] { return permit_; })) return false;
        permit_ = false;
        return true;
    }

    // As wait, but also false after `timeout`.
    template <typename Rep, typename Period>
    bool wait_for(std::stop_token stop, std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, stop, timeout, [&] { return permit_; })) return false;
        permit_ = false;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool permit_ = false;
};

// One reply from one producer. The reply is set once; close() says none will come (a dropped
// job, a failed producer), so a waiter never hangs on a reply that cannot arrive.
template <typename T>
class Oneshot {
  public:
    Oneshot() = default;
    Oneshot(const Oneshot&) = delete;
    Oneshot& operator=(const Oneshot&) = delete;

    // False when a reply was already set or the oneshot was closed.
    bool set(T value) {
        {
            const std::scoped_lock lock(mutex_);
            if (done_) return false;
            value_.emplace(std::move(value));
            done_ = true;
        }
        cv_.notify_all();
        return true;
    }

    // No reply will come; waiters get nullopt. Does nothing after set.
    void close() {
        {
            const std::scoped_lock lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
    }

    // True once set or closed.
    bool ready() const {
        const std::scoped_lock lock(mutex_);
        return done_;
    }

    // Takes the reply: waits until it is set (the value), closed (nullopt) or stopped (nullopt).
    // The reply is handed out once; a later wait after taking it gets nullopt.
    std::optional<T> wait(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait(lock, stop, [&] { return done_; })) return std::nullopt;
        return take(lock);
    }

    // As wait, but also nullopt after `timeout`.
    template <typename Rep, typename Period>
    std::optional<T> wait_for(std::stop_token stop, std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, stop, timeout, [&] { return done_; })) return std::nullopt;
        return take(lock);
    }

    // Takes the reply if it is there, without waiting.
    std::optional<T> try_take() {
        std::unique_lock lock(mutex_);
        return take(lock);
    }

  private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        std::optional<T> out = std::move(value_);
        value_.reset();
        return out;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::optional<T> value_;
    bool done_ = false;
};

// An unbounded multi-producer, multi-consumer FIFO queue. After close(), pushes are refused and
// consumers still get what is queued, then nullopt.
template <typename T>
class Queue {
  public:
    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // False (and the value dropped) when the queue is closed.
    bool push(T value) {
        {
            const std::scoped_lock lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(value));
        }
        cv_.notify_one();
        return true;
    }

    // The oldest item; nullopt when stopped, or when closed and empty.
    std::optional<T> pop(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait(lock, stop, [&] { return !items_.empty() || closed_; })) return std::nullopt;
        return take(lock);
    }

    // As pop, but also nullopt after `timeout`.
    template <typename Rep, typename Period>
    std::optional<T> pop_for(std::stop_token stop, std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, stop, timeout, [&] { return !items_.empty() || closed_; })) {
            return std::nullopt;
        }
        return take(lock);
    }

    std::optional<T> try_pop() {
        std::unique_lock lock(mutex_);
        return take(lock);
    }

    void close() {
        {
            const std::scoped_lock lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    bool closed() const {
        const std::scoped_lock lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        const std::scoped_lock lock(mutex_);
        return items_.size();
    }

  private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (items_.empty()) return std::nullopt;
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        return out;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<T> items_;
    bool closed_ = false;
};

// A mutex whose wait for the lock ends when a stop is requested. Built on a condition variable
// rather than std::timed_mutex, whose timed wait thread sanitizers do not follow.
class StopMutex {
  public:
    StopMutex() = default;
    StopMutex(const StopMutex&) = delete;
    StopMutex& operator=(const StopMutex&) = delete;

    void lock() {
        std::unique_lock guard(mutex_);
        free_.wait(guard, [&] { return !held_; });
        held_ = true;
    }

    bool try_lock() {
        const std::scoped_lock guard(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }

    // Takes the lock; false (not taken) when a stop is requested first.
    bool lock(std::stop_token stop) {
        std::unique_lock guard(mutex_);
        if (!free_.wait(guard, stop, [&] { return !held_; })) return false;
        held_ = true;
        return true;
    }

    void unlock() {
        {
            const std::scoped_lock guard(mutex_);
            held_ = false;
        }
        free_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any free_;
    bool held_ = false;
};

}  // namespace base
