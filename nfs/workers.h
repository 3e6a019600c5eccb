// A fixed set of threads that run posted jobs in order of posting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tundro::nfs {

class Workers {
  public:
    explicit Workers(std::size_t threads);
    // Drops the jobs that have not started and waits for the running ones.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void post(std::move_only_function<void()> job);

  private:
    void loop(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::vector<std::jthread> threads_;
};

}  // namespace tundro::nfs
