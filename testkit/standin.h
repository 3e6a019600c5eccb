// The local stand-in of the ORVEL service: a real HTTP(S) server on 127.0.0.1 for tests.
//
// STARTING IT
//   CMake: link `tundro_testkit` (it links the route groups whole, so their registrars stay).
//   auto s = testkit::Standin::start({.seed = json});   // port 0: a free port is picked
//   (*s)->base_url();                                   // "http://127.0.0.1:PORT"
//   With Options::tls_dir the server speaks https with a certificate made there for the run;
//   clients trust it through ca_file() (their CA-file setting), never by turning checks off.
//   With Options::https_dir instead, a plain http server also answers over https on a second
//   port (secure_base_url()), as the service hands out https addresses of its object store.
//   The server stops when the Standin is destroyed, closing open connections. orvel-standin
//   (main.cpp) is the same server as a program. testkit/support.h has TempDir, start_standin()
//   and the StandinTest fixture (one stand-in per test, seed() to override).
//
// STATE (state.h): the seed JSON is the model. Top-level keys are tables (arrays of row
//   objects: "organizations", "organization_members", "projects", "folders", "assets",
//   "review_links", "users", ...) plus "free" (an object any route group may use).
//   "publishable_key" and "tokens" seed the credentials; "files" seeds the object store
//   (store.h). Read and change it under its lock: state().read(f), state().write(f), or the
//   row helpers (rows, row, insert, update, remove).
//
// ROUTE GROUPS: one file testkit/routes_<group>.cpp per group, picked up by the build with no
//   list to edit. Each holds a static registrar:
//
//     namespace {
//     const testkit::RouteGroup media{"media", [](testkit::Routes& r) {
//         r.post("/functions/v1/media", [](testkit::Call& c) {
//             const auto who = testkit::require_user(c, testkit::Api::Functions);
//             if (!who) return;                           // the refusal is already answered
//             const auto body = c.body_json();
//             if (!body) return c.json(400, {{"error", "bad_json"}});
//             c.json(200, {{"ok", true}});
//         });
//     }};
//     }  // namespace
//
//   Patterns are cpp-httplib patterns (std::regex, matched against the whole path; HEAD is
//   routed to GET handlers); a path no group serves is logged and answered 404. Handlers run
//   on many connection threads at once: keep state in state() (locked) or lock your own.
//   The route's name in the log and the in-flight counters is "METHOD pattern". Handlers answer
//   through `Call`: c.json(), c.text(), or c.reply directly. Every call is logged, counted in
//   flight per route and subject to faults before and after the handler runs; a handler never has
//   to think about them, except the object store, which reads the faults that change what it serves
//   (Call::fault).
//
// HEADER CHECKS (auth.h): require_apikey, require_user / require_bearer (user token or, where
//   the service allows it, the publishable key), client_header; they answer 401 with the
//   gateway's or PostgREST's body when a header is wrong and return empty.
//
// FAULTS (faults.h): scripted per method + path glob ("*" matches anything) and per n-th
//   matching call, through add_fault() or over HTTP:
//     POST   /__standin/faults   {"path":"/d1/*","nth":2,"kind":"status","status":503,...}
//     DELETE /__standin/faults
//   Kinds: status (any status, body, headers; "retry_after"), close_before_headers,
//   close_after_bytes, stall, short_body, long_body, wrong_content_range, changed_etag,
//   changed_size, expired, redirect, latency, bandwidth, cut_request (before the body is
//   read; logged with route "cut" and the body bytes taken). See faults.h for each field.
//
// LOG AND COUNTERS (reqlog.h): every call except the control interface is logged (method,
//   path, query, headers with secrets replaced by a fingerprint, body, time since start);
//   in-flight now and max per route.
//     GET /__standin/log, DELETE /__standin/log, GET /__standin/inflight
//   Other control paths: POST /__standin/objects (add an object), POST /__standin/sign
//   (sign a download address), POST /__standin/clock {"advance": seconds}, GET /__standin/state.
//
// KEPT STATE (kept.h): with Options::state_dir (orvel-standin --state-dir DIR) the model, the
//   tokens and the store's uploads are written to that folder as they change and read back at
//   the next start, which then ignores the seed; without it every start is the seed.
//
// THE OBJECT STORE (store.h, routes_store.cpp): signed download addresses "/d1/<token>" with
//   Range, ETag, HEAD and expiry; signed part uploads "/u1/<token>" answering the quoted MD5.
//   A route group that hands out addresses calls sign() / sign_part() and, for uploads,
//   store().create_upload(), parts() and complete(). Expiry follows state().now(): tests
//   move it with state().advance() (or POST /__standin/clock) instead of sleeping.
//   Generated objects cost no memory; uploaded parts are kept in memory until completed.
//   testkit/bench/serve.sh compares the serving rate with curl reading a local file.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/auth.h"
#include "testkit/faults.h"
#include "testkit/kept.h"
#include "testkit/reqlog.h"
#include "testkit/state.h"
#include "testkit/store.h"

