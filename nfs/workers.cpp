#include "nfs/workers.h"

namespace tundro::nfs {

Workers::Workers(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this](std::stop_token stop) { loop(stop); });
    }
}

Workers::~Workers() {
    stop();
    threads_.clear();  // joins
}

void Workers::stop() {
    for (auto& t : threads_)
        t.request_stop();
    // Jobs hold connections and records: they go outside the lock.
    std::deque<Job> dropped;
    {
        auto queue = queue_.lock();
        queue->stopped = true;
        dropped.swap(queue->jobs);
    }
}

void Workers::post(std::move_only_function<void()> job) {
    {
        auto queue = queue_.lock();
        if (queue->stopped) return;  // the job goes, here, outside the lock
        queue->jobs.push_back(std::move(job));
    }
    ready_.notify_one();
}

void Workers::loop(std::stop_token stop) {
    while (true) {
        Job job;
        {
            auto queue = queue_.lock();
            // A stop leaves the jobs still waiting undone.
            if (!queue.wait(ready_, stop, [](const Queue& q) { return !q.jobs.empty(); }) ||
                stop.stop_requested()) {
                return;
            }
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        job();
    }
}

}  // namespace tundro::nfs
