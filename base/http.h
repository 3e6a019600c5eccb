// HTTP client over libcurl: one client object per profile (time-outs, redirects, pool), safe to
// share between threads, with cancellation through std::stop_token and failures as values.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace base {

// Header fields in order, names compared without regard to case; a name may repeat.
class HttpHeaders {
  public:
    using Field = std::pair<std::string, std::string>;

    // Appends a field, keeping any earlier ones of the same name.
    void add(std::string name, std::string value);
    // Replaces every field of this name by one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    // The first value of the name, if any.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    [[nodiscard]] std::vector<std::string_view> all(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }

    [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
    [[nodiscard]] bool empty() const { return fields_.empty(); }
    void clear() { fields_.clear(); }

  private:
    std::vector<Field> fields_{};
};

// A request body read piece by piece, for bodies too big to hold in memory. `read` fills the
// front of the buffer and returns how many bytes it wrote (0 only at the end), or nothing when
// the body cannot be read, which fails the request. The body must be exactly `length` bytes.
// `seek`, when given, moves the next read to that many bytes from the body's start (false when
// it cannot): a request on a kept-alive connection that turns out dead is then sent again on a
// fresh one. Without it such a request fails as cut off.
struct BodySource {
    std::uint64_t length = 0;
    std::function<std::optional<std::size_t>(std::span<char> buffer)> read{};
    std::function<bool(std::uint64_t offset)> seek{};
};

// No body, a body held in memory, or a streamed one.
using HttpBody = std::variant<std::monostate, std::string, BodySource>;

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    HttpHeaders headers{};
    HttpBody body{};
};

// "bytes=first-last", the value of a Range header for an inclusive byte range.
[[nodiscard]] std::string byte_range(std::uint64_t first, std::uint64_t last);

struct HttpResponse {
    long status = 0;
    HttpHeaders headers{};
    // The address that gave this answer, after any redirects that were followed.
    std::string effective_url{};
    // The whole body, unless the request was sent with a sink.
    std::string body{};
};

// Receives an answer as it arrives instead of gathering the body in memory.
struct BodySink {
    // Called once with the final answer's status and headers, before any body bytes. Returning
    // false ends the transfer there: the call then succeeds with that head and no body.
    std::function<bool(const HttpResponse& head)> on_head{};
    // Called with each piece of the body in order. Returning false stops the transfer, and the
    // call fails as cancelled.
    std::function<bool(std::string_view piece)> on_data{};
};

enum class HttpErrorKind {
    connect,    // no connection: name lookup, refused, unreachable, TLS handshake, connect time-out
    timeout,    // a time limit of the request ran out
    cut_off,    // the connection ended before the whole answer arrived
    cancelled,  // stopped by the caller's stop token or its sink
    other,      // anything else (bad address, too many redirects, unreadable request body, ...)
};

[[nodiscard]] std::string_view to_string(HttpErrorKind kind);

// A failure to deliver a request or to read its whole answer. An answer with a non-2xx status
// is not one: the caller reads its status. Descriptions never hold query strings, paths or
// header values, so they may be logged.
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::other;
    std::string description{};
    // The status and headers of the answer when its head had arrived (0 and empty otherwise).
    long status = 0;
    HttpHeaders headers{};
    // The client refused to follow a redirect (off https, to another scheme, past the limit, a
    // body to another origin): the server's own answer, which asking again only repeats.
    bool refused_redirect = false;

    [[nodiscard]] const std::string& message() const { return description; }
};

// Sets the body to the compact JSON text of the value, with the JSON content type. A text in
// the value that is not valid UTF-8 (a Linux file name may hold any byte) sets nothing and
// fails.
std::expected<void, HttpError> set_json_body(HttpRequest& request, const nlohmann::json& value);

struct HttpOptions {
    using millis = std::chrono::milliseconds;

    std::string user_agent{};
    // Time to establish the connection (TCP and TLS); none: only the other limits apply.
    std::optional<millis> connect_timeout{};
    // Time for the whole exchange, from sending until the answer's body has been read.
    std::optional<millis> request_timeout{};
    // Time from sending until the answer's head (status and headers) has arrived.
    std::optional<millis> head_timeout{};
    // Longest wait with no byte moving in either direction. While a head time-out is set it
    // governs the wait for the head and this one applies from the head on.
    std::optional<millis> stall_timeout{};
    // TCP keep-alive probes on idle connections, this often.
    std::optional<std::chrono::seconds> tcp_keepalive{};
    // Bytes of a request body left queued unsent on the connection before more is written
    // (TCP_NOTSENT_LOWAT); none: the system's. A short queue leaves the sending to this side's
    // writes: a long one is sent from the peer's acknowledgements, at the cost of whoever
    // processes them, which on loopback is the receiving thread itself.
    std::optional<std::size_t> unsent_limit{};
    // Redirects are followed by the client itself, so that the Authorization header, cookies and
    // a request body never reach another origin; a redirect from https to http is refused as a
    // failed call. Not following returns the 3xx answer as is.
    bool follow_redirects = false;
    int max_redirects = 10;
    // Certificate authorities to trust instead of the system's (tests). Verification stays on.
    std::string ca_file{};
    // Idle connections kept for reuse; a pooled connection idle longer than idle_timeout is
    // closed instead of reused.
    std::size_t max_idle_connections = 16;
    std::optional<std::chrono::seconds> idle_timeout{};
};

// One profile of HTTP settings with its connection pool. Copies share the pool; any number of
// threads may send through one client at once.
class HttpClient {
  public:
    explicit HttpClient(HttpOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&);
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(const HttpClient&);
    HttpClient& operator=(HttpClient&&) noexcept;

    [[nodiscard]] const HttpOptions& options() const;

    // Sends the request and gathers the whole answer. A stop request ends it promptly as
    // cancelled.
    [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                                              std::stop_token stop = {}) const;

    // Sends the request and hands the answer to the sink as it arrives; the response returned
    // has no body.
    [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                                              const BodySink& sink,
                                                              std::stop_token stop = {}) const;

    struct Pool;  // the client's settings and idle connections; opaque

  private:
    std::shared_ptr<Pool> pool_{};
};

// scheme://host[:port] of an address, or "(bad address)": safe to show, since it never holds a
// path, query or user information.
[[nodiscard]] std::string redacted_origin(std::string_view url);

}  // namespace base
