// One request/answer exchange on a pooled transfer handle: options, callbacks, time limits.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "base/http_pool.h"
#include "base/url.h"

namespace base::http_detail {
namespace {

using std::chrono::milliseconds;

// Used for both the receive and the upload buffer: 256 KiB.
constexpr long kBufferSize = 256 * 1024;
// The most memory set aside on the word of a Content-Length header, 64 MiB. A longer body is still
// accepted and grows as its bytes arrive.
constexpr std::size_t kMaxReserve = 64 * 1024 * 1024;
// The longest single sleep in `drive`. It bounds how late a hung-up peer is noticed when no event
// wakes the loop.
constexpr milliseconds kMaxPoll{1000};
// A body has to stand still this long before the socket is examined, which spares a moving upload
// the extra system calls.
constexpr milliseconds kQuietBeforeLook{100};

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Tells whether a text can serve as a method or header name. Blanks, colons, control characters
// and bytes above 127 fail, so a name can't end early or start another line; an empty text fails
// too.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::ranges::all_of(s, [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    });
}

// A value with a line break or NUL would let outside text add header lines of its own.
bool is_safe_value(std::string_view s) {
    // The length 3 is needed: without it the view would end at the NUL and the search would miss
    // that character.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The slot records the socket of its connection (its multi handle keeps one at most).
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    // Close-on-exec keeps the connection from leaking into child processes the program starts.
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0) static_cast<Slot*>(user)->socket = fd;
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int set_socket_options(void* user, curl_socket_t fd, curlsocktype purpose) {
    const auto* options = static_cast<const HttpOptions*>(user);
    // The limit is cut to the largest int, because the option takes an int while the setting is a
    // size_t.
    if (purpose == CURLSOCKTYPE_IPCXN && options->unsent_limit) {
        const int bytes = static_cast<int>(
            std::min<std::size_t>(*options->unsent_limit, std::numeric_limits<int>::max()));
        // Only a tuning: a system without it sends the same bytes.
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
    }
    return CURL_SOCKOPT_OK;
}

// With this callback set, libcurl leaves the closing to it. The record is cleared only if it names
// this socket: when libcurl tries two addresses, the one given up may close after the other was
// recorded. The connection can outlive an exchange, which is why the user pointer is the slot and
// not the exchange.
int close_socket(void* user, curl_socket_t fd) {
    auto* slot = static_cast<Slot*>(user);
    if (slot->socket == fd) slot->socket = -1;
    return ::close(fd);
}

// Whether the peer has ended the connection with nothing left to read. libcurl, when a server
// closes while a request body is still going out, stops reading and waits to send the rest,
// so a dropped upload would otherwise sit until the stall time-out.
bool peer_ended(int fd) {
    if (fd < 0) return false;
    pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
    // A zero time-out makes this a look without waiting. Without a hang-up or error event there is
    // nothing more to find out.
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
    char c = 0;
    // Peeking leaves the byte in place for libcurl. If one is there, the server may have answered
    // early before closing, and that answer must still be read, so the connection doesn't count as
    // ended.
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero means an orderly end. The three errno values mean "nothing now" or an interrupted call,
    // not a dead connection; other errors count as an end.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Other 3xx codes, such as 300 and 304, are left to the caller as ordinary answers.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request/answer exchange, seen by libcurl's callbacks.
struct Exchange {
    // Both pointers are borrowed from the caller and must outlast the exchange. A null sink means
    // the body is gathered in `answer`; a null source means the request has no streamed body.
    const BodySink* sink = nullptr;
    const BodySource* source = nullptr;
    bool has_body = false;
    bool follow = false;
    std::string url;

    // Offset of the next byte to read from the source. It stays within `length`, on which the
    // subtraction in `on_read` relies.
    std::uint64_t sent = 0;
    bool source_failed = false;

    CURL* easy = nullptr;
    HopAnswer answer;
    // True from the blank line that ends the final head. `drive` switches its time limits on it,
    // and errors carry the status and headers only once it is set.
    bool head_done = false;
    // This flag and `sink_stopped` tell `finish` who broke off the transfer: libcurl reports both
    // as the same write error, yet the first is a success and the second a cancellation.
    bool head_stopped = false;
    bool sink_stopped = false;
    Clock::time_point last_activity = Clock::now();
    // libcurl writes its message here during the transfer, so the handle must be reset before the
    // exchange goes away.
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    // The headers are copied, not moved, because `answer` still has to deliver them at the end of
    // the call.
    [[nodiscard]] HttpResponse head() const {
        return HttpResponse{answer.status, answer.headers, url, {}};
    }
    [[nodiscard]] const HopAnswer* head_if_done() const { return head_done ? &answer : nullptr; }

    // libcurl passes one complete header line per call, without a terminating NUL. Returning any
    // count but the line's length aborts the transfer.
    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto& x = *static_cast<Exchange*>(user);
        const std::string_view line(data, size * n);
        x.last_activity = Clock::now();
        if (line.starts_with("HTTP/")) {
            // A new answer (after 1xx ones): forget the previous head.
            x.head_done = false;
            // Cleared first, so a status line that can't be parsed leaves 0 and not the code of an
            // earlier head.
            x.answer.status = 0;
            const auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                // In "HTTP/1.1 200 OK" the blank is at 8, so the three characters from 9 give 200.
                const auto code = line.substr(sp + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), x.answer.status);
            }
            return line.size();
        }
        if (x.head_done) return line.size();  // trailers
        // Field lines are passed over here; only the blank line that ends a head goes further.
        if (line.find_first_not_of(" \t\r\n") != std::string_view::npos) return line.size();
        // The end of an interim head, such as 103, isn't the answer: `head_done` stays false and
        // the head time-out keeps running.
        if (x.answer.status >= 100 && x.answer.status < 200) return line.size();
        x.head_done = true;
        x.read_headers();
        // The blank line is never zero bytes long, so returning 0 makes libcurl stop.
        return x.finish_head() ? line.size() : 0;
    }

    // The final head's fields from libcurl's own store, which unfolds continuation lines and
    // leaves out 1xx heads and trailers.
    void read_headers() {
        answer.headers.clear();
        curl_header* field = nullptr;
        // Starting from null gives the first field, and -1 selects the last request on the handle.
        // Repeated names come one by one, and `add` keeps them apart.
        while ((field = curl_easy_nextheader(easy, CURLH_HEADER, -1, field)) != nullptr) {
            answer.headers.add(field->name, field->value);
        }
    }

    // Called once the final head is complete; false stops the transfer there.
    bool finish_head() {
        // The sink isn't told of a redirect that will be followed. The transfer still runs to its
        // end, with the body dropped in `on_body`, so that the connection can be used again for
        // the next request.
        if (follow && is_redirect(answer.status) && answer.headers.contains("Location")) {
            answer.redirect = true;
            return true;
        }
        if (sink == nullptr) {
            if (const auto len = answer.headers.get("Content-Length")) {
                std::size_t n = 0;
                const auto r = std::from_chars(len->data(), len->data() + len->size(), n);
                // Only a hint that spares reallocations. A missing, unreadable or larger length
                // changes nothing in the result.
                if (r.ec == std::errc{} && n <= kMaxReserve) answer.body.reserve(n);
            }
            return true;
        }
        if (sink->on_head && !sink->on_head(head())) {
            head_stopped = true;
            return false;
        }
        return true;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* user) {
        auto& x = *static_cast<Exchange*>(user);
        const std::string_view piece(data, size * n);
        x.last_activity = Clock::now();
        // Bytes of a followed redirect are counted as taken but reach neither the sink nor the
        // gathered body.
        if (x.answer.redirect) return piece.size();
        if (x.sink == nullptr) {
            x.answer.body.append(piece);
            return piece.size();
        }
        // A sink without `on_data` discards the body and lets the transfer finish.
        if (x.sink->on_data && !x.sink->on_data(piece)) {
            x.sink_stopped = true;
            return 0;
        }
        return piece.size();
    }

    static size_t on_read(char* buffer, size_t size, size_t n, void* user) {
        auto& x = *static_cast<Exchange*>(user);
        const std::uint64_t left = x.source->length - x.sent;
        if (left == 0) return 0;
        // Never asks for more than the body still owes: with a length of 300000 and 262144 sent,
        // `room` is at most 37856, whatever the size of libcurl's buffer.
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

    // libcurl rewinds the body to send it again on a fresh connection.
    static int on_seek(void* user, curl_off_t offset, int origin) {
        auto& x = *static_cast<Exchange*>(user);
        // Only absolute offsets from 0 up to and including `length` are accepted. When rewinding
        // isn't possible, libcurl gives up with CURLE_SEND_FAIL_REWIND, which `classify` reports
        // as cut off.
        if (origin != SEEK_SET || offset < 0 ||
            static_cast<std::uint64_t>(offset) > x.source->length || !x.source->seek) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        if (!x.source->seek(static_cast<std::uint64_t>(offset))) return CURL_SEEKFUNC_FAIL;
        // Moved only after the source has, so that `on_read` counts the remaining bytes from the
        // new place.
        x.sent = static_cast<std::uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// libcurl's own text, with the address taken out should it ever appear in it.
std::string curl_text(const Exchange& x, CURLcode rc) {
    // The buffer starts out zeroed and stays empty when libcurl had no details to give; the
    // general text for the code then stands in.
    std::string text(x.errbuf.data());
    if (text.empty()) text = curl_easy_strerror(rc);
    for (auto pos = text.find(x.url); !x.url.empty() && pos != std::string::npos;
         pos = text.find(x.url)) {
        text.replace(pos, x.url.size(), redacted_origin(x.url));
    }
    // Whatever follows a question mark could be part of a query string, so the text ends before
    // it.
    if (const auto q = text.find('?'); q != std::string::npos) text.resize(q);
    return text;
}

// Certificate and handshake errors count as connection failures because they come before the
// request is sent. Aborts by the callbacks would fall under `other`, so `finish` sorts those out
// before it asks here.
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
        case CURLE_SEND_FAIL_REWIND:  // a kept-alive connection died under a body we cannot rewind
            return HttpErrorKind::cut_off;
        default:
            return HttpErrorKind::other;
    }
}

