#include "testkit/standin.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>

#include "testkit/tls.h"

namespace testkit {

using nlohmann::json;

namespace {

struct Registered {
    std::string name;
    std::function<void(Routes&)> install;
};

// The list is a function-local static, built at first use, because RouteGroup objects in other
// source files may be constructed before this file's own statics.
std::vector<Registered>& registry() {
    static std::vector<Registered> groups;
    return groups;
}

// Gives access to the listening socket, to widen its accept queue: cpp-httplib listens with
// a backlog of 5, too short for a download that opens many connections at once.
template <class Base>
class Wide : public Base {
  public:
    using Base::Base;
    // Must follow the bind: calling listen() again on a socket that already listens changes its
    // backlog. The kernel may cap the number.
    void widen_backlog() { ::listen(this->svr_sock_, 1024); }
};

// Header names compare without regard to case; names of different length are unequal.
bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // std::tolower is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the casts.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Connection threads made as connections arrive, up to a cap: a stand-in per test starts and
// stops in a few milliseconds, and a download that opens many connections still gets them.
class GrowingPool final : public httplib::TaskQueue {
  public:
    explicit GrowingPool(std::size_t max) : max_(max) {}
    // cpp-httplib calls shutdown() itself when its accept loop ends; this second call then finds
    // workers_ empty and joins nothing.
    ~GrowingPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        const std::scoped_lock lock(mu_);
        jobs_.push_back(std::move(fn));
        // Compares waiting jobs with idle threads, not just whether one is idle. With one idle
        // thread and one job it has not picked up yet, a new job makes 2 > 1 and starts another
        // thread. At the cap, the job stays queued until a worker comes back for it.
        if (jobs_.size() > idle_ && workers_.size() < max_) {
            workers_.emplace_back([this] { run(); });
        } else {
            // No wake-up is lost if all workers are busy: each one looks at the queue again before
            // it sleeps.
            cv_.notify_one();
        }
    }

    void shutdown() override {
        std::vector<std::thread> workers;
        {
            const std::scoped_lock lock(mu_);
            stop_ = true;
            // The threads are taken out under the lock but joined after it is released, since a
            // worker needs mu_ to see stop_ and return.
            workers.swap(workers_);
        }
        cv_.notify_all();
        for (auto& t : workers)
            t.join();
    }

  private:
    // Worker loop. The lock is held throughout except while a job runs, so idle_ and jobs_ change
    // together as enqueue() expects.
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_;
            // The condition is tested before sleeping, so a freshly made thread takes its job
            // without a notify.
            cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            --idle_;
            // An empty queue here means stop_ is set. Jobs still queued at shutdown are run first,
            // and the thread leaves only once none are left.
            if (jobs_.empty()) return;
            auto fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    const std::size_t max_;
    // Guards jobs_, workers_, idle_ and stop_.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stop_ = false;
};

// Most bytes handed to the sink in one write (2 MiB), and the size of each thread's fill buffer.
constexpr std::size_t kChunk = std::size_t{2} << 20;
// How much of a request body the log keeps; the entry's body_size still gives the full length.
constexpr std::size_t kLoggedBody = 64 * 1024;

// Returns the port in host byte order, or -1 for other address families, such as Unix sockets,
// which matches no bound port.
int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

// Calls f(fd) for each connected socket of this process whose local port is local_port and,
// when remote_port is not -1, whose peer port is remote_port, until f returns false.
// cpp-httplib hands its sockets to nobody; the ports name them.
template <class F>
void each_connection(int local_port, int remote_port, F&& f) {
    // If the folder cannot be opened, the error goes into ec and the loop has no entries.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto name = entry.path().filename().string();
        const int fd = std::atoi(name.c_str());
        sockaddr_storage local{}, peer{};
        // getsockname and getpeername overwrite these lengths, so they are set afresh for each
        // descriptor.
        socklen_t ll = sizeof local, pl = sizeof peer;
        // Fails for descriptors that are not sockets, such as files and pipes, which are passed
        // over.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (port_of(local) != local_port) continue;
        // The listening socket has the same local port but no peer, so this call fails for it and
        // it is left alone.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        if (remote_port != -1 && port_of(peer) != remote_port) continue;
        if (!f(fd)) return;
    }
}

