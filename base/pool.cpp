#include "base/pool.h"

#include <algorithm>

#include "base/log.h"

namespace base {

Pool::Pool(std::size_t threads) {
    const std::size_t count = std::max<std::size_t>(threads, 1);
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        workers_.emplace_back([this] { run(); });
}

Pool::~Pool() {
    stop_.request_stop();
    jobs_.close();
    // Workers run what is queued, see the closed, empty queue and end; jthread joins them.
    workers_.clear();
}

bool Pool::post(Job job) {
    return jobs_.push(std::move(job));
}

void Pool::run() {
    // Draining is driven by close(), not by a stop request, so queued jobs still run.
    const std::stop_token never;
    while (auto job = jobs_.pop(never)) {
        try {
            (*job)();
        } catch (const std::exception& e) {
            log("pool job failed: {}", e.what());
        } catch (...) {
            log_line("pool job failed");
        }
    }
}

}  // namespace base
