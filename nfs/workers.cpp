#include "nfs/workers.h"

namespace tundro::nfs {

Workers::Workers(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this](std::stop_token stop) { loop(stop); });
    }
}

Workers::~Workers() {
    for (auto& t : threads_)
        t.request_stop();
    threads_.clear();  // joins
    // Jobs not started hold connections and records; they go here, after every thread is done.
    jobs_.clear();
}

void Workers::post(std::move_only_function<void()> job) {
    {
        std::scoped_lock lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void Workers::loop(std::stop_token stop) {
    while (true) {
        std::move_only_function<void()> job;
        {
            std::unique_lock lock(mutex_);
            if (!ready_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace tundro::nfs
