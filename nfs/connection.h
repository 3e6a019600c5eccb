// One client connection. Its thread reads call records and writes out the replies the socket
// could not take at once; no other thread ever waits on the socket. A call that arrives alone,
// with nothing behind it to read, is answered by the reading thread itself, which saves a thread
// hand-off; changes, and calls that arrive in a batch, go to a worker lane. While the reading
// thread answers, the watcher stands by on the socket and hands on whatever arrives, so a slow
// call holds up no other call.
//
// A finished reply goes straight into the socket when it has room, else into the connection's
// queue. No more calls are read while the connection has its limit of calls in progress, its
// queue of replies is full, or the server holds its limit of record bytes; a connection whose
// queue stays full, whose record stops arriving, or that stays idle too long is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/guarded.h"
#include "nfs/drc.h"
#include "nfs/record.h"
#include "nfs/record_budget.h"
#include "nfs/rpc.h"
#include "nfs/workers.h"

namespace tundro::nfs {

class Watcher;

using Clock = std::chrono::steady_clock;

struct ConnectionLimits {
    std::size_t max_record = 0;
    std::size_t calls = 0;        // in progress at once
    std::size_t reply_bytes = 0;  // queued replies at which reading stops
    std::chrono::milliseconds send_timeout{};
    std::chrono::milliseconds record_timeout{};
    std::chrono::milliseconds record_progress_timeout{};
    std::chrono::milliseconds idle_timeout{};
};

// What every connection of a server shares; it outlives them all.
struct ConnectionContext {
    std::span<Program* const> programs;
    Workers* meta = nullptr;
    Workers* data = nullptr;
    DuplicateCache* drc = nullptr;
    // None, or one that cannot watch: every call goes to a worker lane.
    Watcher* watcher = nullptr;
    RecordBudget* budget = nullptr;
    ConnectionLimits limits;
    std::function<void(std::string_view)> log;
    std::function<void(std::string_view)> trace;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(base::Fd fd, Peer peer, const ConnectionContext& context);

    // False when the connection could not be set up (out of descriptors).
    bool ok() const { return static_cast<bool>(fd_) && static_cast<bool>(wake_); }
    // Reads and dispatches calls until the peer closes, the stream breaks, a time-out closes it
    // or stop is requested.
    void serve(std::stop_token stop);
    // Sends one sealed reply, or queues what the socket does not take now; false when the
    // connection is broken.
    bool send(Reply reply);
    // Ends the connection at once.
    void shut();
    // Reading may go on: room was made for calls, replies or records.
    void resume();
    // Since when nothing has been in progress (no call, no partial record, no reply queued);
    // none while something is.
    std::optional<Clock::time_point> idle_since() const;
    // Since when a call has been arriving, while one is partly read; none otherwise.
    std::optional<Clock::time_point> record_since() const;
    // Whether a call of this connection has been answered: a client at work, not one that
    // only holds a slot.
    bool served() const { return served_.load(); }
    // The watcher's turn while the reading thread answers a call: reads what has arrived and
    // hands each call to a worker lane, then arms the watcher again.
    void stand_in(std::span<std::byte> buffer, Watcher& watcher);

  private:
    enum class Read { more, drained, paused, closed };
    enum class Next { go_on, pause, close };
    struct Route {
        Program* program = nullptr;  // none: no program or version served here
        Lane lane = Lane::quick;
    };
    struct Reading {
        RecordAssembler records;
        // Received while no more calls could be taken; read first when they can.
        std::vector<std::byte> held;
        Clock::time_point record_started;
        Clock::time_point record_progress;  // the last bytes of the record in progress
    };
    using Role = base::Guarded<Reading>::Locked<Reading>;
    struct Outbox {
        std::deque<Reply> replies;
        std::size_t front_sent = 0;  // bytes of the first reply already written
        std::size_t bytes = 0;       // not yet written
        bool broken = false;
        std::optional<Clock::time_point> full_since;
    };

    // One receive into the record assembler; each complete record goes to on_record with
    // whether nothing follows it in what was received.
    template <typename OnRecord>
    Read receive(Reading& in, std::span<std::byte> buffer, int flags, OnRecord&& on_record);
    template <typename OnRecord>
    Read take(Reading& in, std::span<const std::byte> data, OnRecord&& on_record);
    // Whether another call may be read now.
    bool may_read();
    // A call read by the reading thread; role is given when nothing else waits to be read.
    bool handle(std::vector<std::byte> record, std::optional<Role>* role);
    // A call read by the watcher: handed on without waiting.
    bool hand_on(std::vector<std::byte> record);
    Route route(const CallHeader& header) const;
    void post(std::vector<std::byte> record, RecordBudget::Lease lease, const CallHeader& header,
              Route route);
    // Runs one call: its reply, or none when the duplicate-request cache sends it.
    std::optional<Reply> answer(const CallHeader& header, Program* program);
    void run_call(const CallHeader& header, Program* program);
    // A call is done; from_reader when the reading thread answered it itself.
    void release(bool from_reader);
    // Writes queued replies as far as the socket takes them; false when it is broken.
    bool flush(Outbox& out);
    // Writes queued replies and keeps the queue's state; false when the connection is broken.
    bool pump();
    // Why the connection is closed now, or when to look again.
    std::optional<std::string_view> overdue(const Reading& in, bool reading, Clock::time_point now,
                                            Clock::time_point& next);
    void wake();

    base::Fd fd_;
    base::Fd wake_;  // an eventfd: the connection's thread waits on it beside the socket
    Peer peer_;
    const ConnectionContext& context_;
    // Whoever holds it reads the socket: the connection's thread, or the watcher while that
    // thread answers a call (answering_).
    base::Guarded<Reading> reading_;
    base::Guarded<Outbox> out_;
    std::atomic<std::size_t> calls_{0};
    std::atomic<bool> answering_{false};
    std::atomic<bool> parked_{false};  // the watcher waits for room to read more
    std::atomic<bool> served_{false};
    std::atomic<Clock::rep> idle_since_;
    std::atomic<Clock::rep> record_since_;
};

}  // namespace tundro::nfs
