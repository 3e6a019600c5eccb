// A fixed pool of threads for blocking work (file I/O, hashing, SQLite).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync.h"

namespace base {

class Pool {
  public:
    using Job = std::move_only_function<void()>;

    // What submit() hands back for a job of result R (std::monostate for void jobs).
    template <typename R>
    using Reply = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

    // Starts `threads` workers (at least one).
    explicit Pool(std::size_t threads);

    // Refuses new jobs, requests stop on stop_token(), runs the jobs already queued, then joins.
    ~Pool();

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Queues a job; false when the pool is shutting down. A job that throws is logged and
    // dropped; it never takes a worker down.
    bool post(Job job);

    // Queues f and gives its result through a oneshot. The oneshot is closed without a value
    // when f throws or the pool refused the job.
    template <typename F>
    std::shared_ptr<Oneshot<Reply<std::invoke_result_t<F&>>>> submit(F&& f) {
        using R = std::invoke_result_t<F&>;
        auto reply = std::make_shared<Oneshot<Reply<R>>>();
        const bool queued = post([reply, fn = std::forward<F>(f)]() mutable {
            // Closes the reply when fn throws, so no waiter hangs.
            const struct Closer {
                Oneshot<Reply<R>>& r;
                ~Closer() { r.close(); }
            } closer{*reply};
            if constexpr (std::is_void_v<R>) {
                fn();
                reply->set(std::monostate{});
            } else {
                reply->set(fn());
            }
        });
        if (!queued) reply->close();
        return reply;
    }

    // Requested when the pool starts shutting down; long jobs may watch it to end early.
    std::stop_token stop_token() const { return stop_.get_token(); }

    std::size_t size() const { return workers_.size(); }

  private:
    void run();

    std::stop_source stop_;
    Queue<Job> jobs_;
    std::vector<std::jthread> workers_;
};

}  // namespace base
