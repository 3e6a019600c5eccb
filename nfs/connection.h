// One client connection: reads call records, and sends each reply whole when it is ready (a
// write lock keeps replies from interleaving). A call that arrives alone, with nothing behind
// it to read, is answered by the reading thread itself, which saves a thread hand-off; changes,
// and calls that arrive in a batch, go to a worker lane. While the reading thread answers, the
// watcher stands by on the socket and hands on whatever arrives, so a slow call holds up no
// other call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>

#include "nfs/drc.h"
#include "nfs/fd.h"
#include "nfs/record.h"
#include "nfs/rpc.h"
#include "nfs/workers.h"

namespace tundro::nfs {

class Watcher;

// What every connection of a server shares.
struct ConnectionContext {
    std::span<Program* const> programs;
    Workers* meta = nullptr;
    Workers* data = nullptr;
    DuplicateCache* drc = nullptr;
    // None, or one that cannot watch: every call goes to a worker lane.
    Watcher* watcher = nullptr;
    std::size_t max_record = 0;
    std::size_t calls_per_connection = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Fd fd, Peer peer, const ConnectionContext& context)
        : fd_(std::move(fd)), peer_(peer), context_(context), records_(context.max_record) {}

    // Reads and dispatches calls until the peer closes, the stream breaks or stop is requested.
    void serve(std::stop_token stop);
    // Sends one sealed reply record; false when the connection is broken.
    bool send(std::span<const std::byte> head, std::span<const std::byte> payload = {});
    // Ends the connection at once: blocked reads and sends return.
    void shut();
    // The watcher's turn while the reading thread answers a call: reads what has arrived and
    // hands each call to a worker lane, then arms the watcher again.
    void stand_in(std::span<std::byte> buffer, Watcher& watcher);

  private:
    enum class Read { more, drained, closed };
    struct Route {
        Program* program = nullptr;  // none: no program or version served here
        Lane lane = Lane::quick;
    };

    // One receive into the record assembler; each complete record goes to on_record with
    // whether nothing follows it in what was received. Needs reading_.
    template <typename OnRecord>
    Read receive(std::span<std::byte> buffer, int flags, OnRecord&& on_record);
    // A call read by the reading thread; role is given when nothing else waits to be read.
    bool handle(std::vector<std::byte> record, std::stop_token stop,
                std::unique_lock<std::mutex>* role);
    // A call read by the watcher: handed on without waiting.
    bool hand_on(std::vector<std::byte> record);
    Route route(const CallHeader& header) const;
    void post(std::vector<std::byte> record, const CallHeader& header, Route route);
    // Runs one call: its reply, or none when the duplicate-request cache sends it.
    std::optional<Reply> answer(const CallHeader& header, Program* program);
    void run_call(std::vector<std::byte> record, const CallHeader& header, Program* program);
    bool room();
    void release();

    Fd fd_;
    Peer peer_;
    const ConnectionContext& context_;
    std::mutex write_mutex_;
    std::mutex calls_mutex_;
    std::condition_variable_any calls_changed_;
    std::size_t calls_ = 0;
    // Whoever holds reading_ reads the socket: the connection's thread, or the watcher while
    // that thread answers a call (answering_).
    std::mutex reading_;
    RecordAssembler records_;
    std::atomic<bool> answering_{false};
    std::atomic<bool> parked_{false};  // the watcher waits for room to read more
};

}  // namespace tundro::nfs