// Serves a single hop. It borrows the options, share and slot, which must outlive it, and owns the
// header list that libcurl reads during the transfer.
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
        // The checks that can fail come before the first option is set, so this early return
        // leaves no pointer to the exchange in the handle.
        if (auto bad = configure(hop, x); !bad) return bad;
        CURL* easy = slot_.easy.get();
        CURLM* multi = slot_.multi.get();
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            return std::unexpected(make_error(HttpErrorKind::other, "could not start the transfer",
                                              hop.url, x.head_if_done()));
        }
        auto outcome = drive(hop, x);
        // The handle must leave the multi handle before it is reset. A connection that ended its
        // exchange cleanly stays with the multi handle for the next request; one broken off midway
        // is closed.
        curl_multi_remove_handle(multi, easy);
        // Forget the pointers into this exchange before the slot goes idle.
        curl_easy_reset(easy);
        return outcome;
    }

  private:
    std::expected<void, HttpError> configure(const Hop& hop, Exchange& x) {
        CURL* h = slot_.easy.get();
        // A slot is used again and again, and options left from an earlier request would otherwise
        // carry over into this one.
        curl_easy_reset(h);
        // The method goes into the request line as it stands, so a blank or line break in it would
        // change the request.
        if (!is_token(hop.method)) {
            return std::unexpected(
                make_error(HttpErrorKind::other, "not a request method", hop.url));
        }
        headers_.reset();
        // Appending to a list returns the same head, so the old pointer has to be released before
        // `reset`, which would otherwise free the list just extended. On failure the old list
        // remains owned.
        const auto append = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(headers_.get(), line.c_str());
            if (next != nullptr) {
                (void)headers_.release();
                headers_.reset(next);
            }
            return next != nullptr;
        };
        for (const auto& [name, value] : hop.headers.fields()) {
            if (!is_token(name) || !is_safe_value(value)) {
                return std::unexpected(
                    make_error(HttpErrorKind::other, "a request header is malformed", hop.url));
            }
            // libcurl sends "Name;" as a header with an empty value.
            if (!append(value.empty() ? name + ";" : name + ": " + value)) {
                return std::unexpected(make_error(HttpErrorKind::other, "out of memory", hop.url));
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
        // Keeps libcurl from using signals for time-outs, which don't work in a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SHARE, share_);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are left to `perform`, which checks the target and strips headers before the
        // next hop.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // An HTTP/1.1 connection carries one exchange at a time, which fits a slot that records a
        // single socket.
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // Without this, a proxy's answer to CONNECT would reach `on_header` and look like the
        // final head.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf.data());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
        // libcurl keeps the pointer and doesn't copy the list, so `headers_` must live until the
        // handle is reset.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &slot_);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &slot_);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &set_socket_options);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &options_);
        if (!options_.user_agent.empty()) {
            curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
        }
        if (!options_.ca_file.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
        // At least 1 ms: libcurl reads 0 as its default limit, so a setting of 0 would mean a long
        // wait and not a short one.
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

        // Tells libcurl not to wait for the body that a HEAD answer's Content-Length may announce.
        if (hop.method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (!has_body) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            // Replaces just the word in the request line: a DELETE without a body is sent in the
            // manner of a GET.
            if (hop.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        } else {
            x.has_body = true;
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            if (const auto* text = std::get_if<std::string>(hop.body)) {
                // The text isn't copied, so the request body must stay unchanged during the
                // transfer. The explicit size lets it contain NUL bytes.
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, text->data());
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(text->size()));
            } else {
                x.source = &std::get<BodySource>(*hop.body);
                curl_easy_setopt(h, CURLOPT_READFUNCTION, &Exchange::on_read);
                curl_easy_setopt(h, CURLOPT_READDATA, &x);
                curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Exchange::on_seek);
                curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
                // With the length known, libcurl sends a Content-Length header and not a chunked
                // body.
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
        // A stop request may come from another thread while this one sleeps in the poll; the
        // wake-up ends that sleep. The callback's destructor waits for a call in progress, so none
        // runs after `drive` has returned.
        const std::stop_callback wake(stop_, [multi] { curl_multi_wakeup(multi); });
        const auto hop_started = Clock::now();
        x.last_activity = hop_started;
        for (;;) {
            // Tested before the first step, so a call that was cancelled beforehand sends nothing.
            if (stop_.stop_requested()) {
                return std::unexpected(
                    make_error(HttpErrorKind::cancelled, "cancelled", hop.url, x.head_if_done()));
            }
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                return std::unexpected(make_error(HttpErrorKind::other, "the transfer failed",
                                                  hop.url, x.head_if_done()));
            }
            int left = 0;
            // The multi handle runs one transfer, so the first finished message belongs to it.
            // Coming before the time limits, this lets an answer completed in the current pass
            // succeed even if its deadline has just gone by.
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) return finish(hop, x, msg->data.result);
            }
            const auto now = Clock::now();
            // A body that has stopped moving, no answer yet: has the server hung up?
            if (x.has_body && !x.head_done && now - x.last_activity >= kQuietBeforeLook &&
                peer_ended(slot_.socket)) {
                return std::unexpected(make_error(HttpErrorKind::cut_off,
                                                  "cut_off: the connection was closed before an "
                                                  "answer",
                                                  hop.url, x.head_if_done()));
            }
            auto wait = kMaxPoll;
            // Fails if the deadline has passed, else shortens the coming sleep to reach no further
            // than it. Rounding up matters: with 0.4 ms left, rounding down would give a wait of 0
            // and a busy loop, where this sleeps 1 ms.
            const auto limit = [&](Clock::time_point deadline, std::string_view what,
                                   milliseconds span) -> std::optional<HttpError> {
                if (now >= deadline) {
                    return make_error(HttpErrorKind::timeout,
                                      fmt::format("{} within {} ms", what, span.count()), hop.url,
                                      x.head_if_done());
                }
                wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - now));
                return std::nullopt;
            };
            // Counted from the start of the whole call, across redirects; the head limit below
            // starts afresh with each hop.
            if (const auto& t = options_.request_timeout) {
                if (auto e = limit(started_ + *t, "no complete answer", *t))
                    return std::unexpected(*e);
            }
            if (const auto& t = options_.head_timeout; t && !x.head_done) {
                if (auto e = limit(hop_started + *t, "no answer", *t)) return std::unexpected(*e);
            }
            // With a head limit of 30 s and a stall limit of 5 s, the server may stay silent for
            // 30 s before its head, but for no more than 5 s at a time afterwards. Without a head
            // limit, the 5 s apply from the start.
            if (const auto& t = options_.stall_timeout;
                t && (x.head_done || !options_.head_timeout)) {
                if (auto e = limit(x.last_activity + *t, "no data", *t)) return std::unexpected(*e);
            }
            // Returns early on socket activity, on a wake-up or when a timer of libcurl's own is
            // due.
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }

    std::expected<void, HttpError> finish(const Hop& hop, Exchange& x, CURLcode rc) {
        // A sink that declined after the head makes libcurl report an error, but the caller has
        // what it wanted, so this comes before the other tests.
        if (rc == CURLE_OK || x.head_stopped) return {};
        if (x.sink_stopped) {
            return std::unexpected(make_error(HttpErrorKind::cancelled, "stopped by the receiver",
                                              hop.url, x.head_if_done()));
        }
        if (x.source_failed) {
            return std::unexpected(make_error(HttpErrorKind::other,
                                              "the request body could not be read", hop.url,
                                              x.head_if_done()));
        }
        const auto kind = classify(rc);
        return std::unexpected(make_error(kind,
                                          fmt::format("{}: {}", to_string(kind), curl_text(x, rc)),
                                          hop.url, x.head_if_done()));
    }

    const HttpOptions& options_;
    CURLSH* share_;
    Slot& slot_;
    Clock::time_point started_;
    std::stop_token stop_;
    Slist headers_;
};

}  // namespace

