/*
 * Runs one client connection from received bytes to sent replies. serve() polls the socket and an
 * eventfd; receive() and take() turn bytes into records, and handle() decodes them and answers on
 * the reading thread or posts to a worker lane. Both ways lead to answer() and then send(), which
 * appends to the outbox and writes what the socket takes. The lock on reading_ decides who reads:
 * handle() gives it up while it answers, so that stand_in() can read in its place. calls_ counts a
 * call from its decoding until release().
 */
#include "nfs/connection.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <variant>

#include "nfs/watcher.h"

namespace tundro::nfs {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
// Receives in one turn before the thread looks at the replies again.
constexpr int kReadRounds = 16;
// Pieces written in one call: the head and payload of several replies.
constexpr std::size_t kMaxPieces = 64;
constexpr Clock::rep kBusy = std::numeric_limits<Clock::rep>::max();

constexpr std::uint32_t kTracedProgram = 100003;
constexpr std::array<std::string_view, 22> kNfs3Procedures = {
    "NULL",    "GETATTR",     "SETATTR", "LOOKUP", "ACCESS",   "READLINK", "READ",   "WRITE",
    "CREATE",  "MKDIR",       "SYMLINK", "MKNOD",  "REMOVE",   "RMDIR",    "RENAME", "LINK",
    "READDIR", "READDIRPLUS", "FSSTAT",  "FSINFO", "PATHCONF", "COMMIT"};

void trace_call(const std::function<void(std::string_view)>& trace, const CallHeader& h,
                Clock::duration took, const Reply& reply) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    const auto bytes = reply.wire_size();
    if (h.prog == kTracedProgram && h.proc < kNfs3Procedures.size()) {
        trace(fmt::format("{} xid {:#x}: {} us, {} bytes", kNfs3Procedures[h.proc], h.xid, us,
                          bytes));
    } else {
        trace(fmt::format("program {} v{} procedure {} xid {:#x}: {} us, {} bytes", h.prog, h.vers,
                          h.proc, h.xid, us, bytes));
    }
}

// Rounds up: with 0.4 ms left it waits 1 ms, where rounding down would give 0 and spin until the
// deadline. A deadline already past gives 0, and none at all gives -1, which waits without end.
int poll_timeout(Clock::time_point now, Clock::time_point next) {
    if (next == Clock::time_point::max()) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

}  // namespace

