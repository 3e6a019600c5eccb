// One mount's connections to a server that stops answering: once a call has run out of time,
// the others fail at once instead of each waiting out its own tries, until the server answers.
#include "mount/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace tundro::mount
