// The NFS server: portmap v2, MOUNT v3 and NFS v3 on one TCP port of 127.0.0.1, serving one
// FileSystem. Only local peers running as this process's user, or as root, are served.
//
//   auto server = Server::bind(fs, {.port = 0});   // 0: any free port
//   std::jthread task([&](std::stop_token stop) { (*server)->run(stop); });
//   ... (*server)->port() ...
//
// Many calls of one connection run at once and each reply goes out when its call finishes;
// reads, writes and commits run on threads of their own so that a slow read holds up no
// metadata call. A call that arrives alone is answered by the thread that read it, with a
// watcher standing by to read and hand on any call that arrives meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "nfs/error.h"
#include "nfs/filesystem.h"

namespace tundro::nfs {

struct ServerOptions {
    std::uint16_t port = 0;
    // Largest read, write or listing answered in one call (what FSINFO offers at most).
    std::uint32_t max_io = 1U << 20;
    std::size_t meta_threads = 8;
    std::size_t data_threads = 16;
    // Calls of one connection in progress at once; reading more waits until one is answered.
    std::size_t calls_per_connection = 64;
    // Replies of one connection waiting for the client to read them: at this many bytes the
    // connection is not read until they drain, and it is closed when they stay that many for
    // send_timeout.
    std::size_t reply_queue_bytes = 8U << 20;
    std::chrono::milliseconds send_timeout{60'000};
    // A call must arrive whole within this time of its first byte, and with no pause longer
    // than record_progress_timeout between its bytes.
    std::chrono::milliseconds record_timeout{30'000};
    std::chrono::milliseconds record_progress_timeout{5'000};
    // A connection with no call, reply or record in progress is closed after this long; at
    // max_connections the one idle longest is closed for a new client, or, with none idle, the
    // one whose call in progress began first.
    std::chrono::milliseconds idle_timeout{360'000};
    std::size_t max_connections = 64;
    // Bytes of calls read and not yet answered, all connections together; beyond it no
    // connection is read until calls finish.
    std::size_t queued_record_bytes = 64U << 20;
    std::size_t duplicate_cache = 4096;
    // Where the server tells of refused peers and broken connections; nothing when empty.
    std::function<void(std::string_view)> log;
    // One line per call answered (procedure, xid, time taken); nothing when empty.
    std::function<void(std::string_view)> trace;
};

class Server {
  public:
    // Binds 127.0.0.1 on options.port.
    static std::expected<std::unique_ptr<Server>, Error> bind(std::shared_ptr<FileSystem> fs,
                                                              ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The bound port, also when an ephemeral one was asked for.
    std::uint16_t port() const;

    // Serves until stop is requested, then closes every connection and returns once no call
    // runs any more. Call it once.
    void run(std::stop_token stop);

    struct State;
    explicit Server(std::unique_ptr<State> state);

  private:
    std::unique_ptr<State> state_;
};

}  // namespace tundro::nfs
