// The client: a request through its pool, following redirects itself.
#include <fmt/format.h>

#include "base/http_pool.h"
#include "base/url.h"

namespace base {
namespace {

using http_detail::Clock;
using http_detail::Hop;
using http_detail::make_error;
using http_detail::Slot;

// Cuts blanks from both ends of a view without copying, so the result lives as long as the text
// behind it. " /next\r\n" gives "/next"; blanks alone give an empty view, since both loops test
// for empty before looking at a character.
std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Returns a slot to the pool when the call leaves, whatever the outcome.
class SlotLease {
  public:
    // The slot may be null; `perform` tests for that through the bool conversion before it
    // dereferences the lease.
    SlotLease(HttpClient::Pool& pool, std::unique_ptr<Slot> slot)
        : pool_(pool), slot_(std::move(slot)) {}
    ~SlotLease() {
        if (slot_) pool_.give(std::move(slot_));
    }
    // A copied lease would give the same slot back twice.
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;
    Slot& operator*() const { return *slot_; }
    explicit operator bool() const { return slot_ != nullptr; }

  private:
    HttpClient::Pool& pool_;
    std::unique_ptr<Slot> slot_;
};

std::expected<HttpResponse, HttpError> perform(HttpClient::Pool& pool, const HttpRequest& request,
                                               const BodySink* sink, const std::stop_token& stop) {
    const auto started = Clock::now();
    const auto& options = pool.options;
    if (!pool.share) {
        return std::unexpected(
            make_error(HttpErrorKind::other, "the HTTP library did not start", request.url));
    }
    auto where = parse_url(request.url);
    if (!where || (where->scheme != "http" && where->scheme != "https")) {
        return std::unexpected(
            make_error(HttpErrorKind::other, "not an http(s) address", request.url));
    }

    // The hop copies the method, address and headers because redirects rewrite them. The body is
    // only pointed to, so the caller's request must stay alive and unchanged until the call
    // returns.
    Hop hop{request.method, request.url, request.headers, &request.body};
    std::string origin = where->origin();
    std::string scheme = where->scheme;
    const SlotLease slot(pool, pool.take(origin));
    if (!slot)
        return std::unexpected(make_error(HttpErrorKind::other, "out of memory", request.url));
    (*slot).origin = origin;

    // One slot and one `started` serve the whole chain, so the request time-out covers the
    // redirects together.
    for (int redirects = 0;; ++redirects) {
        auto answer =
            http_detail::run_hop(options, pool.share.get(), *slot, started, stop, hop, sink);
        if (!answer) return std::unexpected(std::move(answer.error()));
        // Set only when following is on and the answer has a Location field; a 3xx answer without
        // one goes back to the caller as it is.
        if (!answer->redirect) {
            return HttpResponse{answer->status, std::move(answer->headers), hop.url,
                                std::move(answer->body)};
        }

        // Follow the redirect ourselves, so that nothing private reaches another origin.
        const auto refused = [&hop](std::string_view what) {
            HttpError error = make_error(HttpErrorKind::other, what, hop.url);
            error.refused_redirect = true;
            return error;
        };
        // With a limit of 10, ten redirects are followed and the eleventh is refused, so at most
        // 11 requests go out. A limit of 0 refuses the first redirect.
        if (redirects >= options.max_redirects) {
            return std::unexpected(
                refused(fmt::format("more than {} redirects", options.max_redirects)));
        }
        // An answer marked as a redirect has this field, so the dereference below holds. The view
        // points into `answer`, which lives to the end of this pass.
        const auto location = answer->headers.get("Location");
        auto next = parse_url(hop.url, trim(*location));
        if (!next || (next->scheme != "http" && next->scheme != "https")) {
            return std::unexpected(refused("a redirect to an address that isn't http(s)"));
        }
        // Bearer tokens and bodies sent over TLS must not go on in the clear.
        if (scheme == "https" && next->scheme != "https") {
            return std::unexpected(refused("a redirect from https to http"));
        }
        const std::string next_origin = next->origin();
        const bool has_body =
            hop.body != nullptr && !std::holds_alternative<std::monostate>(*hop.body);
        const auto status = answer->status;
        // A POST answered by 302 goes on as a GET without a body; a PUT answered by 302, or a POST
        // answered by 307, keeps its method and body.
        const bool to_get = (status == 303 && hop.method != "HEAD") ||
                            ((status == 301 || status == 302) && hop.method == "POST");
        if (to_get) {
            hop.method = "GET";
            hop.body = nullptr;
            // These fields describe the body just dropped and would be false on a GET without one.
            for (const auto* name : {"Content-Type", "Content-Length", "Content-Encoding",
                                     "Content-Language", "Content-Location"}) {
                hop.headers.remove(name);
            }
        } else if (has_body && std::holds_alternative<BodySource>(*hop.body)) {
            return std::unexpected(refused("a redirect would need the streamed body again"));
        } else if (has_body && next_origin != origin) {
            return std::unexpected(
                refused("a redirect would send the request body to another origin"));
        }
        // The fields leave the hop's copy for the rest of the chain: a later redirect back to the
        // first origin doesn't bring them back.
        if (next_origin != origin) {
            for (const auto* name : {"Authorization", "Proxy-Authorization", "Cookie"}) {
                hop.headers.remove(name);
            }
        }
        hop.url = std::move(next->url);
        origin = next_origin;
        scheme = std::move(next->scheme);
        (*slot).origin = origin;
    }
}

}  // namespace

HttpClient::HttpClient(HttpOptions options) : pool_(std::make_shared<Pool>(std::move(options))) {}
HttpClient::~HttpClient() = default;
// A copy holds another reference to the same pool, which lives until its last client goes. A
// moved-from client has no pool and must be assigned again before `options` or `send` is called.
HttpClient::HttpClient(const HttpClient&) = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const HttpOptions& HttpClient::options() const {
    return pool_->options;
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        std::stop_token stop) const {
    return perform(*pool_, request, nullptr, stop);
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        const BodySink& sink,
                                                        std::stop_token stop) const {
    // The sink is borrowed for the call, and its callbacks run on the calling thread, inside
    // `perform`.
    return perform(*pool_, request, &sink, stop);
}

}  // namespace base
