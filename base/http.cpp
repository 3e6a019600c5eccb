/*
 * Sends HTTP requests over libcurl, blocking the caller until there is an answer, an error or a
 * stop. HttpClient::send hands over to perform, which leases a Slot from the Pool, has a Transfer
 * run one Exchange per hop, and follows redirects itself. Within a hop, configure sets up the
 * handle, drive polls it against the deadlines, and libcurl calls back into Exchange to read the
 * head, pass on the body or fetch upload data. The Slot then returns to the Pool, so that a later
 * call to the same origin can reuse its connection. Threads share the Pool's idle list and its DNS
 * and TLS session caches, each under a mutex.
 */
#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

namespace base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The type matters: curl_easy_setopt is variadic and reads a long for the buffer size options, so
// an int constant would be passed wrongly.
constexpr long kBufferSize = 256 * 1024;
// Limits only what is reserved up front on the word of a Content-Length header. A longer body is
// still accepted and grows the string as it arrives.
constexpr std::size_t kMaxReserve = 64 * 1024 * 1024;
// The longest single wait in drive. Nearer deadlines shorten it, and socket activity or a stop
// request ends it early.
constexpr milliseconds kMaxPoll{1000};

std::once_flag global_init_once;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
    void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Share = std::unique_ptr<CURLSH, ShareDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFree>;

// Folds only ASCII letters and ignores the locale, which is what header names need: "ETag" equals
// "etag". Texts of different length are never equal.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The result is a view into the caller's storage, so it must not outlive it. Inner blanks stay: "
// a b\r\n" gives "a b", and a text of blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Accepts the characters HTTP allows in method and header names, and at least one of them. "X-Id"
// passes, while "X Id", "X:Id" and any byte above 127 fail.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::ranges::all_of(s, [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    });
}

// A value with a line break or NUL would let outside text add header lines of its own.
bool is_safe_value(std::string_view s) {
    // The explicit length of 3 is needed to keep the NUL in the search set. Built from the literal
    // alone, the view would end before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string url;  // the whole address, normalised
};

// Gives nullopt when the part is absent or libcurl fails, so callers can't tell the two apart.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
    // The string came from libcurl and has to go back through curl_free. Owning it before the copy
    // is made means it is freed even if that copy throws.
    const CurlString owned(out);
    return std::string(owned.get());
}

// Parses an absolute address, or resolves `relative` against it when given.
std::optional<UrlParts> parse_url(std::string_view base, std::optional<std::string_view> relative) {
    const Url u(curl_url());
    if (!u) return std::nullopt;
    // No flag asks libcurl to guess a scheme, so an address without one is refused. The copy to
    // std::string supplies the terminating NUL that a string_view may lack.
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    // Setting a second address on the same handle resolves it against the first. With a base path
    // of /a/b, "c" leads to /a/c and "/c" to /c, while an absolute address replaces the base
    // entirely.
    if (relative &&
        curl_url_set(u.get(), CURLUPART_URL, std::string(*relative).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
    auto host = url_part(u.get(), CURLUPART_HOST, 0);
    // The flag fills in the scheme's usual port when the address names none. An http address
    // without a port and one with :80 therefore end up with the same origin.
    auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto url = url_part(u.get(), CURLUPART_URL, 0);
    if (!scheme || !host || !port || !url) return std::nullopt;
    // Host names ignore case, so lowering them here lets origins be compared as plain strings
    // later. The separate url text is left as libcurl returned it.
    std::ranges::transform(*host, host->begin(), [](unsigned char c) { return std::tolower(c); });
    return UrlParts{std::move(*scheme), std::move(*host), std::move(*port), std::move(*url)};
}

// Scheme, host and port all count, so moving from http to https on one host is a change of origin.
// User name, path and query are left out, which also makes the result fit for error texts.
std::string origin_of(const UrlParts& p) {
    return p.scheme + "://" + p.host + ":" + p.port;
}

// Other 3xx codes, such as 304, are final answers and go to the caller unchanged.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- headers ----

void HttpHeaders::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
    // Must come before add, because add moves the name away. It drops every field of that name, so
    // set leaves exactly one, placed last.
    remove(name);
    add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

// Returns the first match when a name occurs more than once; all gives the whole list. The view
// points into the stored field and is valid only until the headers change.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_) {
        if (iequals(n, name)) out.emplace_back(v);
    }
    return out;
}

