// The server under clients that do not play along: ones that never read their replies, that
// trickle a record or say nothing, and many that pipeline large records at once. None of them
// may hold up or lock out a well-behaved client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nfs/testing/memory_fs.h"
#include "nfs/tests/client.h"

namespace tundro::nfs::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kNfs = 100003;
constexpr std::uint32_t kMiB = 1U << 20;

// What the server logs, for the tests to wait on.
class Log {
  public:
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            {
                std::scoped_lock lock(mutex_);
                lines_.emplace_back(line);
            }
            changed_.notify_all();
        };
    }
    // Whether a line containing text comes within a generous bound.
    bool wait_for(std::string_view text) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] {
            for (const auto& l : lines_) {
                if (l.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

std::vector<std::byte> read_args(testing::MemoryFs& fs, fileid3 id, std::uint32_t count) {
    Args a;
    a.opaque(fs.id_to_fh(id).bytes()).u64(0).u32(count);
    return a.bytes();
}

// Whether a new client is served: it may be turned away while slots are taken, so it tries
// again for a while.
bool new_client_served(std::uint16_t port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        RawClient client(port);
        client.call(1, kNfs, 3, 0, {});
        if (client.reply()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Record bytes of one call, as RawClient::call would send it.
std::vector<std::byte> call_record(std::uint32_t xid, std::uint32_t proc,
                                   std::span<const std::byte> args) {
    std::vector<std::byte> body;
    XdrWriter w(body);
    for (const std::uint32_t word : {xid, 0U, 2U, kNfs, 3U, proc, 0U, 0U, 0U, 0U})
        w.u32(word);  // AUTH_NONE, no verifier
    body.insert(body.end(), args.begin(), args.end());
    std::vector<std::byte> wire;
    XdrWriter(wire).u32(0x8000'0000U | static_cast<std::uint32_t>(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
    return wire;
}

TEST(ServerLimits, ClientThatNeverReadsHoldsUpNoOther) {
    auto fs = std::make_shared<testing::MemoryFs>();
    const auto big = fs->add_file(1, "big.bin", std::string(kMiB, 'b'));
    Log log;
    ServerOptions options;
    options.data_threads = 1;
    options.meta_threads = 1;
    options.reply_queue_bytes = 2 * kMiB;
    options.send_timeout = 300ms;
    options.log = log.sink();
    RunningServer server(fs, options);

    // Far more reply bytes than the sockets between us hold, sent at once, never read.
    RawClient hog(server.port());
    std::vector<std::byte> calls;
    for (std::uint32_t xid = 1; xid <= 48; ++xid) {
        const auto record = call_record(xid, 6, read_args(*fs, big, kMiB));
        calls.insert(calls.end(), record.begin(), record.end());
    }
    hog.send_raw(calls);
    std::this_thread::sleep_for(100ms);  // the hog's calls go first

    // Two reads at once: the first goes to the one data worker.
    RawClient other(server.port());
    std::vector<std::byte> two = call_record(100, 6, read_args(*fs, big, 10));
    const auto second = call_record(101, 6, read_args(*fs, big, 10));
    two.insert(two.end(), second.begin(), second.end());
    other.send_raw(two);
    for (int i = 0; i < 2; ++i) {
        const auto reply = other.reply();
        ASSERT_TRUE(reply) << "the other client was held up";
        XdrReader r(reply->body);
        EXPECT_EQ(accept_stat(*reply, r), 0U);
        EXPECT_EQ(r.u32(), 0U);
    }
    EXPECT_TRUE(log.wait_for("does not read its replies"));
}

// Every slot taken by clients that trickle a record, or send nothing at all: a new client is
// still served, once the records run out of time or by closing the connection idle longest.
TEST(ServerLimits, SlowOrSilentClientsDoNotLockOthersOut) {
    struct Case {
        const char* what;
        bool trickle;
        const char* logged;
    };
    for (const auto& c : {Case{"records trickling in", true, "call stopped arriving"},
                          Case{"silent connections", false, "idle longest"}}) {
        SCOPED_TRACE(c.what);
        auto fs = std::make_shared<testing::MemoryFs>();
        Log log;
        ServerOptions options;
        options.max_connections = 4;
        options.record_timeout = 300ms;
        options.log = log.sink();
        RunningServer server(fs, options);
        std::vector<std::unique_ptr<RawClient>> slow;
        for (std::size_t i = 0; i < options.max_connections; ++i) {
            slow.push_back(std::make_unique<RawClient>(server.port()));
            ASSERT_TRUE(slow.back()->connected());
            // A 1 MiB record announced, with one byte of it.
            if (c.trickle) slow.back()->send_raw(std::as_bytes(std::span("\x80\x10\x00\x00x", 5)));
        }
        std::atomic<bool> done{false};
        std::jthread trickling([&] {
            while (c.trickle && !done) {
                for (auto& s : slow)
                    s->send_raw(std::as_bytes(std::span("y", 1)));
                std::this_thread::sleep_for(20ms);
            }
        });
        std::this_thread::sleep_for(50ms);  // every slow client is in before the new one
        EXPECT_TRUE(new_client_served(server.port()));
        EXPECT_TRUE(log.wait_for(c.logged));
        done = true;
    }
}

// Clients that announce a large call, send a few bytes of it and stop: they neither hold every
// slot until their whole record time is up, nor stay open long past their last byte.
TEST(ServerLimits, StalledCallsAreClosedSoonAndGiveWayToNewClients) {
    struct Case {
        const char* what;
        std::size_t stalled;  // clients that stall, each in its own slot
        std::chrono::milliseconds progress;
        const char* logged;
    };
    for (const auto& c : {Case{"every slot stalled", 4, 60s, "for a new client"},
                          Case{"one stalled", 1, 200ms, "call stopped arriving"}}) {
        SCOPED_TRACE(c.what);
        auto fs = std::make_shared<testing::MemoryFs>();
        Log log;
        ServerOptions options;
        options.max_connections = 4;
        options.record_progress_timeout = c.progress;
        options.log = log.sink();
        RunningServer server(fs, options);
        std::vector<std::unique_ptr<RawClient>> stalled;
        for (std::size_t i = 0; i < c.stalled; ++i) {
            stalled.push_back(std::make_unique<RawClient>(server.port()));
            ASSERT_TRUE(stalled.back()->connected());
            // A 1 MiB record announced, with three bytes of it.
            stalled.back()->send_raw(
                std::as_bytes(std::span("\x80\x10\x00\x00"
                                        "xyz",
                                        7)));
        }
        // Every stalled client is in before the new one (a loaded machine may not have read
        // their bytes yet: then they count as idle, and one of them goes all the same).
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(new_client_served(server.port()));
        EXPECT_TRUE(log.wait_for(c.logged));
    }
}

// Slots all taken by clients that keep a call arriving a byte at a time and come back when
// closed: a new one pushes out another of them, never the idle connection of a client at work
// (a mount's, whose next call would fail).
TEST(ServerLimits, TricklingClientsDoNotPushOutAClientAtWork) {
    auto fs = std::make_shared<testing::MemoryFs>();
    Log log;
    ServerOptions options;
    options.max_connections = 4;
    options.log = log.sink();
    RunningServer server(fs, options);
    RawClient working(server.port());
    working.call(1, kNfs, 3, 0, {});
    ASSERT_TRUE(working.reply());

    std::vector<std::unique_ptr<RawClient>> trickling;
    std::mutex mutex;
    const auto add = [&] {
        auto c = std::make_unique<RawClient>(server.port());
        c->send_raw(std::as_bytes(std::span("\x80\x10\x00\x00x", 5)));
        std::scoped_lock lock(mutex);
        trickling.push_back(std::move(c));
    };
    for (std::size_t i = 0; i + 1 < options.max_connections; ++i)
        add();
    std::atomic<bool> done{false};
    std::jthread keep_going([&] {
        while (!done) {
            {
                std::scoped_lock lock(mutex);
                for (auto& c : trickling)
                    c->send_raw(std::as_bytes(std::span("y", 1)));
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    // Every trickling record is under way before the newcomers come.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 3; ++i)
        add();
    EXPECT_TRUE(log.wait_for("whose call began first"));
    working.call(2, kNfs, 3, 0, {});
    EXPECT_TRUE(working.reply()) << "the connection at work was closed";
    done = true;
}

TEST(ServerTrace, EachCallAnsweredIsTraced) {
    auto fs = std::make_shared<testing::MemoryFs>();
    Log trace;
    ServerOptions options;
    options.trace = trace.sink();
    RunningServer server(fs, options);
    RawClient client(server.port());
    client.call(0x2a, kNfs, 3, 0, {});
    ASSERT_TRUE(client.reply());
    EXPECT_TRUE(trace.wait_for("NULL xid 0x2a: "));
}

TEST(ServerLimits, IdleConnectionIsClosed) {
    auto fs = std::make_shared<testing::MemoryFs>();
    Log log;
    ServerOptions options;
    options.idle_timeout = 200ms;
    options.log = log.sink();
    RunningServer server(fs, options);
    RawClient client(server.port());
    client.call(1, kNfs, 3, 0, {});
    ASSERT_TRUE(client.reply());
    EXPECT_TRUE(log.wait_for("closed an idle connection"));
    EXPECT_FALSE(client.reply().has_value());
}

// Sends what the server takes without waiting, until it has taken nothing for a while; the
// number of bytes taken.
std::size_t push_until_refused(int fd, std::span<const std::byte> bytes) {
    std::size_t sent = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (sent < bytes.size() && std::chrono::steady_clock::now() - last_progress < 500ms) {
        const auto n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            last_progress = std::chrono::steady_clock::now();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    return sent;
}

// A client that pipelines large writes while the workers are busy: once the server holds its
// limit of record bytes it reads no connection, not even a new one, until calls finish; then
// every write is done.
TEST(ServerLimits, QueuedRecordBytesAreBounded) {
    auto fs = std::make_shared<testing::MemoryFs>();
    const auto slow = fs->add_file(1, "slow.bin", "slow");
    const auto target = fs->add_file(1, "target.bin", "");
    Gate gate;
    std::atomic<int> held{0};
    fs->before_read = [&](fileid3 id) {
        if (id != slow) return;
        ++held;
        held.notify_all();
        gate.wait();
    };
    const auto wait_held = [&](int n) {
        for (int now = held.load(); now < n; now = held.load())
            held.wait(now);
    };
    ServerOptions options;
    options.data_threads = 1;
    options.queued_record_bytes = 4 * kMiB;
    RunningServer server(fs, options);

    // Two reads at once hold the one data worker and the holder's reading thread.
    RawClient holder(server.port());
    auto two = call_record(1, 6, read_args(*fs, slow, 4));
    const auto second = call_record(2, 6, read_args(*fs, slow, 4));
    two.insert(two.end(), second.begin(), second.end());
    holder.send_raw(two);
    wait_held(2);
    // The writer's reading thread answers a read of its own; what follows is handed on.
    RawClient writer(server.port());
    writer.send_raw(call_record(100, 6, read_args(*fs, slow, 4)));
    wait_held(3);

    constexpr std::uint32_t kCalls = 16;
    std::vector<std::byte> writes;
    for (std::uint32_t xid = 1; xid <= kCalls; ++xid) {
        Args a;
        a.opaque(fs->id_to_fh(target).bytes()).u64(std::uint64_t{xid} * kMiB).u32(kMiB).u32(0);
        a.opaque(std::vector<std::byte>(kMiB, std::byte{'w'}));
        const auto record = call_record(xid, 7, a.bytes());
        writes.insert(writes.end(), record.begin(), record.end());
    }
    const auto sent = push_until_refused(writer.fd(), writes);

    RawClient probe(server.port());
    probe.call(1, kNfs, 3, 0, {});
    pollfd answer{probe.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&answer, 1, 300), 0) << "read while the server holds its limit";

    gate.release();
    EXPECT_TRUE(probe.reply().has_value());
    writer.send_raw(std::span(writes).subspan(sent));
    for (std::uint32_t i = 0; i <= kCalls; ++i) {  // and the read
        const auto reply = writer.reply();
        ASSERT_TRUE(reply) << "write " << i << " not answered";
        XdrReader r(reply->body);
        ASSERT_EQ(accept_stat(*reply, r), 0U);
        EXPECT_EQ(r.u32(), 0U);
    }
}

}  // namespace
}  // namespace tundro::nfs::test