// `head` is null until the final head has arrived; the status then stays 0 and the headers empty.
// The headers are copied, so the error doesn't depend on the exchange.
HttpError make_error(HttpErrorKind kind, std::string_view what, std::string_view url,
                     const HopAnswer* head) {
    HttpError e;
    e.kind = kind;
    e.description = fmt::format("{} ({})", what, redacted_origin(url));
    if (head != nullptr) {
        e.status = head->status;
        e.headers = head->headers;
    }
    return e;
}

std::expected<HopAnswer, HttpError> run_hop(const HttpOptions& options, CURLSH* share, Slot& slot,
                                            Clock::time_point started, const std::stop_token& stop,
                                            const Hop& hop, const BodySink* sink) {
    // The exchange is declared before the transfer and stays in place throughout, because
    // libcurl's callbacks hold its address.
    Exchange x;
    x.easy = slot.easy.get();
    x.sink = sink;
    x.follow = options.follow_redirects;
    x.url = hop.url;
    Transfer transfer(options, share, slot, started, stop);
    if (auto done = transfer.run(hop, x); !done) return std::unexpected(std::move(done.error()));
    // A member of a local isn't moved implicitly on return, so without the explicit move the
    // gathered body would be copied.
    return std::move(x.answer);
}

}  // namespace base::http_detail
