// One mount's connections to a server that stops answering: once a call has run out of time,
// the others fail at once instead of each waiting out its own tries, until the server answers.
#include "mount/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <thread>

#include "base/fd.h"
#include "nfs/server.h"
#include "nfs/testing/memory_fs.h"

namespace tundro::mount {
namespace {

using namespace std::chrono_literals;

TEST(ClientLiveness, AfterATimeOutCallsFailAtOnceUntilTheServerAnswers) {
    auto memory = std::make_shared<nfs::testing::MemoryFs>();
    std::atomic<bool> hold{false};
    std::atomic<int> arrived{0};
    memory->before_getattr = [&](nfs::fileid3) {
        ++arrived;
        while (hold.load())
            std::this_thread::sleep_for(5ms);
    };
    auto server = std::move(*nfs::Server::bind(memory));
    std::jthread serving([&](std::stop_token stop) { server->run(stop); });

    Options options;
    options.soft = true;
    options.timeo = 300ms;
    options.retrans = 1;
    const Endpoint endpoint{"127.0.0.1", server->port(), server->port()};
    const auto liveness = std::make_shared<Liveness>();
    Client first(endpoint, options, liveness);
    Client second(endpoint, options, liveness);
    Client third(endpoint, options, liveness);
    const auto root = first.mount_root("/");
    ASSERT_TRUE(root);
    ASSERT_TRUE(first.getattr(*root));

    hold = true;
    EXPECT_EQ(first.getattr(*root).error(), EIO);  // out of time
    // One call tries the server; while it does, another fails without asking it.
    const int before = arrived.load();
    auto trying = std::async(std::launch::async, [&] { return second.getattr(*root); });
    while (arrived.load() == before)
        std::this_thread::sleep_for(1ms);
    const int during = arrived.load();
    EXPECT_EQ(third.getattr(*root).error(), EIO);
    EXPECT_EQ(arrived.load(), during);
    EXPECT_FALSE(trying.get());

    // The server answers again: so does every connection.
    hold = false;
    EXPECT_TRUE(third.getattr(*root));
    EXPECT_TRUE(first.getattr(*root));
    EXPECT_TRUE(second.getattr(*root));
}

// Passes bytes between clients and a server on 127.0.0.1 until paused: then nothing goes either
// way, as with a server process that is stopped.
class Relay {
  public:
    explicit Relay(std::uint16_t to) : to_(to) {
        listener_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_.get(), 16), 0);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        accepting_ = std::jthread([this](std::stop_token stop) { accept(stop); });
    }
    std::uint16_t port() const { return port_; }
    std::atomic<bool> paused{false};

  private:
    void accept(std::stop_token stop) {
        std::list<std::jthread> pairs;
        while (!stop.stop_requested()) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            base::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            base::Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(to_);
            if (!client ||
                ::connect(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                continue;
            }
            pairs.emplace_back([this, c = std::move(client), s = std::move(server)](
                                   std::stop_token st) { pass(st, c.get(), s.get()); });
        }
    }
    void pass(std::stop_token stop, int a, int b) {
        std::array<char, 1 << 16> buf{};
        while (!stop.stop_requested()) {
            if (paused) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            std::array<pollfd, 2> fds{{{a, POLLIN, 0}, {b, POLLIN, 0}}};
            if (::poll(fds.data(), 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) continue;
                const auto n = ::read(fds[i].fd, buf.data(), buf.size());
                if (n <= 0) return;
                if (::write(fds[1 - i].fd, buf.data(), static_cast<std::size_t>(n)) != n) return;
            }
        }
    }

    std::uint16_t to_;
    std::uint16_t port_ = 0;
    base::Fd listener_;
    std::jthread accepting_;
};

// A stopped server costs the mount one call's time: once a call has run out of time, calls
// one after another fail at once rather than each wait out a try, and once the server answers
// again so do they.
TEST(ClientLiveness, AfterATimeOutLaterCallsFailAtOnceUntilTheServerAnswersAgain) {
    auto memory = std::make_shared<nfs::testing::MemoryFs>();
    auto server = std::move(*nfs::Server::bind(memory));
    std::jthread serving([&](std::stop_token stop) { server->run(stop); });
    Relay relay(server->port());

    Options options;
    options.soft = true;
    options.timeo = 3s;
    options.retrans = 0;
    const Endpoint endpoint{"127.0.0.1", relay.port(), relay.port()};
    const auto liveness = pinged_liveness(endpoint, options);
    Client client(endpoint, options, liveness);
    const auto root = client.mount_root("/");
    ASSERT_TRUE(root);
    ASSERT_TRUE(client.getattr(*root));

    relay.paused = true;
    EXPECT_EQ(client.getattr(*root).error(), EIO);  // out of time
    // Three calls in a row take less than one try would.
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.getattr(*root).error(), EIO);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, options.timeo);

    relay.paused = false;
    bool back = false;
    for (int i = 0; i < 600 && !back; ++i) {
        back = client.getattr(*root).has_value();
        if (!back) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(back);
}

}  // namespace
}  // namespace tundro::mount