// Shuts down the connections each_connection names.
void shut_connections(int local_port, int remote_port) {
    // Shuts the socket down rather than closing it: cpp-httplib still owns the descriptor and
    // closes it itself, and a close here could let the number be reused under it.
    each_connection(local_port, remote_port, [&](int fd) {
        ::shutdown(fd, SHUT_RDWR);
        // With a peer port one match is enough; with -1 the walk goes on to the remaining
        // connections.
        return remote_port == -1;
    });
}

// Closes the connection a request came on, so that no answer reaches the client.
void kill_connection(const httplib::Request& req) {
    // The two ports together pick out the server's end. A client in the same process has a socket
    // with the ports swapped, which does not match.
    shut_connections(req.local_port, req.remote_port);
}

// Reads up to `bytes` more of a request's body straight from its socket (cpp-httplib has not
// read it yet), tells `taken` how much it read, then shuts the connection: whatever the
// client sees next, the call is already logged. Over TLS nothing can be read beside the
// library, so the connection is only shut.
void cut_connection(const httplib::Request& req, std::uint64_t bytes, bool tls,
                    const std::function<void(std::uint64_t)>& record) {
    // Stays 0 over TLS, where the read loop is skipped.
    std::uint64_t taken = 0;
    bool found = false;
    each_connection(req.local_port, req.remote_port, [&](int fd) {
        found = true;
        std::vector<char> buf(64 * 1024);
        while (!tls && taken < bytes) {
            pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
            // Waits up to 5 seconds for each further piece. A client that sends less than `bytes`
            // ends the loop by this time-out or by closing, and the count so far is recorded.
            if (::poll(&p, 1, 5000) <= 0) break;
            // Never asks for more than is left: for 100000 bytes, a full first read of 65536
            // leaves at most 34464 for the next.
            const auto want = std::min<std::uint64_t>(buf.size(), bytes - taken);
            const ssize_t got = ::recv(fd, buf.data(), want, MSG_DONTWAIT);
            if (got <= 0) break;
            taken += static_cast<std::uint64_t>(got);
        }
        record(taken);
        ::shutdown(fd, SHUT_RDWR);
        return false;
    });
    // The call is logged even if its socket was not found, with no bytes taken.
    if (!found) record(0);
}

// How a body goes out when faults shape it.
struct BodyPlan {
    // Body size promised to the client in Content-Length, whatever is really sent.
    std::uint64_t announced = 0;
    std::uint64_t stop_at = 0;  // close the connection once this much went out
    // Offset at which sending pauses once for stall_ms; empty for no pause.
    std::optional<std::uint64_t> stall_at;
    std::int64_t stall_ms = 0;
    std::uint64_t extra = 0;  // bytes beyond announced
    // Bytes per second; 0 means no limit.
    std::uint64_t bps = 0;
};

}  // namespace

// Headers is a multimap, so a plain emplace would add a second line. All entries of that name, in
// any letter case, are removed first.
void Reply::set_header(std::string key, std::string value) {
    for (auto it = headers.begin(); it != headers.end();) {
        it = same_name(it->first, key) ? headers.erase(it) : ++it;
    }
    headers.emplace(std::move(key), std::move(value));
}

State& Call::state() const {
    return standin.state();
}
Store& Call::store() const {
    return standin.store();
}
std::string Call::base_url() const {
    return standin.base_url();
}