Connection::Connection(base::Fd fd, Peer peer, const ConnectionContext& context)
    : fd_(std::move(fd)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      peer_(peer),
      context_(context),
      reading_(Reading{RecordAssembler(context.limits.max_record), {}, {}, {}}),
      idle_since_(Clock::now().time_since_epoch().count()),
      record_since_(kBusy) {}

void Connection::wake() {
    const std::uint64_t one = 1;
    // The eventfd adds up, so several wakes before the next read cost one turn of the loop. A
    // write refused for a full counter loses nothing: the eventfd is readable already.
    [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
}

// Shuts the socket down without closing the descriptor, so its number cannot pass to another
// socket while other threads still use it.
void Connection::shut() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    wake();
}

void Connection::resume() {
    wake();
    // The watcher stopped for want of room while the reading thread answers: it reads again.
    if (parked_.exchange(false) && answering_.load() && context_.watcher != nullptr) {
        context_.watcher->arm(fd_.get());
    }
}

std::optional<Clock::time_point> Connection::record_since() const {
    const auto since = record_since_.load();
    if (since == kBusy) return std::nullopt;
    return Clock::time_point(Clock::duration(since));
}

std::optional<Clock::time_point> Connection::idle_since() const {
    const auto since = idle_since_.load();
    if (since == kBusy) return std::nullopt;
    return Clock::time_point(Clock::duration(since));
}

// The caller holds the outbox lock. True also when bytes are left over: serve() sees them and
// polls for POLLOUT.
bool Connection::flush(Outbox& out) {
    while (!out.replies.empty()) {
        std::array<iovec, kMaxPieces> iov{};
        std::size_t count = 0;
        // front_sent may reach past the head: with 150 bytes sent of a 100-byte head and a
        // 1000-byte payload, the head is skipped and the payload goes on from byte 50. Empty parts
        // are passed over too.
        std::size_t skip = out.front_sent;
        for (auto& reply : out.replies) {
            if (count + 2 > iov.size()) break;
            for (const std::span<std::byte> part :
                 {std::span<std::byte>(reply.head),
                  std::span<std::byte>(reply.payload.get(), reply.payload_size)}) {
                if (skip >= part.size()) {
                    skip -= part.size();
                    continue;
                }
                iov[count++] = {part.data() + skip, part.size() - skip};
                skip = 0;
            }
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE, which ends the process by
        // default. MSG_DONTWAIT matters because the outbox lock is held here.
        const auto n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            out.broken = true;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        out.bytes -= left;
        // The socket may stop anywhere. With front_sent 100 and replies of 300 and 500 bytes, 450
        // written finish the first with 200 and leave front_sent at 250 in the second.
        while (left > 0) {
            const auto rest = out.replies.front().wire_size() - out.front_sent;
            if (left < rest) {
                out.front_sent += left;
                break;
            }
            left -= rest;
            out.replies.pop_front();
            out.front_sent = 0;
        }
    }
    return true;
}

bool Connection::pump() {
    return send(Reply{});
}

bool Connection::send(Reply reply) {
    bool notify = false;
    bool broken = false;
    {
        // Appending and writing happen under one lock, so replies of different threads cannot mix
        // their bytes in the stream.
        auto out = out_.lock();
        if (out->broken) return false;
        const auto limit = context_.limits.reply_bytes;
        const bool was_empty = out->replies.empty();
        const bool was_full = out->bytes >= limit;
        if (!reply.head.empty()) {
            out->bytes += reply.wire_size();
            out->replies.push_back(std::move(reply));
        }
        broken = !flush(*out);
        const bool full = out->bytes >= limit;
        // full_since keeps the start of the present full stretch: a client that drains a little
        // but stays at the limit does not win new time.
        if (!full) {
            out->full_since.reset();
        } else if (!out->full_since) {
            out->full_since = Clock::now();
        }
        // The reading thread now waits for the socket to drain, or may read again.
        notify = (was_empty && !out->replies.empty()) || (was_full && !full);
    }
    if (broken) {
        shut();
        return false;
    }
    if (notify) resume();
    return true;
}

void Connection::release(bool from_reader) {
    served_.store(true);
    // fetch_sub() returns the count before. With a limit of 8, going from 8 to 7 makes room and
    // from 1 to 0 lets the idle time start. A watcher's receive may push the count above 8, but it
    // passes 8 again on the way down.
    const auto before = calls_.fetch_sub(1);
    // Room for calls again, or nothing in progress: the reading thread looks again.
    if (!from_reader && (before == context_.limits.calls || before == 1)) resume();
}

bool Connection::may_read() {
    if (calls_.load() >= context_.limits.calls) return false;
    if (out_.lock()->bytes >= context_.limits.reply_bytes) return false;
    return context_.budget->room(shared_from_this());
}

template <typename OnRecord>
Connection::Read Connection::take(Reading& in, std::span<const std::byte> data,
                                  OnRecord&& on_record) {
    if (!data.empty()) in.record_progress = Clock::now();
    while (!data.empty()) {
        // The start is set at a record's first bytes only; later bytes move record_progress, so a
        // trickle still meets the whole record's time-out.
        if (!in.records.in_progress()) in.record_started = in.record_progress;
        const auto used = in.records.feed(data);
        if (!used) return Read::closed;
        data = data.subspan(*used);
        if (!in.records.ready()) continue;
        // on_record may give up the lock on reading_ while it answers, and the watcher may then
        // feed the same assembler. That happens only when data is empty, so no bytes of ours are
        // left to go in late.
        switch (on_record(in.records.take(), data.empty())) {
            case Next::close:
                return Read::closed;
            case Next::pause:
                in.held.assign(data.begin(), data.end());
                return Read::paused;
            case Next::go_on:
                break;
        }
    }
    return Read::more;
}

template <typename OnRecord>
Connection::Read Connection::receive(Reading& in, std::span<std::byte> buffer, int flags,
                                     OnRecord&& on_record) {
    // Held bytes came before those in the socket, so they go first. held is emptied beforehand
    // because take() may fill it again with a shorter rest.
    if (!in.held.empty()) {
        const auto held = std::exchange(in.held, {});
        return take(in, held, on_record);
    }
    ssize_t n = 0;
    if (in.records.fragment_left() >= buffer.size()) {
        // Large fragments (writes) go straight from the socket into the record.
        const auto space = in.records.fragment_space();
        n = ::recv(fd_.get(), space.data(), space.size(), flags);
        in.records.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0) in.record_progress = Clock::now();
        if (n > 0 && in.records.ready()) {
            switch (on_record(in.records.take(), true)) {
                case Next::close:
                    return Read::closed;
                case Next::pause:
                    return Read::paused;
                case Next::go_on:
                    break;
            }
        }
    } else {
        n = ::recv(fd_.get(), buffer.data(), buffer.size(), flags);
        if (n > 0) {
            const auto read = take(in, {buffer.data(), static_cast<std::size_t>(n)}, on_record);
            if (read != Read::more) return read;
        }
    }
    if (n > 0) return Read::more;
    if (n < 0 && errno == EINTR) return Read::more;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::drained;
    return Read::closed;
}

std::optional<std::string_view> Connection::overdue(const Reading& in, bool reading,
                                                    Clock::time_point now,
                                                    Clock::time_point& next) {
    const auto& limits = context_.limits;
    // Answers whether a deadline has passed and, if not, draws next towards it, so that poll()
    // sleeps until the earliest one. A record begun at 0 s with 60 s in all, and last fed at 10 s
    // with 15 s allowed, gives 25 s.
    const auto past = [&](Clock::time_point when) {
        if (now >= when) return true;
        next = std::min(next, when);
        return false;
    };
    std::optional<Clock::time_point> full_since;
    bool queued = false;
    {
        const auto out = out_.lock();
        full_since = out->full_since;
        queued = out->bytes > 0;
    }
    if (full_since && past(*full_since + limits.send_timeout)) {
        return "closed a connection that does not read its replies";
    }
    const bool partial = in.records.in_progress();
    record_since_.store(partial ? in.record_started.time_since_epoch().count() : kBusy);
    // A record is timed only while it is read: a pause of ours does not count against it. One
    // that stops arriving is closed long before its whole time is up, so that a few stalled
    // clients cannot hold the connection slots.
    if (reading && partial &&
        (past(in.record_started + limits.record_timeout) ||
         past(in.record_progress + limits.record_progress_timeout))) {
        return "closed a connection whose call stopped arriving";
    }
    if (partial || !in.held.empty() || queued || calls_.load() > 0) {
        idle_since_.store(kBusy);
        return std::nullopt;
    }
    auto since = idle_since_.load();
    if (since == kBusy) {
        since = now.time_since_epoch().count();
        idle_since_.store(since);
    }
    if (past(Clock::time_point(Clock::duration(since)) + limits.idle_timeout)) {
        return "closed an idle connection";
    }
    return std::nullopt;
}

void Connection::serve(std::stop_token stop) {
    std::stop_callback on_stop(stop, [this] { shut(); });
    auto* watcher = context_.watcher != nullptr && context_.watcher->ok() &&
                            context_.watcher->add(fd_.get(), weak_from_this())
                        ? context_.watcher
                        : nullptr;
    std::vector<std::byte> buffer(kReadBuffer);
    {
        std::optional<Role> role = reading_.lock();
        const auto on_record = [&](std::vector<std::byte> record, bool alone) {
            if (!handle(std::move(record), alone && watcher != nullptr ? &role : nullptr)) {
                return Next::close;
            }
            return may_read() ? Next::go_on : Next::pause;
        };
        bool was_reading = false;
        while (!stop.stop_requested()) {
            auto now = Clock::now();
            const bool reading = may_read();
            // After a pause both times start afresh, else a half-read record would be overdue for
            // time in which nobody read it.
            if (reading && !was_reading) (*role)->record_started = (*role)->record_progress = now;
            was_reading = reading;
            auto next = Clock::time_point::max();
            if (const auto why = overdue(**role, reading, now, next)) {
                if (context_.log) context_.log(*why);
                break;
            }
            const bool writing = out_.lock()->bytes > 0;
            // Calls received while none could be taken are read at once, not at the next bytes.
            const bool held = reading && !(*role)->held.empty();
            if (held) next = now;
            std::array<pollfd, 2> fds{
                {{fd_.get(), static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)),
                  0},
                 {wake_.get(), POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), poll_timeout(now, next)) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(wake_.get(), &count, sizeof count);
            }
            const auto events = fds[0].revents;
            if ((events & POLLOUT) != 0 && !pump()) break;
            // A hang-up is read as well, since bytes sent before it may still wait; recv() then
            // tells the end.
            if (reading && (held || (events & (POLLIN | POLLHUP | POLLERR)) != 0)) {
                auto read = Read::more;
                for (int round = 0; round < kReadRounds && read == Read::more; ++round) {
                    read = receive(**role, buffer, MSG_DONTWAIT, on_record);
                }
                if (read == Read::closed) break;
            } else if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                break;
            }
        }
    }
    if (watcher != nullptr) watcher->remove(fd_.get());
    // Calls still running hold the connection and answer into the closed socket.
    shut();
}

