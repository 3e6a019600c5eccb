#include "nfs/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <variant>

#include "nfs/record.h"
#include "nfs/watcher.h"

namespace tundro::nfs {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;

}  // namespace

void Connection::shut() {
    ::shutdown(fd_.get(), SHUT_RDWR);
}

bool Connection::send(std::span<const std::byte> head, std::span<const std::byte> payload) {
    std::array<iovec, 2> iov{{{const_cast<std::byte*>(head.data()), head.size()},
                              {const_cast<std::byte*>(payload.data()), payload.size()}}};
    std::size_t first = 0;
    std::scoped_lock lock(write_mutex_);
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = iov.size() - first;
        const auto n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            shut();
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (first < iov.size() && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < iov.size()) {
            iov[first].iov_base = static_cast<std::byte*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

void Connection::release() {
    {
        std::scoped_lock lock(calls_mutex_);
        --calls_;
    }
    calls_changed_.notify_one();
    // The watcher stopped at the limit of calls: there is room again.
    if (parked_.exchange(false) && answering_.load()) context_.watcher->arm(fd_.get());
}

bool Connection::room() {
    std::scoped_lock lock(calls_mutex_);
    return calls_ < context_.calls_per_connection;
}

template <typename OnRecord>
Connection::Read Connection::receive(std::span<std::byte> buffer, int flags, OnRecord&& on_record) {
    ssize_t n = 0;
    if (records_.fragment_left() >= buffer.size()) {
        // Large fragments (writes) go straight from the socket into the record.
        const auto space = records_.fragment_space();
        n = ::recv(fd_.get(), space.data(), space.size(), flags);
        records_.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0 && records_.ready() && !on_record(records_.take(), true)) return Read::closed;
    } else {
        n = ::recv(fd_.get(), buffer.data(), buffer.size(), flags);
        std::span<const std::byte> data(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!data.empty()) {
            const auto used = records_.feed(data);
            if (!used) return Read::closed;
            data = data.subspan(*used);
            if (records_.ready() && !on_record(records_.take(), data.empty())) return Read::closed;
        }
    }
    if (n > 0) return Read::more;
    if (n < 0 && errno == EINTR) return Read::more;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::drained;
    return Read::closed;
}

void Connection::serve(std::stop_token stop) {
    std::stop_callback on_stop(stop, [this] { shut(); });
    auto* watcher = context_.watcher != nullptr && context_.watcher->ok() &&
                            context_.watcher->add(fd_.get(), weak_from_this())
                        ? context_.watcher
                        : nullptr;
    std::vector<std::byte> buffer(kReadBuffer);
    {
        std::unique_lock role(reading_);
        const auto on_record = [&](std::vector<std::byte> record, bool alone) {
            return handle(std::move(record), stop, alone && watcher != nullptr ? &role : nullptr);
        };
        while (!stop.stop_requested()) {
            if (receive(buffer, 0, on_record) == Read::closed) break;
        }
    }
    if (watcher != nullptr) watcher->remove(fd_.get());
    // Calls still running hold the connection and answer into the closed socket.
    shut();
}

void Connection::stand_in(std::span<std::byte> buffer, Watcher& watcher) {
    std::unique_lock role(reading_, std::try_to_lock);
    if (!role.owns_lock() || !answering_.load()) return;
    const auto on_record = [&](std::vector<std::byte> record, bool) {
        return hand_on(std::move(record));
    };
    // A few rounds at most, then the turn goes to other connections; the armed watcher comes
    // back at once while bytes wait.
    for (int round = 0; round < 16; ++round) {
        // At the limit of calls: the next call to finish arms the watcher again.
        parked_.store(true);
        if (!room()) return;
        parked_.store(false);
        const auto read = receive(buffer, MSG_DONTWAIT, on_record);
        if (read == Read::closed) {
            shut();
            return;
        }
        if (read == Read::drained) break;
    }
    if (answering_.load()) watcher.arm(fd_.get());
}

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

void Connection::post(std::vector<std::byte> record, const CallHeader& header, Route route) {
    (route.lane == Lane::data ? *context_.data : *context_.meta)
        .post([self = shared_from_this(), record = std::move(record), h = header,
               p = route.program]() mutable { self->run_call(std::move(record), h, p); });
}

bool Connection::handle(std::vector<std::byte> record, std::stop_token stop,
                        std::unique_lock<std::mutex>* role) {
    const auto header = decode_call(record);
    if (!header) return header.error() == HeaderFault::not_call;
    {
        std::unique_lock lock(calls_mutex_);
        if (!calls_changed_.wait(lock, stop,
                                 [this] { return calls_ < context_.calls_per_connection; })) {
            return false;
        }
        ++calls_;
    }
    const auto where = route(*header);
    if (role == nullptr || where.lane == Lane::meta) {
        post(std::move(record), *header, where);
        return true;
    }
    // Nothing else waits to be read: answer here, with the watcher standing by. It stands
    // down before the reply goes, since the client's next call may follow the reply at once.
    answering_.store(true);
    role->unlock();
    if (!context_.watcher->arm(fd_.get())) {
        answering_.store(false);
        role->lock();
        post(std::move(record), *header, where);
        return true;
    }
    const auto reply = answer(*header, where.program);
    context_.watcher->disarm(fd_.get());
    answering_.store(false);
    role->lock();
    if (reply) send(reply->head, {reply->payload.get(), reply->payload_size});
    release();
    return true;
}

bool Connection::hand_on(std::vector<std::byte> record) {
    const auto header = decode_call(record);
    if (!header) return header.error() == HeaderFault::not_call;
    {
        std::scoped_lock lock(calls_mutex_);
        ++calls_;
    }
    post(std::move(record), *header, route(*header));
    return true;
}

std::optional<Reply> Connection::answer(const CallHeader& header, Program* program) {
    const Call call{header, peer_};
    const bool cached = program != nullptr && header.rpcvers == 2 &&
                        check_auth(header) == AuthStat::ok && program->non_idempotent(header);
    DrcKey key;
    if (cached) {
        key = drc_key(call);
        std::weak_ptr<Connection> weak = weak_from_this();
        auto seen = context_.drc->begin(key, [weak](std::span<const std::byte> reply) {
            if (auto self = weak.lock()) self->send(reply);
        });
        if (auto* done = std::get_if<DuplicateCache::Done>(&seen)) {
            Reply again;
            again.head = std::move(done->reply);
            return again;
        }
        if (std::holds_alternative<DuplicateCache::Running>(seen)) return std::nullopt;
    }
    auto reply = dispatch(context_.programs, call);
    if (cached) context_.drc->finish(key, reply.head);
    return reply;
}

void Connection::run_call(std::vector<std::byte> record, const CallHeader& header,
                          Program* program) {
    if (const auto reply = answer(header, program)) {
        send(reply->head, {reply->payload.get(), reply->payload_size});
    }
    release();
    (void)record;  // header's spans point into it until here
}

}  // namespace tundro::nfs