// Both ends are inclusive, as in HTTP's Range header: first 0 and last 99 give "bytes=0-99", which
// is 100 bytes.
std::string byte_range(std::uint64_t first, std::uint64_t last) {
    return fmt::format("bytes={}-{}", first, last);
}

void set_json_body(HttpRequest& request, const nlohmann::json& value) {
    // dump throws if a string in the value isn't valid UTF-8. Since it runs first, the request
    // then keeps its old body and headers.
    request.body = value.dump();
    request.headers.set("Content-Type", "application/json");
}

std::string_view to_string(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::connect:
            return "could not connect";
        case HttpErrorKind::timeout:
            return "timed out";
        case HttpErrorKind::cut_off:
            return "the answer was cut off";
        case HttpErrorKind::cancelled:
            return "cancelled";
        case HttpErrorKind::other:
            break;
    }
    return "request failed";
}

// Used wherever an address goes into an error text: it keeps only scheme, host and port, so user
// names, paths and queries don't leak into logs. An address that can't be parsed isn't echoed at
// all.
std::string redacted_origin(std::string_view url) {
    const auto parts = parse_url(url, std::nullopt);
    if (!parts) return "(bad address)";
    return origin_of(*parts);
}

// ---- pool ----

namespace {

// One transfer handle in a multi handle of its own, which keeps its idle connection for reuse.
struct Slot {
    // The connection lives in the multi handle, not here, so resetting the easy handle between
    // exchanges doesn't close it.
    Easy easy;
    Multi multi;  // destroyed first: the easy handle is never attached while the slot is idle
    // Where the slot's last hop was headed. It is a hint for take, not a promise that the
    // connection is still open; libcurl checks that and reconnects if need be.
    std::string origin;
};

}  // namespace

// Held through a shared_ptr and never moved, which the share handle depends on, as it keeps a raw
// pointer to the Pool for its lock callbacks.
struct HttpClient::Pool {
    explicit Pool(HttpOptions opts) : options(std::move(opts)) {
        // libcurl's global set-up has to happen once, before its handles are made, and clients may
        // be created on several threads at once.
        std::call_once(global_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        share.reset(curl_share_init());
        if (share) {
            // The lock callbacks are in place before any cache is shared, because libcurl may need
            // them as soon as a handle uses the share. If the share couldn't be created, the Pool
            // still exists and perform reports the failure for each request.
            curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Pool::lock);
            curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
            curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
            // Connections are not shared here: libcurl does not support sharing them between
            // threads; each slot's multi handle keeps its own instead.
            curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }

    // libcurl calls this around each access to a shared cache. The access kind is ignored, so
    // readers exclude each other too, and each kind of data has its own mutex, so DNS lookups
    // don't hold up TLS sessions.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }

    // An idle slot, preferring one that last spoke to this origin.
    std::unique_ptr<Slot> take(std::string_view origin) {
        {
            const std::scoped_lock guard(free_mutex);
            if (!free.empty()) {
                // Searches from the back, where give puts slots, so the most recently used match
                // wins: with origins A, B, A in the list, a request for A gets the last one. With
                // no match the newest slot is taken and its connection will be replaced.
                auto it = std::find_if(free.rbegin(), free.rend(),
                                       [&](const auto& s) { return s->origin == origin; });
                if (it == free.rend()) it = free.rbegin();
                auto slot = std::move(*it);
                // A reverse iterator's base is one past its element, so the next one's base is the
                // element itself. For the element at index 1, base() is index 2 and
                // next(it).base() is index 1.
                free.erase(std::next(it).base());
                return slot;
            }
        }
        // Reached only with no idle slot, and outside the lock, so that making handles doesn't
        // block other threads. The number of slots in use has no limit; only idle ones are capped.
        auto slot = std::make_unique<Slot>();
        slot->easy.reset(curl_easy_init());
        slot->multi.reset(curl_multi_init());
        if (!slot->easy || !slot->multi) return nullptr;
        // One cached connection per slot is what lets a single origin string describe it.
        curl_multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
        return slot;
    }

    // A slot over the limit is destroyed on return, which closes its connection. With
    // max_idle_connections at 0 nothing is ever kept.
    void give(std::unique_ptr<Slot> slot) {
        const std::scoped_lock guard(free_mutex);
        if (free.size() < options.max_idle_connections) free.push_back(std::move(slot));
    }

    // Const, so concurrent calls can read the options without a lock.
    const HttpOptions options;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    Share share;
    std::mutex free_mutex;
    std::vector<std::unique_ptr<Slot>> free;  // destroyed before the share they use
};

// ---- one exchange ----

namespace {

// The state of one request/answer exchange, seen by libcurl's callbacks.
struct Exchange {
    const BodySink* sink = nullptr;
    const BodySource* source = nullptr;
    bool follow = false;
    std::string url;

