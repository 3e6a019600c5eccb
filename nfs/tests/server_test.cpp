// The server on a real socket: calls of one connection running at once, the duplicate-request
// cache, hostile streams, refused peers and stopping.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "nfs/testing/memory_fs.h"
#include "nfs/tests/client.h"

namespace tundro::nfs::test {
namespace {

constexpr std::uint32_t kNfs = 100003;

std::vector<std::byte> fh_args(testing::MemoryFs& fs, fileid3 id) {
    Args a;
    a.opaque(fs.id_to_fh(id).bytes());
    return a.bytes();
}

// A call that waits long on the file system, sent together with GETATTRs, or alone and already
// running when they come (the thread that read it then answers it itself). There are more of
// them than calls a connection may have in progress.
TEST(Server, SlowCallHoldsUpNoOtherCall) {
    struct Case {
        const char* what;
        std::uint32_t proc;
        bool alone;
    };
    for (const auto& c : {Case{"read", 6, false}, Case{"read", 6, true}, Case{"getattr", 1, false},
                          Case{"getattr", 1, true}}) {
        SCOPED_TRACE(std::string(c.what) + (c.alone ? ", alone" : ", together"));
        auto fs = std::make_shared<testing::MemoryFs>();
        const auto slow = fs->add_file(1, "slow.bin", "slow bytes");
        Gate gate;
        std::atomic<bool> started{false};
        auto hold = [&, slow](fileid3 id) {
            if (id != slow) return;
            started = true;
            started.notify_all();
            gate.wait();
        };
        (c.proc == 6 ? fs->before_read : fs->before_getattr) = hold;
        ServerOptions options;
        options.calls_per_connection = 4;
        RunningServer server(fs, options);
        RawClient client(server.port());
        ASSERT_TRUE(client.connected());

        Args args;
        args.opaque(fs->id_to_fh(slow).bytes());
        if (c.proc == 6) args.u64(0).u32(100);
        client.call(1, kNfs, 3, c.proc, args.bytes());
        if (c.alone) started.wait(false);
        constexpr std::uint32_t kOthers = 20;
        for (std::uint32_t xid = 2; xid < 2 + kOthers; ++xid)
            client.call(xid, kNfs, 3, 1, fh_args(*fs, 1));
        std::set<std::uint32_t> answered;
        for (std::uint32_t i = 0; i < kOthers; ++i) {
            const auto reply = client.reply();
            if (!reply) break;
            answered.insert(reply->xid);
        }
        gate.release();
        const auto second = client.reply();
        EXPECT_EQ(answered.size(), kOthers) << "GETATTRs answered while the slow call waits";
        EXPECT_FALSE(answered.contains(1));
        ASSERT_TRUE(second);
        EXPECT_EQ(second->xid, 1U);
        XdrReader r(second->body);
        ASSERT_EQ(accept_stat(*second, r), 0U);
        EXPECT_EQ(r.u32(), 0U);
        if (c.proc != 6) continue;
        if (r.boolean()) r.fixed(84);
        EXPECT_EQ(r.u32(), 10U);
        EXPECT_TRUE(r.boolean());
        EXPECT_EQ(r.string(100), "slow bytes");
    }
}

// While a lone slow read runs, the connection reaches its limit of calls in progress with calls
// that wait too; once those finish, the calls still unread are read and answered, not left
// until the read is done.
TEST(Server, CallsBeyondTheLimitGoOnWhileALoneReadWaits) {
    auto fs = std::make_shared<testing::MemoryFs>();
    const auto slow = fs->add_file(1, "slow.bin", "slow bytes");
    const auto held = fs->add_file(1, "held.bin", "held");
    Gate slow_gate;
    Gate held_gate;
    std::atomic<bool> started{false};
    fs->before_read = [&](fileid3) {
        started = true;
        started.notify_all();
        slow_gate.wait();
    };
    fs->before_getattr = [&](fileid3 id) {
        if (id == held) held_gate.wait();
    };
    ServerOptions options;
    options.calls_per_connection = 4;
    RunningServer server(fs, options);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());

    Args read;
    read.opaque(fs->id_to_fh(slow).bytes()).u64(0).u32(100);
    client.call(1, kNfs, 3, 6, read.bytes());
    started.wait(false);
    constexpr std::uint32_t kOthers = 12;
    for (std::uint32_t xid = 2; xid < 2 + kOthers; ++xid) {
        client.call(xid, kNfs, 3, 1, fh_args(*fs, held));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // one by one
    }
    held_gate.release();
    std::set<std::uint32_t> answered;
    for (std::uint32_t i = 0; i < kOthers; ++i) {
        const auto reply = client.reply();
        if (!reply) break;
        answered.insert(reply->xid);
    }
    slow_gate.release();
    EXPECT_EQ(answered.size(), kOthers);
    EXPECT_FALSE(answered.contains(1)) << "the read was held all along";
    const auto last = client.reply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->xid, 1U);
}

TEST(Server, PipelinedCallsAllGetTheirReplies) {
    auto fs = std::make_shared<testing::MemoryFs>();
    ServerOptions options;
    options.calls_per_connection = 4;  // the reader waits for room many times over
    RunningServer server(fs, options);
    RawClient client(server.port());
    constexpr std::uint32_t kCalls = 300;
    for (std::uint32_t xid = 1; xid <= kCalls; ++xid)
        client.call(xid, kNfs, 3, 1, fh_args(*fs, 1));
    std::set<std::uint32_t> seen;
    for (std::uint32_t i = 0; i < kCalls; ++i) {
        const auto reply = client.reply();
        ASSERT_TRUE(reply);
        seen.insert(reply->xid);
    }
    EXPECT_EQ(seen.size(), kCalls);
}

