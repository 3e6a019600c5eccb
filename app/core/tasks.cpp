/*
 * Runs each task on a detached thread and keeps a count in place of handles to join. spawn raises
 * the count, done lowers it and wakes wait_idle, all under one mutex. Shutting down takes two
 * calls: stop only raises the shared token, and wait_idle then waits for tasks to return by
 * themselves.
 */
#include "app/core/tasks.h"

#include <system_error>
#include <thread>

#include "app/core/ports.h"
#include "base/log.h"

namespace tundro::core {

void Tasks::spawn(std::function<void(std::stop_token)> task) {
    {
        const std::scoped_lock lock(mutex_);
        // Counted before the thread exists, so a wait_idle right after spawn can't find zero and
        // return early.
        ++running_;
    }
    try {
        // The thread shares ownership of the group, which must therefore be held by a shared_ptr;
        // it keeps the mutex and count alive until done returns.
        std::thread([self = shared_from_this(), task = std::move(task)]() mutable {
            task(self->token());
            task = nullptr;  // what the task holds (the core, a job) goes before it counts as done
            self->done();
        }).detach();
    } catch (const std::system_error& e) {
        base::log("a task didn't start: {}", e.what());
        // No thread will lower the count, so it is taken back here.
        done();
    }
}

void Tasks::stop() {
    stop_.request_stop();
}

bool Tasks::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

std::size_t Tasks::running() const {
    const std::scoped_lock lock(mutex_);
    return running_;
}

void Tasks::done() {
    const std::scoped_lock lock(mutex_);
    --running_;
    idle_.notify_all();
}

namespace {

class SystemClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds duration) const override {
        std::this_thread::sleep_for(duration);
    }
    std::int64_t unix_now() const override {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        return s < 0 ? 0 : s;
    }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace tundro::core