    // Counts the bytes taken from source so far; on_read never lets it pass source->length.
    std::uint64_t sent = 0;
    bool source_failed = false;

    long status = 0;
    HttpHeaders headers;
    bool head_done = false;
    bool discard_body = false;  // a redirect that will be followed
    // Set when on_head declines the rest, which counts as success, unlike sink_stopped, which ends
    // in a cancelled error.
    bool head_stopped = false;
    bool sink_stopped = false;
    std::string body;
    Clock::time_point last_activity = Clock::now();
    // libcurl writes its message here during the transfer, and it stays empty if there was none,
    // so curl_text needs a fallback.
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    // The body is left empty here: a sink gets the body in pieces, and perform moves the collected
    // text in at the end.
    [[nodiscard]] HttpResponse head() const { return HttpResponse{status, headers, url, {}}; }

    // libcurl calls this once per header line, including the status line and the closing blank
    // line. Returning anything but the full length makes it abort the transfer.
    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto& x = *static_cast<Exchange*>(user);
        const std::string_view line(data, size * n);
        x.last_activity = Clock::now();
        if (line.starts_with("HTTP/")) {
            // A new answer (after 1xx ones): forget the previous head.
            x.headers.clear();
            x.head_done = false;
            x.status = 0;
            // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" has it at
            // index 8, so "404" is read from index 9. If that isn't a number, status stays 0.
            const auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                const auto code = line.substr(sp + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), x.status);
            }
            return line.size();
        }
        if (x.head_done) return line.size();  // trailers
        const auto text = trim(line);
        if (text.empty()) {
            // A blank line after an interim answer such as 100 doesn't complete the head. The real
            // status line is still to come and will clear what was gathered.
            if (x.status >= 100 && x.status < 200) return line.size();
            x.head_done = true;
            return x.finish_head() ? line.size() : 0;
        }
        // Obsolete folded continuation lines are dropped.
        if (line.front() == ' ' || line.front() == '\t') return line.size();
        const auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            x.headers.add(std::string(trim(text.substr(0, colon))),
                          std::string(trim(text.substr(colon + 1))));
        }
        return line.size();
    }

    // Called once the final head is complete; false stops the transfer there.
    bool finish_head() {
        // This comes before the sink is consulted, so the receiver sees only the head of the
        // answer that is handed back, never that of a redirect being followed.
        if (follow && is_redirect(status) && headers.contains("Location")) {
            discard_body = true;
            return true;
        }
        if (sink == nullptr) {
            if (const auto len = headers.get("Content-Length")) {
                std::size_t n = 0;
                const auto r = std::from_chars(len->data(), len->data() + len->size(), n);
                // The length is only a hint for reserving. An unreadable or very large one is
                // ignored, and the body is then collected without it.
                if (r.ec == std::errc{} && n <= kMaxReserve) body.reserve(n);
            }
            return true;
        }
        if (sink->on_head && !sink->on_head(head())) {
            head_stopped = true;
            return false;
        }
        return true;
    }

    // Gets the body in pieces of whatever size libcurl has at hand. Returning less than was
    // offered makes libcurl fail with a write error, which finish translates by way of
    // sink_stopped.
    static size_t on_body(char* data, size_t size, size_t n, void* user) {
        auto& x = *static_cast<Exchange*>(user);
        const std::string_view piece(data, size * n);
        x.last_activity = Clock::now();
        // A redirect's body is read and dropped rather than cut short, so that the connection
        // stays usable for the next hop.
        if (x.discard_body) return piece.size();
        if (x.sink == nullptr) {
            x.body.append(piece);
            return piece.size();
        }
        if (x.sink->on_data && !x.sink->on_data(piece)) {
            x.sink_stopped = true;
            return 0;
        }
        return piece.size();
    }

    static size_t on_read(char* buffer, size_t size, size_t n, void* user) {
        auto& x = *static_cast<Exchange*>(user);
        // Can't wrap, because each read is capped at what is left. With length 100 and 90 already
        // sent, room is at most 10, however large the buffer; at 0 left, returning 0 tells libcurl
        // the body is complete.
        const std::uint64_t left = x.source->length - x.sent;
        if (left == 0) return 0;
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, left));
        const auto got = x.source->read ? x.source->read(std::span<char>(buffer, room))
                                        : std::optional<std::size_t>{};
        // A source that ends early or overfills would send a body of the wrong length.
        if (!got || *got == 0 || *got > room) {
            x.source_failed = true;
            return CURL_READFUNC_ABORT;
        }
        x.sent += *got;
        x.last_activity = Clock::now();
        return *got;
    }
};