std::optional<nlohmann::json> Call::body_json() const {
    // The false argument turns parse exceptions off; bad input comes back as a discarded value
    // instead.
    auto j = json::parse(req.body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

void Call::json(int status, const nlohmann::json& value) {
    reply.status = status;
    reply.content_type = "application/json";
    reply.body = value.dump();
    // serve() prefers a source to the body, so one set earlier would hide this answer.
    reply.source.reset();
}

void Call::text(int status, std::string body, std::string content_type) {
    reply.status = status;
    reply.content_type = std::move(content_type);
    reply.body = std::move(body);
    reply.source.reset();
}

// The pointer leads into this Call's own faults vector: do not keep it after the handler returns.
const Fault* Call::fault(FaultKind kind) const {
    const auto it = std::ranges::find(faults, kind, &Fault::kind);
    return it == faults.end() ? nullptr : &*it;
}

void Routes::get(const std::string& p, Handler h) {
    s_.add_route("GET", p, std::move(h));
}
void Routes::post(const std::string& p, Handler h) {
    s_.add_route("POST", p, std::move(h));
}
void Routes::put(const std::string& p, Handler h) {
    s_.add_route("PUT", p, std::move(h));
}
void Routes::patch(const std::string& p, Handler h) {
    s_.add_route("PATCH", p, std::move(h));
}
void Routes::del(const std::string& p, Handler h) {
    s_.add_route("DELETE", p, std::move(h));
}

RouteGroup::RouteGroup(std::string name, std::function<void(Routes&)> install) {
    registry().push_back({std::move(name), std::move(install)});
}

std::expected<json, Error> load_seed(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::unexpected(Error{"cannot read " + file.string()});
    auto j = json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return std::unexpected(Error{file.string() + " is not a JSON object"});
    }
    return j;
}

// An early return destroys the half-built Standin, so the destructor has to cope with missing
// servers, threads and ports.
std::expected<std::unique_ptr<Standin>, Error> Standin::start(Options options) {
    // make_unique needs a public constructor; the private Key type keeps outside code from naming
    // its argument.
    auto s = std::make_unique<Standin>(Key{});
    auto seed = std::move(options.seed);
    if (!seed.is_object()) return std::unexpected(Error{"the seed must be a JSON object"});
    // A kept state goes on from its own model, which began as a seed.
    json kept;
    if (options.state_dir) {
        auto loaded = load_kept(*options.state_dir);
        if (!loaded) return std::unexpected(Error{loaded.error()});
        kept = std::move(*loaded);
        // When load_kept() yields something other than an object, the caller's seed stays in use.
        if (kept.is_object()) seed = kept["state"]["model"];
    }
    // Has to read "files" before the seed is moved into state_ below. Without that key the store
    // gets a null value.
    if (auto r = s->store_.seed(seed.value("files", json())); !r) {
        return std::unexpected(Error{r.error().message()});
    }
    s->state_.seed(std::move(seed));
    if (options.state_dir) {
        s->store_.keep_in(*options.state_dir);
        if (kept.is_object()) {
            s->state_.restore(kept["state"]);
            if (auto r = s->store_.restore(kept.value("store", json::object())); !r) {
                return std::unexpected(Error{r.error().message()});
            }
        }
        s->keeper_ = std::make_unique<Keeper>(*options.state_dir, s->state_, s->store_);
        // Saving once at the start turns a failed write into a start-up error rather than a
        // surprise later in the run.
        if (auto saved = s->keeper_->save(); !saved) return std::unexpected(Error{saved.error()});
    }

    if (options.tls_dir) {
        auto files = ensure_certificate(*options.tls_dir);
        if (!files) return std::unexpected(Error{files.error()});
        // The Wide type made here must agree with tls_, which picks the static_cast before
        // widen_backlog().
        s->server_ =
            std::make_unique<Wide<httplib::SSLServer>>(files->cert.c_str(), files->key.c_str());
        s->tls_ = true;
        s->ca_file_ = files->cert;
    } else {
        s->server_ = std::make_unique<Wide<httplib::Server>>();
    }
    // https_dir is ignored when tls_dir is given, as the main listener then speaks https already.
    if (options.https_dir && !options.tls_dir) {
        auto files = ensure_certificate(*options.https_dir);
        if (!files) return std::unexpected(Error{files.error()});
        s->https_ =
            std::make_unique<Wide<httplib::SSLServer>>(files->cert.c_str(), files->key.c_str());
        if (!s->https_->is_valid()) return std::unexpected(Error{"the TLS set-up failed"});
        s->ca_file_ = files->cert;
    }
    auto& srv = *s->server_;
    if (!srv.is_valid()) return std::unexpected(Error{"the TLS set-up failed"});
    // Zero or a negative count becomes one thread, since a pool with none would leave calls queued
    // for good.
    const auto threads = static_cast<std::size_t>(std::max(options.threads, 1));
    // Applied to both listeners so that they behave alike. The raw pointer holds because the
    // Standin owns the servers and joins their threads before it goes.
    const auto configure = [threads, raw = s.get()](httplib::Server& server) {
        // cpp-httplib takes ownership of the queue it is handed.
        server.new_task_queue = [threads] { return new GrowingPool(threads); };
        server.set_keep_alive_max_count(100000);
        server.set_keep_alive_timeout(5);
        server.set_read_timeout(60);
        server.set_write_timeout(60);
        server.set_tcp_nodelay(true);
        // cpp-httplib's default also sets SO_REUSEPORT, which lets a second server share a busy
        // port silently; only SO_REUSEADDR is wanted.
        server.set_socket_options([](socket_t sock) {
            const int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // cpp-httplib would cut bodies to the Range itself; ranges are this server's business.
        // Runs before the body is read, so a request can be cut while its body comes in.
        server.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
            // Empties only the parsed ranges; the Range header itself stays for handlers to read.
            const_cast<httplib::Request&>(req).ranges.clear();
            // Asks for cuts alone by passing true; serve() takes the other faults later. If
            // several cuts are due, the first one's byte count is used.
            const auto cut = raw->faults_.take(req.method, req.path, true);
            if (cut.empty()) return httplib::Server::HandlerResponse::Unhandled;
            cut_connection(req, cut.front().bytes, raw->tls_, [&](std::uint64_t taken) {
                LogEntry e;
                e.method = req.method;
                e.path = req.path;
                e.route = "cut";
                e.body_size = taken;
                e.ms = raw->log_.since_start_ms();
                raw->log_.add(std::move(e));
            });
            res.status = 500;
            res.set_header("Connection", "close");
            // Ends the routing here, so the call does not reach serve() and is not logged twice.
            return httplib::Server::HandlerResponse::Handled;
        });
    };
    configure(srv);
    if (s->https_) configure(*s->https_);
    // cpp-httplib uses the first pattern that matches, in order of registration. Control paths
    // come first, then groups, then the catch-all, which would otherwise swallow them.
    s->install_control();
    Routes routes(*s);
    // `routes` lives only until start() returns: an installer must not keep a reference to it for
    // its handlers.
    for (const auto& g : registry())
        g.install(routes);
    // Anything else: logged and refused, so tests see calls to paths nobody serves.
    const Handler none = [](Call& c) {
        c.json(404, {{"message", "no route for " + c.req.method + " " + c.req.path}});
    };
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"})
        s->add_route(m, ".*", none);

    // A port that is taken or cannot be bound ends as -1, whichever way it was chosen, and is
    // refused below.
    const int port = options.port == 0
                         ? srv.bind_to_any_port("127.0.0.1")
                         : (srv.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (port <= 0) {
        return std::unexpected(
            Error{"cannot listen on 127.0.0.1 port " + std::to_string(options.port)});
    }
    // Set before the accept threads start, because handlers build addresses from it.
    s->port_ = port;
    if (s->tls_) {
        static_cast<Wide<httplib::SSLServer>&>(srv).widen_backlog();
    } else {
        static_cast<Wide<httplib::Server>&>(srv).widen_backlog();
    }
    if (s->https_) {
        auto& https = static_cast<Wide<httplib::SSLServer>&>(*s->https_);
        // Takes a free port in every case; Options::port applies to the main listener alone.
        s->https_port_ = https.bind_to_any_port("127.0.0.1");
        if (s->https_port_ <= 0) return std::unexpected(Error{"cannot listen for https"});
        https.widen_backlog();
        s->https_thread_ = std::thread([&https] { https.listen_after_bind(); });
        while (!https.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    s->thread_ = std::thread([&srv] { srv.listen_after_bind(); });
    // stop() only works once the accept loop runs.
    while (!srv.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s;
}

Standin::~Standin() {
    {
        const std::scoped_lock lock(stop_mu_);
        // Changed under the lock so that a nap() between testing the flag and going to sleep
        // cannot miss the notify.
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (server_) server_->stop();
    if (https_) https_->stop();
    // Idle keep-alive connections would hold their threads, and so this destructor, until
    // their time-out; bodies being written would go on to the end.
    if (port_ != 0) shut_connections(port_, -1);
    if (https_port_ != 0) shut_connections(https_port_, -1);
    // The accept loop shuts its GrowingPool down before it returns, so after these joins no
    // handler is still using the members. A start() that failed early leaves nothing to join.
    if (thread_.joinable()) thread_.join();
    if (https_thread_.joinable()) https_thread_.join();
    // Nothing changes any more: the last write holds everything.
    keeper_.reset();
}

std::string Standin::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Standin::secure_base_url() const {
    if (https_port_ == 0) return base_url();
    return "https://127.0.0.1:" + std::to_string(https_port_);
}

std::string Standin::sign(std::string_view key, std::chrono::seconds ttl) {
    // The store makes the token; base_url() is the main listener's address, even if the call came
    // in over the second one.
    return base_url() + "/d1/" + store_.sign_download(key, ttl);
}

std::string Standin::sign_part(std::string_view upload_id, std::uint32_t part,
                               std::chrono::seconds ttl) {
    return base_url() + "/u1/" + store_.sign_part(upload_id, part, ttl);
}

bool Standin::nap(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mu_);
    // wait_for returns the value of stopping_, so this is true after a full sleep and false at
    // once if the stop has already begun.
    return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

// Both servers must exist by now, as the handler is copied into each. The two share one log, state
// and fault list. A method other than the five below is not registered.
void Standin::add_route(const std::string& method, const std::string& pattern, Handler h) {
    auto route = method + " " + pattern;
    auto fn = [this, route = std::move(route), h = std::move(h)](const httplib::Request& req,
                                                                 httplib::Response& res) {
        serve(route, h, req, res);
    };
    for (auto* srv : {server_.get(), https_.get()}) {
        if (!srv) continue;
        if (method == "GET")
            srv->Get(pattern, fn);
        else if (method == "POST")
            srv->Post(pattern, fn);
        else if (method == "PUT")
            srv->Put(pattern, fn);
        else if (method == "PATCH")
            srv->Patch(pattern, fn);
        else if (method == "DELETE")
            srv->Delete(pattern, fn);
    }
}

// Runs on a connection thread. The call is logged before faults or the handler act, so a test
// finds it even when no answer goes out.
void Standin::serve(const std::string& route, const Handler& h, const httplib::Request& req,
                    httplib::Response& res) {
    {
        LogEntry e;
        e.method = req.method;
        e.path = req.path;
        // req.path has no query, so it is cut from the raw target: "/a?x=1" gives "x=1".
        if (const auto q = req.target.find('?'); q != std::string::npos) {
            e.query = req.target.substr(q + 1);
        }
        for (const auto& [k, v] : req.headers) {
            // cpp-httplib adds these four itself; the client did not send them.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
                continue;
            e.headers.emplace_back(k, is_secret_header(k) ? fingerprint(v) : v);
        }
        e.body = req.body.substr(0, kLoggedBody);
        e.body_size = req.body.size();
        e.route = route;
        e.ms = log_.since_start_ms();
        log_.add(std::move(e));
    }
    // Shared so that a streamed body can hold it too: the call counts as in flight until the last
    // owner lets go.
    auto guard = std::make_shared<RequestLog::Guard>(log_, route);
    Reply reply;
    // Taken once per call, since taking counts the match; handlers look at this copy through
    // Call::fault().
    Call call{req, reply, *this, route, faults_.take(req.method, req.path)};

    for (const auto& f : call.faults) {
        if (f.kind == FaultKind::Latency && !nap(std::chrono::milliseconds(f.ms))) return;
    }
    // The first fault that replaces the answer wins, and the handler is then not run, so the state
    // it would change stays as it was.
    const auto replacing = std::ranges::find_if(call.faults, &Fault::replaces_answer);
    if (replacing == call.faults.end()) {
        try {
            h(call);
        } catch (const std::exception& e) {
            // Replaces status, type and body, but headers the handler had already set are kept.
            // Body faults still apply to this answer.
            call.json(500, {{"message", std::string("stand-in handler failed: ") + e.what()}});
        }
    } else if (replacing->kind == FaultKind::CloseBeforeHeaders) {
        // The call has ended before its client can see the connection go.
        guard.reset();
        kill_connection(req);
        res.status = 500;
        res.set_header("Connection", "close");
        return;
    } else if (replacing->kind == FaultKind::Redirect) {
        const auto st = replacing->status;
        // A status outside 300 to 399 becomes 302: 307 stays, 200 does not.
        reply.status = st >= 300 && st < 400 ? st : 302;
        reply.set_header("Location", replacing->location);
        reply.body.clear();
    } else {
        reply.status = replacing->status;
        reply.body = replacing->body;
        reply.content_type = replacing->content_type;
        for (const auto& [k, v] : replacing->headers)
            reply.set_header(k, v);
        // Comes after the fault's own headers, so it replaces a Retry-After given there.
        if (replacing->retry_after) {
            reply.set_header("Retry-After", std::to_string(*replacing->retry_after));
        }
    }

    res.status = reply.status;
    for (auto& [k, v] : reply.headers)
        res.headers.emplace(k, v);
    const auto type =
        reply.content_type.empty() ? std::string("application/octet-stream") : reply.content_type;
    const std::uint64_t size = reply.source ? reply.source->size : reply.body.size();

    // Starts as "send everything"; the faults below narrow, slow or extend it.
    BodyPlan plan;
    plan.announced = size;
    plan.stop_at = size;
    bool shaped = false;
    for (const auto& f : call.faults) {
        switch (f.kind) {
            case FaultKind::CloseAfterBytes:
                // The smallest limit wins when several faults end the body early.
                plan.stop_at = std::min(plan.stop_at, f.bytes);
                shaped = true;
                break;
            case FaultKind::ShortBody:
                // The inner min keeps the unsigned subtraction from wrapping: 1000 bytes short by
                // 100 stops at 900, short by 5000 stops at 0.
                plan.stop_at = std::min(plan.stop_at, size - std::min(size, f.bytes));
                shaped = true;
                break;
            case FaultKind::LongBody:
                plan.extra += f.bytes;
                shaped = true;
                break;
            case FaultKind::Stall:
                plan.stall_at = f.bytes;
                plan.stall_ms = f.ms;
                shaped = true;
                break;
            case FaultKind::Bandwidth:
                plan.bps = f.bytes_per_second;
                // A rate of 0 asks for nothing, but must not undo shaping that another fault asked
                // for.
                shaped = plan.bps > 0 || shaped;
                break;
            default:
                break;
        }
    }
    // An empty body is answered here, before the plan is used.
    if (size == 0) {
        res.set_content(std::string(), type);
        return;
    }
    if (!shaped && !reply.source && size < 256 * 1024) {
        res.set_content(std::move(reply.body), type);
        return;
    }

    // A streamed body; the in-flight guard lives until cpp-httplib drops the provider.
    auto text = reply.source ? nullptr : std::make_shared<const std::string>(std::move(reply.body));
    auto source = std::move(reply.source);
    // Pacing is measured from here, after any latency and the handler's own time.
    const auto started = std::chrono::steady_clock::now();
    // Shared because the provider is called many times and cannot change what it captured by
    // value; the flag makes the stall happen once.
    auto stalled = std::make_shared<bool>(false);
    res.set_content_provider(
        size, type,
        [this, plan, text, source = std::move(source), started, stalled, guard](
            std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= plan.stop_at) return false;  // closes the connection
            // Cannot wrap: the line above has ruled out an offset at or past stop_at.
            std::uint64_t n = std::min<std::uint64_t>({length, kChunk, plan.stop_at - offset});
            if (plan.stall_at && !*stalled) {
                if (offset >= *plan.stall_at) {
                    *stalled = true;
                    if (!nap(std::chrono::milliseconds(plan.stall_ms))) return false;
                } else {
                    // Ends this piece exactly at the stall point. With stall_at 1000 the first
                    // write carries 1000 bytes, and the next call, at offset 1000, sleeps.
                    n = std::min<std::uint64_t>(n, *plan.stall_at - offset);
                }
            }
            if (plan.bps > 0) {
                // Sends about a twentieth of a second's worth at a time: 50000 bytes at 1000000
                // per second. The floor of 1 keeps rates below 20 moving.
                n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(1, plan.bps / 20));
                // The moment by which offset + n bytes are due: at 1000000 per second, byte 100000
                // is due after 100 ms. Counting from the start keeps small delays from adding up.
                const auto due =
                    started + std::chrono::microseconds((offset + n) * 1'000'000ULL / plan.bps);
                const auto wait = due - std::chrono::steady_clock::now();
                // The cast drops part of a millisecond, so one is added to avoid sending early.
                if (wait > std::chrono::steady_clock::duration::zero() &&
                    !nap(std::chrono::duration_cast<std::chrono::milliseconds>(wait) +
                         std::chrono::milliseconds(1))) {
                    return false;
                }
            }
            if (text) {
                if (!sink.write(text->data() + offset, n)) return false;
            } else {
                // One buffer per connection thread, reused between calls; n is at most kChunk, so
                // it fits.
                thread_local std::vector<char> buf;
                if (buf.size() < kChunk) buf.resize(kChunk);
                source->fill(offset, std::span(buf.data(), n));
                if (!sink.write(buf.data(), n)) return false;
            }
            // Reached only when the whole announced body goes out; a plan that stops earlier sends
            // no extra bytes. These go past the Content-Length.
            if (plan.extra > 0 && offset + n == plan.announced) {
                std::string more(plan.extra, '\0');
                generate(0xfeed, offset + n, more);
                if (!sink.write(more.data(), more.size())) return false;
            }
            return true;
        });
}

// Registers straight on the server instead of through add_route(), so control calls skip serve():
// no log entry, no in-flight count and no faults from there. The pre-routing hook still sees them.
void Standin::install_control() {
    // Only the main listener gets these paths; on the second one they fall to the catch-all and
    // answer 404.
    auto& srv = *server_;
    const auto send = [](httplib::Response& res, int status, const json& j) {
        res.status = status;
        res.set_content(j.dump(), "application/json");
    };
    // Bad JSON gives a discarded value, which is not an object, so the type checks below also
    // catch it.
    const auto parse = [](const httplib::Request& req) {
        return json::parse(req.body, nullptr, false);
    };
    srv.Post("/__standin/faults",
             [this, send, parse](const httplib::Request& req, httplib::Response& res) {
                 const auto j = parse(req);
                 const auto list = j.is_array() ? j : json::array({j});
                 // The whole list is checked before a fault is added, so one bad item leaves the
                 // script unchanged. The ids come back in the order sent.
                 std::vector<Fault> faults;
                 for (const auto& item : list) {
                     auto f = fault_from_json(item);
                     if (!f) return send(res, 400, {{"message", f.error().message()}});
                     faults.push_back(std::move(*f));
                 }
                 json ids = json::array();
                 for (auto& f : faults)
                     ids.push_back(faults_.add(std::move(f)));
                 send(res, 200, {{"ids", ids}});
             });
    srv.Delete("/__standin/faults", [this](const httplib::Request&, httplib::Response& res) {
        faults_.clear();
        res.status = 204;
    });
    srv.Get(R"(/__standin/faults/(\d+))",
            [this, send](const httplib::Request& req, httplib::Response& res) {
                send(res, 200, {{"fired", faults_.fired(std::stoull(req.matches[1].str()))}});
            });
    srv.Get("/__standin/log", [this, send](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const auto& e : log_.entries())
            out.push_back(e.to_json());
        send(res, 200, out);
    });
    srv.Delete("/__standin/log", [this](const httplib::Request&, httplib::Response& res) {
        log_.clear();
        res.status = 204;
    });
    srv.Get("/__standin/inflight", [this, send](const httplib::Request&, httplib::Response& res) {
        json out = json::object();
        for (const auto& [route, f] : log_.in_flight()) {
            out[route] = {{"now", f.now}, {"max", f.max}};
        }
        send(res, 200, out);
    });
    srv.Delete("/__standin/inflight", [this](const httplib::Request&, httplib::Response& res) {
        log_.reset_in_flight();
        res.status = 204;
    });
    srv.Post("/__standin/objects",
             [this, send, parse](const httplib::Request& req, httplib::Response& res) {
                 const auto j = parse(req);
                 if (!j.is_object())
                     return send(res, 400, {{"message", "an object is a JSON object"}});
                 // Wrapped in an array because the store takes a list, in the same form as the
                 // seed's "files".
                 if (auto r = store_.seed(json::array({j})); !r) {
                     return send(res, 400, {{"message", r.error().message()}});
                 }
                 const auto key = j.value("key", std::string());
                 // Looked up again because the size and ETag to report are those the store holds,
                 // not fields of the request.
                 const auto obj = store_.object(key);
                 send(res, 201, {{"key", key}, {"size", obj->size}, {"etag", obj->etag}});
             });
    srv.Post("/__standin/sign",
             [this, send, parse](const httplib::Request& req, httplib::Response& res) {
                 const auto j = parse(req);
                 // A missing key reads as null, so this one test refuses both a missing and a
                 // non-string key.
                 if (!j.is_object() || !j.value("key", json()).is_string()) {
                     return send(res, 400, {{"message", "sign needs a key"}});
                 }
                 const auto ttl = std::chrono::seconds(j.value("ttl", std::int64_t{3600}));
                 send(res, 200, {{"url", sign(j["key"].get<std::string>(), ttl)}});
             });
    srv.Post("/__standin/clock",
             [this, send, parse](const httplib::Request& req, httplib::Response& res) {
                 const auto j = parse(req);
                 // 1.5 or "60" is refused with 400; the value counts seconds.
                 if (!j.is_object() || !j.value("advance", json()).is_number_integer()) {
                     return send(res, 400, {{"message", "clock needs an integer advance"}});
                 }
                 state_.advance(std::chrono::seconds(j["advance"].get<std::int64_t>()));
                 send(res, 200, {{"now", state_.now_unix()}});
             });
    srv.Get("/__standin/state", [this, send](const httplib::Request&, httplib::Response& res) {
        send(res, 200, state_.snapshot());
    });
}

}  // namespace testkit