void Connection::stand_in(std::span<std::byte> buffer, Watcher& watcher) {
    // The watcher does not wait for the lock: if the reading thread holds it, that thread reads.
    // answering_ is looked at under the lock, as handle() sets it before letting go.
    auto role = reading_.try_lock();
    if (!role || !answering_.load()) return;
    // At the limit of calls, replies or records: resume() arms the watcher again.
    const auto room = [this] {
        // Marked before the look, not after: room made between a failed look and a later mark
        // would find parked_ false in resume(), and the watcher would stay unarmed.
        parked_.store(true);
        if (!may_read()) return false;
        parked_.store(false);
        return true;
    };
    // Every call of what was received is handed on: the limits are looked at between receives.
    const auto on_record = [&](std::vector<std::byte> record, bool) {
        return hand_on(std::move(record)) ? Next::go_on : Next::close;
    };
    // A few rounds at most, then the turn goes to other connections; the armed watcher comes
    // back at once while bytes wait.
    for (int round = 0; round < kReadRounds; ++round) {
        if (!room()) return;
        const auto read = receive(**role, buffer, MSG_DONTWAIT, on_record);
        if (read == Read::closed) {
            shut();
            return;
        }
        if (read == Read::drained) break;
    }
    if (answering_.load()) watcher.arm(fd_.get());
}