// What changes from one redirect to the next. The headers are a copy, so those dropped on the way
// stay in the caller's request, while body points into that request, which must outlive the call.
struct Hop {
    std::string method;
    std::string url;
    HttpHeaders headers;
    const HttpBody* body = nullptr;  // null: no body
};

// Status and headers are filled in only when the exchange got a complete head, so callers never
// see half of one. Pass null for x when no answer belongs to the error.
HttpError make_error(HttpErrorKind kind, std::string what, const Exchange* x,
                     std::string_view url) {
    HttpError e;
    e.kind = kind;
    e.description = fmt::format("{} ({})", what, redacted_origin(url));
    if (x != nullptr && x->head_done) {
        e.status = x->status;
        e.headers = x->headers;
    }
    return e;
}

// libcurl's own text, with the address taken out should it ever appear in it.
std::string curl_text(const Exchange& x, CURLcode rc) {
    std::string text(x.errbuf.data());
    if (text.empty()) text = curl_easy_strerror(rc);
    for (auto pos = text.find(x.url); !x.url.empty() && pos != std::string::npos;
         pos = text.find(x.url)) {
        text.replace(pos, x.url.size(), redacted_origin(x.url));
    }
    // Cuts the text at the first question mark, so that a query quoted in another form than x.url
    // doesn't show up in the error either.
    if (const auto q = text.find('?'); q != std::string::npos) text.resize(q);
    return text;
}

// Separates failures to reach the server from answers that broke off midway. It never yields
// timeout or cancelled, as drive reports those itself without a CURLcode.
HttpErrorKind classify(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:  // only the connect time-out is left to libcurl
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpErrorKind::connect;
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return HttpErrorKind::cut_off;
        default:
            return HttpErrorKind::other;
    }
}

// Lives for a whole call and runs its hops one after another on the same slot, so started_ covers
// every redirect. It must be destroyed before the slot goes back to the Pool.
class Transfer {
  public:
    Transfer(const HttpOptions& options, CURLSH* share, Slot& slot, Clock::time_point started,
             std::stop_token stop)
        : options_(options),
          share_(share),
          slot_(slot),
          started_(started),
          stop_(std::move(stop)) {}

