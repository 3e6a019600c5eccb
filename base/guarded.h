// Data reachable only while its mutex is held: `auto g = x.lock(); g->field = 1;`. The lock
// lives as long as the returned handle, so no field can be touched without it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace base {

template <typename T>
class Guarded {
  public:
    // A held lock and access to the data; movable, released when it leaves scope.
    template <typename U>
    class Locked {
      public:
        U* operator->() const { return data_; }
        U& operator*() const { return *data_; }

        // Waits on `cv` (releasing the lock meanwhile) until `pred(data)` holds or a stop is
        // requested; returns whether `pred` holds.
        template <typename Pred>
        bool wait(std::condition_variable_any& cv, std::stop_token stop, Pred pred) {
            return cv.wait(lock_, std::move(stop), [&] { return pred(*data_); });
        }
        template <typename Pred, typename Clock, typename Duration>
        bool wait_until(std::condition_variable_any& cv, std::stop_token stop,
                        const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
            return cv.wait_until(lock_, std::move(stop), deadline, [&] { return pred(*data_); });
        }

      private:
        friend class Guarded;
        Locked(std::mutex& m, U& data) : lock_(m), data_(&data) {}
        Locked(std::unique_lock<std::mutex> lock, U& data) : lock_(std::move(lock)), data_(&data) {}
        std::unique_lock<std::mutex> lock_;
        U* data_;
    };

    Guarded() = default;
    template <typename... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : data_(std::forward<Args>(args)...) {}
    explicit Guarded(T value) : data_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Locked<T> lock() { return Locked<T>(mutex_, data_); }
    // The lock when nobody holds it now; none otherwise.
    std::optional<Locked<T>> try_lock() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return Locked<T>(std::move(lock), data_);
    }
    Locked<const T> lock() const { return Locked<const T>(mutex_, data_); }

    // Runs `f(data)` under the lock and returns what it returns.
    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard guard(mutex_);
        return std::forward<F>(f)(data_);
    }
    template <typename F>
    decltype(auto) with(F&& f) const {
        std::lock_guard guard(mutex_);
        return std::forward<F>(f)(data_);
    }

  private:
    mutable std::mutex mutex_;
    T data_{};
};

}  // namespace base
