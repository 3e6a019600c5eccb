// The core's tasks: plain threads, each running one job run, progress follower or settle.
// They are counted rather than joined, because a task may hold the last reference to the core
// and the core must never join the thread it is destroyed on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tundro::core {

class Tasks : public std::enable_shared_from_this<Tasks> {
  public:
    // Starts `task` on a thread of its own; it gets the group's stop token.
    void spawn(std::function<void(std::stop_token)> task);
    // Asks every task to stop (followers end; job runs are stopped through their jobs).
    void stop();
    std::stop_token token() const { return stop_.get_token(); }
    // Waits until no task runs; false when `timeout` passed first.
    bool wait_idle(std::chrono::milliseconds timeout);
    std::size_t running() const;

  private:
    void done();

    std::stop_source stop_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

}  // namespace tundro::core
