// A fixed set of threads that run posted jobs in order of posting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/guarded.h"

namespace tundro::nfs {

class Workers {
  public:
    explicit Workers(std::size_t threads);
    // Stops, then waits for the running jobs.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void post(std::move_only_function<void()> job);
    // Drops the jobs that have not started, and every job posted from now on; the running ones
    // finish.
    void stop();

  private:
    using Job = std::move_only_function<void()>;
    struct Queue {
        std::deque<Job> jobs;
        bool stopped = false;
    };
    void loop(std::stop_token stop);

    std::condition_variable_any ready_;
    base::Guarded<Queue> queue_;
    std::vector<std::jthread> threads_;
};

}  // namespace tundro::nfs
