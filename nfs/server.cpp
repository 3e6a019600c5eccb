#include "nfs/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <thread>

#include "base/fd.h"
#include "nfs/connection.h"
#include "nfs/drc.h"
#include "nfs/mount.h"
#include "nfs/nfs3.h"
#include "nfs/peer.h"
#include "nfs/portmap.h"
#include "nfs/watcher.h"
#include "nfs/workers.h"

namespace tundro::nfs {

namespace {

constexpr std::size_t kRecordSlack = 64 * 1024;  // headers and credentials around a full write

std::string system_error(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::uint64_t instance_id() {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    std::random_device random;
    return static_cast<std::uint64_t>(now) ^ (std::uint64_t{random()} << 32);
}

// Peers are served only when they run as this process's user or as root, on this machine.
bool peer_allowed(int fd, const sockaddr_in& peer) {
    if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return false;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    const auto uid = loopback_peer_uid(peer, local);
    return uid && (*uid == ::geteuid() || *uid == 0);
}

struct Client {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<std::atomic<bool>> finished;
    bool evicted = false;  // closed for a new client, its thread still ending
    std::jthread thread;
};

}  // namespace

struct Server::State {
    ServerOptions options;
    std::shared_ptr<FileSystem> fs;
    base::Fd listener;
    std::uint16_t port = 0;
    std::unique_ptr<Portmap> portmap;
    std::unique_ptr<Mount> mount;
    std::unique_ptr<Nfs3> nfs;
    std::array<Program*, 3> programs{};
    std::unique_ptr<DuplicateCache> drc;

    void log(std::string_view text) const {
        if (options.log) options.log(text);
    }
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() = default;

std::uint16_t Server::port() const {
    return state_->port;
}

std::expected<std::unique_ptr<Server>, Error> Server::bind(std::shared_ptr<FileSystem> fs,
                                                           ServerOptions options) {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(Error(system_error("socket")));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(options.port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected(
            Error(system_error("bind 127.0.0.1:" + std::to_string(options.port))));
    }
    if (::listen(fd.get(), 128) != 0) return std::unexpected(Error(system_error("listen")));
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return std::unexpected(Error(system_error("getsockname")));
    }

    auto state = std::make_unique<State>();
    state->port = ntohs(addr.sin_port);
    state->listener = std::move(fd);
    state->fs = fs;
    state->mount = std::make_unique<Mount>(fs);
    state->nfs = std::make_unique<Nfs3>(fs, options.max_io, instance_id());
    state->portmap = std::make_unique<Portmap>(
        state->port,
        std::vector<Portmap::Mapping>{{state->mount->number(), state->mount->max_version()},
                                      {state->nfs->number(), state->nfs->max_version()}});
    state->programs = {state->portmap.get(), state->mount.get(), state->nfs.get()};
    state->drc = std::make_unique<DuplicateCache>(options.duplicate_cache);
    state->options = std::move(options);
    return std::make_unique<Server>(std::move(state));
}

namespace {

// What the connections of one run share, in the order it must go: the connections' threads are
// joined first, then the watcher stops, then the lanes wait for the calls running (those not
// started were dropped at the stop), and only then does what they all read go.
struct Lanes {
    explicit Lanes(const Server::State& s);

    RecordBudget budget;
    ConnectionContext context;
    Workers meta;
    Workers data;
    // After the lanes, which it hands calls to; before the clients, which it stands by for.
    Watcher watcher;
};

Lanes::Lanes(const Server::State& s)
    : budget(s.options.queued_record_bytes),
      meta(s.options.meta_threads),
      data(s.options.data_threads) {
    const auto& o = s.options;
    context.programs = s.programs;
    context.meta = &meta;
    context.data = &data;
    context.drc = s.drc.get();
    context.watcher = &watcher;
    context.budget = &budget;
    context.limits = {.max_record = o.max_io + kRecordSlack,
                      .calls = o.calls_per_connection,
                      .reply_bytes = o.reply_queue_bytes,
                      .send_timeout = o.send_timeout,
                      .record_timeout = o.record_timeout,
                      .record_progress_timeout = o.record_progress_timeout,
                      .idle_timeout = o.idle_timeout};
    context.log = o.log;
    context.trace = o.trace;
}

// Whether a new client gets a slot. At the limit one connection is closed for it: first the
// one whose call has been arriving longest (a client that stalls or trickles in the middle of
// a call), then the one idle longest that never had a call answered, and only then the one
// idle longest of those at work (a mount's idle connection, whose next call would fail).
bool make_room(std::list<Client>& clients, const Server::State& s) {
    struct Oldest {
        Client* client = nullptr;
        std::optional<Clock::time_point> since;
        void offer(Client& c, std::optional<Clock::time_point> at) {
            if (at && (!since || *at < *since)) {
                client = &c;
                since = at;
            }
        }
    };
    std::size_t open = 0;
    Oldest stalled;
    Oldest unserved;
    Oldest idle;
    for (auto& c : clients) {
        if (c.evicted || c.finished->load()) continue;
        ++open;
        stalled.offer(c, c.connection->record_since());
        (c.connection->served() ? idle : unserved).offer(c, c.connection->idle_since());
    }
    if (open < s.options.max_connections) return true;
    Client* victim = stalled.client;
    std::string_view why = "closed the connection whose call began first for a new client";
    if (victim == nullptr) {
        victim = unserved.client != nullptr ? unserved.client : idle.client;
        why = "closed the connection idle longest for a new client";
    }
    if (victim == nullptr) return false;
    victim->evicted = true;
    victim->connection->shut();
    s.log(why);
    return true;
}

}  // namespace

void Server::run(std::stop_token stop) {
    auto& s = *state_;
    base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::stop_callback on_stop(stop, [&] {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    });

    Lanes lanes(s);
    std::list<Client> clients;

    while (!stop.stop_requested()) {
        std::array<pollfd, 2> fds{{{s.listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            s.log(system_error("poll"));
            break;
        }
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        base::Fd fd(
            ::accept4(s.listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
        if (!fd) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                s.log(system_error("accept"));
                // Out of descriptors and the like: give the system a moment rather than spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        std::erase_if(clients, [](const Client& c) { return c.finished->load(); });
        if (!peer_allowed(fd.get(), peer)) {
            s.log("refused a connection from another user");
            continue;
        }
        if (!make_room(clients, s)) {
            s.log("refused a connection: too many open");
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const Peer who{ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
        auto connection = std::make_shared<Connection>(std::move(fd), who, lanes.context);
        if (!connection->ok()) {
            s.log(system_error("connection"));
            continue;
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto& client = clients.emplace_back(Client{connection, finished, false, {}});
        client.thread = std::jthread([connection, finished](std::stop_token st) {
            connection->serve(st);
            finished->store(true);
        });
    }
    // Calls not started are dropped now: none runs after the stop, nor waits for remote data.
    lanes.meta.stop();
    lanes.data.stop();
    for (auto& c : clients)
        c.thread.request_stop();
    clients.clear();  // joins every connection thread
}

}  // namespace tundro::nfs