namespace testkit {

using json = nlohmann::json;

struct Error {
    std::string text;
    const std::string& message() const { return text; }
};

class Standin;

// What a handler sends back. A body is either `body` or a streamed `source` of `size` bytes.
struct Reply {
    int status = 200;
    httplib::Headers headers;
    std::string content_type = "application/json";
    std::string body;
    // Streamed body: fill(offset, out) writes the bytes at offset into out.
    struct Source {
        std::uint64_t size = 0;
        std::function<void(std::uint64_t offset, std::span<char> out)> fill;
    };
    std::optional<Source> source;

    void set_header(std::string key, std::string value);
};

// One call as a handler sees it.
struct Call {
    const httplib::Request& req;
    Reply& reply;
    Standin& standin;
    std::string route;          // "GET /d1/([^/]+)/?"
    std::vector<Fault> faults;  // faults due on this call (already counted)

    State& state() const;
    Store& store() const;
    std::string base_url() const;

    // The body parsed as JSON; empty when it is not JSON.
    std::optional<nlohmann::json> body_json() const;
    void json(int status, const nlohmann::json& value);
    void text(int status, std::string body, std::string content_type = "text/plain");
    // The first due fault of this kind, if any.
    const Fault* fault(FaultKind kind) const;
};

using Handler = std::function<void(Call&)>;

// Handed to each route group's registrar.
class Routes {
  public:
    explicit Routes(Standin& s) : s_(s) {}
    void get(const std::string& pattern, Handler h);  // also serves HEAD
    void post(const std::string& pattern, Handler h);
    void put(const std::string& pattern, Handler h);
    void patch(const std::string& pattern, Handler h);
    void del(const std::string& pattern, Handler h);

  private:
    Standin& s_;
};

// A static RouteGroup in a routes_<group>.cpp registers that group in every Standin.
class RouteGroup {
  public:
    RouteGroup(std::string name, std::function<void(Routes&)> install);
    RouteGroup(const RouteGroup&) = delete;
    RouteGroup& operator=(const RouteGroup&) = delete;
};

struct Options {
    int port = 0;  // 0: any free port
    nlohmann::json seed = nlohmann::json::object();
    std::optional<std::filesystem::path> tls_dir{};  // cert.pem + key.pem, made when missing
    // A second listener, over https with the certificate made here, serving the same routes.
    std::optional<std::filesystem::path> https_dir{};
    int threads = 256;  // most connections served at once (threads are made as needed)
    // The folder the stand-in keeps its state in (kept.h): started again on the same folder, it
    // goes on from where it stopped instead of from the seed. Without it, every start is the seed.
    std::optional<std::filesystem::path> state_dir{};
};

class Standin {
  public:
    static std::expected<std::unique_ptr<Standin>, Error> start(Options options);
    ~Standin();
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    std::string base_url() const;
    // The https address of the same service: base_url() when it speaks https, else that of the
    // second listener; base_url() when there is none.
    std::string secure_base_url() const;
    int port() const { return port_; }
    bool tls() const { return tls_; }
    // The CA file a client must trust when tls() or over the https listener (the certificate).
    std::filesystem::path ca_file() const { return ca_file_; }

    State& state() { return state_; }
    Store& store() { return store_; }
    RequestLog& log() { return log_; }
    Faults& faults() { return faults_; }

    // Shorthands.
    std::uint64_t add_fault(Fault f) { return faults_.add(std::move(f)); }
    void clear_faults() { faults_.clear(); }
    std::vector<LogEntry> requests() const { return log_.entries(); }
    // Signed download address of an object (full URL).
    std::string sign(std::string_view key, std::chrono::seconds ttl = std::chrono::hours(1));
    // Signed part-upload address (full URL).
    std::string sign_part(std::string_view upload_id, std::uint32_t part,
                          std::chrono::seconds ttl = std::chrono::hours(1));

    // Sleeps up to d; false when the server is stopping.
    bool nap(std::chrono::milliseconds d);

    // Internal: used by Routes.
    void add_route(const std::string& method, const std::string& pattern, Handler h);

  private:
    struct Key {};

  public:
    explicit Standin(Key) {}

  private:
    void serve(const std::string& route, const Handler& h, const httplib::Request& req,
               httplib::Response& res);
    void install_control();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> https_;
    std::thread https_thread_;
    int https_port_ = 0;
    bool tls_ = false;
    std::filesystem::path ca_file_;
    State state_;
    Store store_{state_};
    std::unique_ptr<Keeper> keeper_;
    RequestLog log_;
    Faults faults_;
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
};

// Loads a seed file.
std::expected<nlohmann::json, Error> load_seed(const std::filesystem::path& file);

}  // namespace testkit