// An unknown program or version gives no program and the quick lane, so such a call, arriving
// alone, can be answered on the reading thread; post() sends quick calls to the meta workers.
Connection::Route Connection::route(const CallHeader& header) const {
    Program* program = nullptr;
    for (auto* p : context_.programs) {
        if (p->number() == header.prog) program = p;
    }
    if (program == nullptr || header.vers < program->min_version() ||
        header.vers > program->max_version()) {
        return {};  // answered at once with an error
    }
    return {program, program->lane(header)};
}

// Moving the vector keeps its buffer, so the spans in the copied header stay valid. The job also
// owns the lease and a reference to the connection until it is destroyed.
void Connection::post(std::vector<std::byte> record, RecordBudget::Lease lease,
                      const CallHeader& header, Route route) {
    (route.lane == Lane::data ? *context_.data : *context_.meta)
        .post([self = shared_from_this(), record = std::move(record), lease = std::move(lease),
               h = header, p = route.program]() mutable {
            // The header's spans point into the record, which lives as long as this job.
            self->run_call(h, p);
        });
}

bool Connection::handle(std::vector<std::byte> record, std::optional<Role>* role) {
    const auto header = decode_call(record);
    // A record that is not a call is dropped and reading goes on; other header faults return
    // false, which closes the connection.
    if (!header) return header.error() == HeaderFault::not_call;
    calls_.fetch_add(1);
    idle_since_.store(kBusy);
    auto lease = context_.budget->take(record.size());
    const auto where = route(*header);
    if (role == nullptr || where.lane == Lane::meta) {
        post(std::move(record), std::move(lease), *header, where);
        return true;
    }
    // Nothing else waits to be read: answer here, with the watcher standing by. It stands
    // down before the reply goes, since the client's next call may follow the reply at once.
    answering_.store(true);
    // answering_ is already set, so a stand_in() that gets the lock from here on finds its turn
    // valid.
    role->reset();
    if (!context_.watcher->arm(fd_.get())) {
        answering_.store(false);
        *role = reading_.lock();
        post(std::move(record), std::move(lease), *header, where);
        return true;
    }
    auto reply = answer(*header, where.program);
    context_.watcher->disarm(fd_.get());
    // Cleared before the lock is taken back: a stand_in() that checks it after this does not arm
    // again, and the lock below waits until that turn is over.
    answering_.store(false);
    *role = reading_.lock();
    if (reply) send(std::move(*reply));
    release(true);
    return true;
}

