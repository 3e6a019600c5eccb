// A cpp-httplib server with fixed routes on 127.0.0.1 and a free port, run on its own thread
// for the test's life: for answers the stand-in never gives.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace testkit {

class TestServer {
  public:
    // keep_alive_max: requests one connection may carry (1: a new connection for each).
    explicit TestServer(const std::function<void(httplib::Server&, TestServer&)>& routes,
                        std::size_t keep_alive_max = 1000) {
        routes(server_, *this);
        server_.set_keep_alive_max_count(keep_alive_max);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~TestServer() {
        release();
        server_.stop();
    }

    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::string url(std::string_view path) const {
        return origin() + std::string(path);
    }

    // Holds a handler until the test releases it (at the latest when the server goes), so that a
    // stalled answer never outlives its test by much.
    void hold() {
        std::unique_lock lock(mutex_);
        released_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
    }

    void release() {
        {
            const std::scoped_lock lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::jthread thread_;
};

}  // namespace testkit