    // Runs one exchange on the slot; the outcome is in the exchange.
    std::expected<void, HttpError> run(const Hop& hop, Exchange& x) {
        if (auto bad = configure(hop, x); !bad) return bad;
        CURL* easy = slot_.easy.get();
        CURLM* multi = slot_.multi.get();
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            return std::unexpected(
                make_error(HttpErrorKind::other, "could not start the transfer", &x, hop.url));
        }
        auto outcome = drive(hop, x);
        // Needed after a time-out or a cancel as well: it breaks off an unfinished transfer and
        // restores the rule that an idle slot's easy handle is detached.
        curl_multi_remove_handle(multi, easy);
        // Forget the pointers into this exchange before the slot goes idle.
        curl_easy_reset(easy);
        return outcome;
    }

  private:
    // Everything is checked before libcurl is given any pointer, so a failure here leaves the easy
    // handle freshly reset.
    std::expected<void, HttpError> configure(const Hop& hop, Exchange& x) {
        CURL* h = slot_.easy.get();
        curl_easy_reset(h);
        if (!is_token(hop.method)) {
            return std::unexpected(
                make_error(HttpErrorKind::other, "not a request method", nullptr, hop.url));
        }
        headers_.reset();
        const auto append = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(headers_.get(), line.c_str());
            // A successful append returns the head of the same list, so the old pointer is
            // released first; resetting without that would free the list still in use. On failure
            // the old list stays owned.
            if (next != nullptr) {
                (void)headers_.release();
                headers_.reset(next);
            }
            return next != nullptr;
        };
        for (const auto& [name, value] : hop.headers.fields()) {
            if (!is_token(name) || !is_safe_value(value)) {
                return std::unexpected(make_error(
                    HttpErrorKind::other, "a request header is malformed", nullptr, hop.url));
            }
            // libcurl sends "Name;" as a header with an empty value.
            if (!append(value.empty() ? name + ";" : name + ": " + value)) {
                return std::unexpected(
                    make_error(HttpErrorKind::other, "out of memory", nullptr, hop.url));
            }
        }
        const bool has_body =
            hop.body != nullptr && !std::holds_alternative<std::monostate>(*hop.body);
        if (has_body) {
            // No content type unless the caller gives one, and no waiting for "100 Continue".
            if (!hop.headers.contains("Content-Type")) append("Content-Type:");
            if (!hop.headers.contains("Expect")) append("Expect:");
        }

        curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
        // Keeps libcurl from using signals for its time-outs, which would be unsound with several
        // threads sending at once.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SHARE, share_);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // perform follows redirects itself, since it has rules about which headers and bodies may
        // go along.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // Through a proxy tunnel, the proxy's own "200" would otherwise reach on_header and be
        // taken for the server's final head.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf.data());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
        // libcurl doesn't copy the list, which is why headers_ is a member and is replaced only
        // when the next hop is configured.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
        if (!options_.user_agent.empty()) {
            curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
        }
        if (!options_.ca_file.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
        if (options_.connect_timeout) {
            curl_easy_setopt(
                h, CURLOPT_CONNECTTIMEOUT_MS,
                std::max<long>(1, static_cast<long>(options_.connect_timeout->count())));
        }
        if (options_.tcp_keepalive) {
            const auto secs = std::max<long>(1, static_cast<long>(options_.tcp_keepalive->count()));
            curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
            curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
            curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
        }
        if (options_.idle_timeout) {
            curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                             std::max<long>(1, static_cast<long>(options_.idle_timeout->count())));
        }

        // HEAD has to be set through NOBODY. Merely renaming a GET would leave libcurl waiting for
        // a body that never comes.
        if (hop.method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (!has_body) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            // Only the verb is replaced and the behaviour stays that of a GET, so a DELETE without
            // a body goes out this way. Below, a PUT with a body is likewise a POST under another
            // name.
            if (hop.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        } else {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            if (const auto* text = std::get_if<std::string>(hop.body)) {
                // The text isn't copied, so it must live until the transfer ends; it belongs to
                // the caller's request. The explicit size lets it contain NUL bytes.
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, text->data());
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(text->size()));
            } else {
                x.source = &std::get<BodySource>(*hop.body);
                curl_easy_setopt(h, CURLOPT_READFUNCTION, &Exchange::on_read);
                curl_easy_setopt(h, CURLOPT_READDATA, &x);
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(x.source->length));
            }
            if (hop.method != "POST")
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        }
        return {};
    }

    std::expected<void, HttpError> drive(const Hop& hop, Exchange& x) {
        CURLM* multi = slot_.multi.get();
        // May fire on another thread, which curl_multi_wakeup allows. A wake-up that arrives
        // before the poll makes that poll return at once, so a stop between the check and the wait
        // isn't missed. The callback is gone before drive returns, so it can't touch a slot in
        // later use.
        const std::stop_callback wake(stop_, [multi] { curl_multi_wakeup(multi); });
        const auto hop_started = Clock::now();
        x.last_activity = hop_started;
        for (;;) {
            if (stop_.stop_requested()) {
                return std::unexpected(
                    make_error(HttpErrorKind::cancelled, "cancelled", &x, hop.url));
            }
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                return std::unexpected(
                    make_error(HttpErrorKind::other, "the transfer failed", &x, hop.url));
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                // The multi handle holds just this one transfer, so any finished message is ours.
                if (msg->msg == CURLMSG_DONE) return finish(hop, x, msg->data.result);
            }
            const auto now = Clock::now();
            auto wait = kMaxPoll;
            // Either reports that a deadline has passed or shortens the coming wait to reach it:
            // with 250 ms left, wait falls from 1000 to 250. Rounding up matters, as 0.4 ms would
            // otherwise become 0 and make the loop spin.
            const auto limit = [&](Clock::time_point deadline, std::string_view what,
                                   milliseconds span) -> std::optional<HttpError> {
                if (now >= deadline) {
                    return make_error(HttpErrorKind::timeout,
                                      fmt::format("{} within {} ms", what, span.count()), &x,
                                      hop.url);
                }
                wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - now));
                return std::nullopt;
            };
            // Measured from the start of the call, so all redirects share this one allowance.
            if (const auto& t = options_.request_timeout) {
                if (auto e = limit(started_ + *t, "no complete answer", *t))
                    return std::unexpected(*e);
            }
            // Measured from the start of the hop, so each redirect gets the full time again. It no
            // longer applies once the final head is in.
            if (const auto& t = options_.head_timeout; t && !x.head_done) {
                if (auto e = limit(hop_started + *t, "no answer", *t)) return std::unexpected(*e);
            }
            // Measured from the last sign of life. Until the head is complete it applies only if
            // no head_timeout is set, so that a slow first answer is judged by one limit, not two.
            if (const auto& t = options_.stall_timeout;
                t && (x.head_done || !options_.head_timeout)) {
                if (auto e = limit(x.last_activity + *t, "no data", *t)) return std::unexpected(*e);
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }

    // The flags are looked at before the code, because stopping from a callback also surfaces as a
    // libcurl error and would be reported as a failed transfer. A receiver content with the head
    // gets a success.
    std::expected<void, HttpError> finish(const Hop& hop, Exchange& x, CURLcode rc) {
        if (rc == CURLE_OK || x.head_stopped) return {};
        if (x.sink_stopped) {
            return std::unexpected(
                make_error(HttpErrorKind::cancelled, "stopped by the receiver", &x, hop.url));
        }
        if (x.source_failed) {
            return std::unexpected(make_error(HttpErrorKind::other,
                                              "the request body could not be read", &x, hop.url));
        }
        const auto kind = classify(rc);
        return std::unexpected(make_error(
            kind, fmt::format("{}: {}", to_string(kind), curl_text(x, rc)), &x, hop.url));
    }

    const HttpOptions& options_;
    CURLSH* share_;
    Slot& slot_;
    Clock::time_point started_;
    std::stop_token stop_;
    Slist headers_;
};

}  // namespace

