// One client connection: reads call records, answers quick calls itself and hands the others to
// a worker lane, and sends each reply whole when it is ready (a write lock keeps replies from
// interleaving).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>

#include "nfs/drc.h"
#include "nfs/fd.h"
#include "nfs/rpc.h"
#include "nfs/workers.h"

namespace tundro::nfs {

// What every connection of a server shares.
struct ConnectionContext {
    std::span<Program* const> programs;
    Workers* meta = nullptr;
    Workers* data = nullptr;
    DuplicateCache* drc = nullptr;
    std::size_t max_record = 0;
    std::size_t calls_per_connection = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Fd fd, Peer peer, const ConnectionContext& context)
        : fd_(std::move(fd)), peer_(peer), context_(context) {}

    // Reads and dispatches calls until the peer closes, the stream breaks or stop is requested.
    void serve(std::stop_token stop);
    // Sends one sealed reply record; false when the connection is broken.
    bool send(std::span<const std::byte> head, std::span<const std::byte> payload = {});
    // Ends the connection at once: blocked reads and sends return.
    void shut();

  private:
    bool handle(std::vector<std::byte> record, std::stop_token stop);
    void run_call(std::vector<std::byte> record, const CallHeader& header, Program* program);
    void release();

    Fd fd_;
    Peer peer_;
    const ConnectionContext& context_;
    std::mutex write_mutex_;
    std::mutex calls_mutex_;
    std::condition_variable_any calls_changed_;
    std::size_t calls_ = 0;
};

}  // namespace tundro::nfs
