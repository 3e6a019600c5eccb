#include "nfs/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <variant>

#include "nfs/record.h"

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
}

void Connection::serve(std::stop_token stop) {
    std::stop_callback on_stop(stop, [this] { shut(); });
    RecordAssembler records(context_.max_record);
    std::vector<std::byte> buffer(kReadBuffer);
    bool open = true;
    while (open && !stop.stop_requested()) {
        // Large fragments (writes) go straight from the socket into the record.
        if (records.fragment_left() >= kReadBuffer) {
            const auto space = records.fragment_space();
            const auto n = ::recv(fd_.get(), space.data(), space.size(), 0);
            records.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (records.ready()) open = handle(records.take(), stop);
            continue;
        }
        const auto n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::span<const std::byte> data(buffer.data(), static_cast<std::size_t>(n));
        while (open && !data.empty()) {
            const auto used = records.feed(data);
            if (!used) {
                open = false;
                break;
            }
            data = data.subspan(*used);
            if (records.ready()) open = handle(records.take(), stop);
        }
    }
    // Calls still running hold the connection and answer into the closed socket.
    shut();
}

bool Connection::handle(std::vector<std::byte> record, std::stop_token stop) {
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
    Program* program = nullptr;
    for (auto* p : context_.programs) {
        if (p->number() == header->prog) program = p;
    }
    const bool served = program != nullptr && header->vers >= program->min_version() &&
                        header->vers <= program->max_version();
    // Calls of no program served here are answered at once with an error.
    const auto lane = served ? program->lane(*header) : Lane::quick;
    if (lane == Lane::quick) {
        run_call(std::move(record), *header, served ? program : nullptr);
        return true;
    }
    (lane == Lane::data ? *context_.data : *context_.meta)
        .post([self = shared_from_this(), record = std::move(record), h = *header,
               p = served ? program : nullptr]() mutable {
            self->run_call(std::move(record), h, p);
        });
    return true;
}

void Connection::run_call(std::vector<std::byte> record, const CallHeader& header,
                          Program* program) {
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
            send(done->reply);
            release();
            return;
        }
        if (std::holds_alternative<DuplicateCache::Running>(seen)) {
            release();
            return;
        }
    }
    const auto reply = dispatch(context_.programs, call);
    if (cached) context_.drc->finish(key, reply.head);
    send(reply.head, {reply.payload.get(), reply.payload_size});
    release();
    (void)record;  // header's spans point into it until here
}

}  // namespace tundro::nfs