// ---- client ----

HttpClient::HttpClient(HttpOptions options) : pool_(std::make_shared<Pool>(std::move(options))) {}
HttpClient::~HttpClient() = default;
// A copy shares the Pool, and with it idle connections, caches and options. The Pool goes when its
// last client does.
HttpClient::HttpClient(const HttpClient&) = default;
// A moved-from client has no Pool, so it must be assigned to before options or send is called on
// it again.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const HttpOptions& HttpClient::options() const {
    return pool_->options;
}

namespace {

std::expected<HttpResponse, HttpError> perform(HttpClient::Pool& pool, const HttpRequest& request,
                                               const BodySink* sink, std::stop_token stop);

}  // namespace

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        std::stop_token stop) const {
    return perform(*pool_, request, nullptr, std::move(stop));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        const BodySink& sink,
                                                        std::stop_token stop) const {
    return perform(*pool_, request, &sink, std::move(stop));
}

namespace {

// Returns a slot to the pool when the call leaves, whatever the outcome.
class SlotLease {
  public:
    SlotLease(HttpClient::Pool& pool, std::unique_ptr<Slot> slot)
        : pool_(pool), slot_(std::move(slot)) {}
    ~SlotLease() {
        // Empty when take found no memory; then there is nothing to give back.
        if (slot_) pool_.give(std::move(slot_));
    }
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;
    // Valid only after the bool check, as an empty lease has no slot to refer to.
    Slot& operator*() const { return *slot_; }
    explicit operator bool() const { return slot_ != nullptr; }