bool Connection::hand_on(std::vector<std::byte> record) {
    const auto header = decode_call(record);
    if (!header) return header.error() == HeaderFault::not_call;
    calls_.fetch_add(1);
    idle_since_.store(kBusy);
    auto lease = context_.budget->take(record.size());
    post(std::move(record), std::move(lease), *header, route(*header));
    return true;
}

std::optional<Reply> Connection::answer(const CallHeader& header, Program* program) {
    const Call call{header, peer_};
    // Only calls of a served program with rpcvers 2, accepted credentials and a non-idempotent
    // procedure go through the cache; others run again when repeated.
    const bool cached = program != nullptr && header.rpcvers == 2 &&
                        check_auth(header) == AuthStat::ok && program->non_idempotent(header);
    DrcKey key;
    if (cached) {
        key = drc_key(call);
        // The cache may keep the waiter after this connection has ended; a weak pointer does not
        // hold it alive, and the reply is then dropped.
        std::weak_ptr<Connection> weak = weak_from_this();
        auto seen = context_.drc->begin(key, [weak](std::span<const std::byte> reply) {
            if (auto self = weak.lock()) {
                Reply again;
                again.head.assign(reply.begin(), reply.end());
                self->send(std::move(again));
            }
        });
        if (auto* done = std::get_if<DuplicateCache::Done>(&seen)) {
            Reply again;
            again.head = std::move(done->reply);
            return again;
        }
        // No reply from here: the waiter sends it when the first run finishes, so this call may be
        // released before its reply goes.
        if (std::holds_alternative<DuplicateCache::Running>(seen)) return std::nullopt;
    }
    const auto began = Clock::now();
    auto reply = dispatch(context_.programs, call);
    // Needed after each fresh begin(): an entry left unfinished would keep later duplicates
    // waiting for a reply.
    if (cached) context_.drc->finish(key, reply.head);
    if (context_.trace) trace_call(context_.trace, header, Clock::now() - began, reply);
    return reply;
}

void Connection::run_call(const CallHeader& header, Program* program) {
    // Released after the reply is sent or queued, so the reading thread does not see a moment with
    // no call and no reply and take the connection for idle.
    if (auto reply = answer(header, program)) send(std::move(*reply));
    release(false);
}

}  // namespace tundro::nfs
