// A background thread owned by an object that the thread itself may keep alive for a moment:
// when the owner is destroyed on that very thread, the thread is let go instead of joined.
#pragma once

#include <stop_token>
#include <thread>
#include <utility>

namespace tundro::cache {

class Worker {
  public:
    Worker() = default;
    template <typename F>
    explicit Worker(F&& body) : thread_(std::forward<F>(body)) {}
    Worker(Worker&&) = default;
    Worker& operator=(Worker&&) = default;
    ~Worker() { stop(); }

    void stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // it ends on its own once it sees the stop
        } else {
            thread_.join();
        }
    }

  private:
    std::jthread thread_;
};

}  // namespace tundro::cache