  private:
    HttpClient::Pool& pool_;
    std::unique_ptr<Slot> slot_;
};

std::expected<HttpResponse, HttpError> perform(HttpClient::Pool& pool, const HttpRequest& request,
                                               const BodySink* sink, std::stop_token stop) {
    // Taken before anything else, so request_timeout also covers the time spent getting a slot.
    const auto started = Clock::now();
    const auto& options = pool.options;
    if (!pool.share) {
        return std::unexpected(make_error(HttpErrorKind::other, "the HTTP library did not start",
                                          nullptr, request.url));
    }
    auto where = parse_url(request.url, std::nullopt);
    if (!where || (where->scheme != "http" && where->scheme != "https")) {
        return std::unexpected(
            make_error(HttpErrorKind::other, "not an http(s) address", nullptr, request.url));
    }

    Hop hop{request.method, request.url, request.headers, &request.body};
    std::string origin = origin_of(*where);
    // Declared before transfer, so it is destroyed after it: the header list is freed before
    // another thread can take the slot.
    const SlotLease slot(pool, pool.take(origin));
    if (!slot) {
        return std::unexpected(
            make_error(HttpErrorKind::other, "out of memory", nullptr, request.url));
    }
    (*slot).origin = origin;
    Transfer transfer(options, pool.share.get(), *slot, started, stop);

    for (int redirects = 0;; ++redirects) {
        Exchange x;
        x.sink = sink;
        x.follow = options.follow_redirects;
        // Kept so that the returned response names the address that really answered, which after
        // redirects isn't the one requested.
        x.url = hop.url;
        if (auto done = transfer.run(hop, x); !done)
            return std::unexpected(std::move(done.error()));
        // Set only for a redirect that is to be followed, so any other answer ends the loop,
        // including a 302 without a Location or with following switched off.
        if (!x.discard_body) {
            HttpResponse response = x.head();
            response.body = std::move(x.body);
            return response;
        }

        // Follow the redirect ourselves, so that nothing private reaches another origin.
        if (redirects >= options.max_redirects) {
            return std::unexpected(make_error(
                HttpErrorKind::other, fmt::format("more than {} redirects", options.max_redirects),
                nullptr, hop.url));
        }
        // Present for certain, as finish_head sets discard_body only when there is a Location.
        const auto location = x.headers.get("Location");
        auto next = parse_url(hop.url, trim(*location));
        if (!next || (next->scheme != "http" && next->scheme != "https")) {
            return std::unexpected(make_error(HttpErrorKind::other,
                                              "a redirect to an address that isn't http(s)",
                                              nullptr, hop.url));
        }
        const std::string next_origin = origin_of(*next);
        const bool has_body =
            hop.body != nullptr && !std::holds_alternative<std::monostate>(*hop.body);
        // A 303 turns everything but HEAD into a GET, while 301 and 302 do so only for POST, as
        // browsers do. A PUT answered with 302, or any method with 307 or 308, is repeated as it
        // was.
        const bool to_get = (x.status == 303 && hop.method != "HEAD") ||
                            ((x.status == 301 || x.status == 302) && hop.method == "POST");
        if (to_get) {
            hop.method = "GET";
            hop.body = nullptr;
            // These describe the body that has just been dropped and would be false on a GET
            // without one.
            for (const auto* name : {"Content-Type", "Content-Length", "Content-Encoding",
                                     "Content-Language", "Content-Location"}) {
                hop.headers.remove(name);
            }
        } else if (has_body && std::holds_alternative<BodySource>(*hop.body)) {
            // The source was read during the hop just finished, and this code has no means to
            // start it over. A text body can be sent again.
            return std::unexpected(make_error(HttpErrorKind::other,
                                              "a redirect would need the streamed body again",
                                              nullptr, hop.url));
        } else if (has_body && next_origin != origin) {
            return std::unexpected(make_error(
                HttpErrorKind::other, "a redirect would send the request body to another origin",
                nullptr, hop.url));
        }
        // Credentials belong to the origin they were meant for. Once removed they stay off for the
        // rest of the chain, even if a later redirect leads back to the first origin.
        if (next_origin != origin) {
            for (const auto* name : {"Authorization", "Proxy-Authorization", "Cookie"}) {
                hop.headers.remove(name);
            }
        }
        // Already absolute, so a relative Location in the next answer resolves against the right
        // address.
        hop.url = std::move(next->url);
        origin = next_origin;
        (*slot).origin = origin;
    }
}

}  // namespace

}  // namespace base