TEST(Server, RetransmittedChangesAnswerAsTheFirstTime) {
    auto fs = std::make_shared<testing::MemoryFs>();
    fs->add_file(1, "a.txt", "a");
    RunningServer server(fs);
    RawClient client(server.port());

    auto status_of = [](const RawReply& reply) {
        XdrReader r(reply.body);
        EXPECT_EQ(accept_stat(reply, r), 0U);
        return r.u32();
    };
    Args remove;
    remove.opaque(fs->id_to_fh(1).bytes()).string("a.txt");
    Args create;  // exclusive, with its verifier
    create.opaque(fs->id_to_fh(1).bytes()).string("new.txt").u32(2).u32(0xaa).u32(0xbb);
    for (const auto& [xid, proc, args] :
         {std::tuple{10U, 12U, remove.bytes()}, std::tuple{11U, 8U, create.bytes()}}) {
        const int before = fs->changes.load();
        client.call(xid, kNfs, 3, proc, args);
        const auto first = client.reply();
        client.call(xid, kNfs, 3, proc, args);
        const auto again = client.reply();
        ASSERT_TRUE(first && again);
        EXPECT_EQ(status_of(*first), 0U) << "proc " << proc;
        EXPECT_EQ(again->body, first->body) << "proc " << proc;
        EXPECT_EQ(fs->changes.load(), before + 1) << "proc " << proc << " ran once";
    }
    // A new call (new xid) runs again and now fails.
    client.call(12, kNfs, 3, 12, remove.bytes());
    EXPECT_EQ(status_of(*client.reply()), static_cast<std::uint32_t>(nfsstat3::NFS3ERR_NOENT));
}

TEST(Server, SurvivesHostileStreams) {
    auto fs = std::make_shared<testing::MemoryFs>();
    RunningServer server(fs);
    const std::vector<std::vector<std::uint8_t>> streams = {
        {0xff, 0xff, 0xff, 0xff},                                         // 2 GiB record
        {0x80, 0x00, 0x00, 0x04, 0, 0, 0, 1},                             // header cut short
        {0x80, 0x00, 0x00, 0x00},                                         // empty record
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0, 0, 0},  // empty fragments
        {0x80, 0x00, 0x00, 0x08, 0, 0, 0, 1, 0, 0, 0, 1},                 // a reply, not a call
        {0x80, 0x20, 0x00, 0x00, 1, 2, 3},                                // 2 MiB promised, 3 sent
    };
    for (const auto& stream : streams) {
        RawClient client(server.port());
        client.send_raw(std::as_bytes(std::span(stream)));
    }
    // Still serving, and a call in many fragments works.
    RawClient client(server.port());
    client.call(77, kNfs, 3, 1, fh_args(*fs, 1), 5);
    const auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->xid, 77U);
    XdrReader r(reply->body);
    EXPECT_EQ(accept_stat(*reply, r), 0U);
    EXPECT_EQ(r.u32(), 0U);
}

TEST(Server, RefusesPeersOfOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto fs = std::make_shared<testing::MemoryFs>();
    RunningServer server(fs);
    const auto port = server.port();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        RawClient client(port);
        client.call(1, kNfs, 3, 0, {});
        ::_exit(client.reply() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's call was answered";
    RawClient owner(port);
    owner.call(2, kNfs, 3, 0, {});
    EXPECT_TRUE(owner.reply().has_value());
}

TEST(Server, StopsWithConnectionsOpen) {
    auto fs = std::make_shared<testing::MemoryFs>();
    RunningServer server(fs);
    RawClient idle(server.port());
    RawClient busy(server.port());
    busy.call(1, kNfs, 3, 0, {});
    ASSERT_TRUE(busy.reply());
    server.stop();
    EXPECT_FALSE(idle.reply().has_value()) << "connection closed by the stop";
}

std::vector<std::byte> create_args(testing::MemoryFs& fs, std::string_view name) {
    Args a;
    a.opaque(fs.id_to_fh(1).bytes()).string(name);
    for (int word = 0; word < 7; ++word)
        a.u32(0);  // unchecked, and no attributes
    return a.bytes();
}

// A stop while a change runs and others wait behind it: the running one finishes, the waiting
// ones never run, and nothing that the stop took down is touched (this runs under ASan too).
TEST(Server, StopDropsQueuedCallsAndWaitsForTheRunningOne) {
    auto fs = std::make_shared<testing::MemoryFs>();
    Gate gate;
    std::atomic<bool> started{false};
    fs->before_change = [&](std::string_view name) {
        if (name != "first") return;
        started = true;
        started.notify_all();
        gate.wait();
    };
    ServerOptions options;
    options.meta_threads = 1;
    RunningServer server(fs, options);
    RawClient client(server.port());
    client.call(1, kNfs, 3, 8, create_args(*fs, "first"));
    started.wait(false);
    constexpr int kQueued = 10;
    for (int i = 0; i < kQueued; ++i) {
        client.call(static_cast<std::uint32_t>(10 + i), kNfs, 3, 8,
                    create_args(*fs, "queued" + std::to_string(i)));
    }
    // Time for the server to read them; should it not have, the test shows nothing but passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::jthread stopping([&] { server.stop(); });
    // The stop closes the connection while "first" still waits.
    EXPECT_FALSE(client.reply().has_value());
    gate.release();
    stopping.join();
    EXPECT_TRUE(fs->exists("first"));
    EXPECT_EQ(fs->changes.load(), 1) << "calls queued at the stop ran";
    for (int i = 0; i < kQueued; ++i)
        EXPECT_FALSE(fs->exists("queued" + std::to_string(i)));
}

}  // namespace
}  // namespace tundro::nfs::test
