/*
 * Performs one ranged GET, checks that the answer is exactly the bytes asked for from an unchanged
 * file, and sorts failures into kinds a caller can act on. range_get adds timing and a trace line
 * around get_once, which does the work through two callbacks: one judges the response head, the
 * other counts body bytes and passes them to the consumer. A callback that rejects leaves its
 * reason in `failed`, which outranks whatever the HTTP client reports. The entity tag slot is
 * shared between calls, so a later read can notice that the file changed.
 */
#include "drive/cache/remote.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/log.h"
#include "drive/helper/trace.h"

namespace tundro::cache {
namespace {

bool visible_ascii(std::string_view s) {
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
    // 0x7e.
    return std::ranges::all_of(s, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// A header with other bytes counts as absent. For Content-Range that fails the read; for ETag it
// skips the comparison.
std::optional<std::string_view> visible_header(const base::HttpHeaders& h, std::string_view name) {
    const auto v = h.get(name);
    if (!v || !visible_ascii(*v)) return std::nullopt;
    return v;
}

// One or more ASCII digits after an optional '+', nothing else, no overflow.
std::optional<std::uint64_t> decimal(std::string_view s) {
    // One sign goes at most: "+5" is 5, while "+" and "++5" are refused by the digit check.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    // Overflow comes back as an error, not a wrapped value: 18446744073709551616 gives no number.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty for a status without a phrase here, and check_status then shows the bare number: 503
// becomes "503 Service Unavailable", 520 just "520".
std::string_view reason(long status) {
    switch (status) {
        case 408:
            return "Request Timeout";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

// No value means the status is acceptable, which holds for 206 alone. A 200 carries the whole file
// from byte 0, so its body would land at the wrong offset. 401 is reported with the text "403"
// too, so the text does not tell the two apart.
std::optional<FetchError> check_status(long status) {
    if (status == 206) return std::nullopt;
    if (status == 200) return FetchError::permanent("200 where a range was asked (bad_range)");
    if (status == 401 || status == 403) return FetchError::transient("403");
    if (status == 404) return FetchError::permanent("gone (404)");
    if (status == 416) return FetchError::permanent("size changed (416)");
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
        const auto phrase = reason(status);
        return FetchError::transient(phrase.empty() ? fmt::format("{}", status)
                                                    : fmt::format("{} {}", status, phrase));
    }
    return FetchError::permanent(fmt::format("refused ({})", status));
}

}  // namespace

// Out of line: GCC 12 warns falsely about string copies of these when they are inlined.
[[gnu::noinline]] FetchError FetchError::cancelled() {
    return {Kind::Cancelled, {}};
}
[[gnu::noinline]] FetchError FetchError::transient(std::string_view t) {
    return {Kind::Transient, std::string(t)};
}
[[gnu::noinline]] FetchError FetchError::permanent(std::string_view t) {
    return {Kind::Permanent, std::string(t)};
}
[[gnu::noinline]] FetchError FetchError::offline(std::string_view t) {
    return {Kind::Offline, std::string(t)};
}
[[gnu::noinline]] FetchError FetchError::refused(std::string_view t) {
    return {Kind::Refused, std::string(t)};
}

// Overrides the head and stall timeouts in `options` and keeps the other settings. Rounding up
// keeps a timeout from ending before the duration asked for: 1.5 ms becomes 2 ms.
RangeClient::RangeClient(Duration stall_time, base::HttpOptions options)
    : http([&] {
          using std::chrono::milliseconds;
          options.head_timeout =
              std::chrono::ceil<milliseconds>(stall_time + std::chrono::seconds(1));
          options.stall_timeout = std::chrono::ceil<milliseconds>(stall_time);
          return options;
      }()),
      stall(stall_time) {}

std::optional<ContentRange> parse_content_range(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    auto s = *header;
    // Whitespace is dropped at both ends only; inside the range it makes decimal() fail.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    constexpr std::string_view unit = "bytes ";
    if (!s.starts_with(unit)) return std::nullopt;
    s.remove_prefix(unit.size());
    const auto slash = s.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto range = s.substr(0, slash);
    const auto total_text = s.substr(slash + 1);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = decimal(range.substr(0, dash));
    const auto last = decimal(range.substr(dash + 1));
    if (!first || !last) return std::nullopt;
    std::optional<std::uint64_t> total;
    if (total_text != "*") {
        total = decimal(total_text);
        // A malformed total rejects the whole header; treating it as unknown would skip the size
        // check in get_once.
        if (!total) return std::nullopt;
    }
    return ContentRange{*first, *last, total};
}

namespace {

std::string_view kind_name(FetchError::Kind k) {
    switch (k) {
        case FetchError::Kind::Cancelled:
            return "cancelled";
        case FetchError::Kind::Transient:
            return "transient";
        case FetchError::Kind::Permanent:
            return "permanent";
        case FetchError::Kind::Offline:
            return "offline";
        case FetchError::Kind::Refused:
            return "refused";
    }
    return "failed";
}

Fetched get_once(const RangeClient& client, Stats& stats, const std::string& url,
                 std::uint64_t start, std::uint64_t end, std::uint64_t size, EtagSlot& etag,
                 std::stop_token stop, const Consumer& consumer);

}  // namespace

Fetched range_get(const RangeClient& client, Stats& stats, const std::string& url,
                  std::uint64_t start, std::uint64_t end, std::uint64_t size, EtagSlot& etag,
                  std::stop_token stop, const Consumer& consumer) {
    // Settled before the request, so the address and message are formatted only when the line is
    // wanted.
    const bool traced = helper::trace_admits("http", helper::Level::debug);
    const auto began = std::chrono::steady_clock::now();
    auto r = get_once(client, stats, url, start, end, size, etag, std::move(stop), consumer);
    if (traced) {
        // The address without its query: the signature there is a credential.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - began)
                            .count();
        helper::trace("http", helper::Level::debug,
                      r ? fmt::format("GET {} bytes={}-{}: ok in {} ms", base::redact_url(url),
                                      start, end, ms)
                        : fmt::format("GET {} bytes={}-{}: {} ({}) in {} ms", base::redact_url(url),
                                      start, end, kind_name(r.error().kind), r.error().text, ms));
    }
    return r;
}

namespace {

Fetched get_once(const RangeClient& client, Stats& stats, const std::string& url,
                 std::uint64_t start, std::uint64_t end, std::uint64_t size, EtagSlot& etag,
                 std::stop_token stop, const Consumer& consumer) {
    // Counted before sending, so failed attempts are included.
    bump(stats.http_requests);
    base::HttpRequest request;
    request.url = url;
    request.headers.set("Range", base::byte_range(start, end));

    // Both ends are inclusive: 0 to 1023 is 1024 bytes. The caller must pass start <= end.
    const std::uint64_t expected = end - start + 1;
    std::uint64_t received = 0;
    std::optional<FetchError> failed;  // set by the callbacks

    base::BodySink sink;
    sink.on_head = [&](const base::HttpResponse& head) {
        if (auto bad = check_status(head.status)) {
            failed = std::move(bad);
            return false;
        }
        const auto range = parse_content_range(visible_header(head.headers, "Content-Range"));
        // A server may answer with a shorter range than asked; that is refused as well, because
        // the consumer expects every byte from start to end. A total of "*" passes, but a known
        // total must equal the size on record.
        if (!range || std::get<0>(*range) != start || std::get<1>(*range) != end ||
            (std::get<2>(*range) && *std::get<2>(*range) != size)) {
            failed = FetchError::permanent("wrong Content-Range");
            return false;
        }
        // The first tag seen fills the slot and later ones must equal it as plain text. Comparing
        // and filling under one lock keeps two simultaneous first answers from each storing its
        // own tag. An answer without a tag passes.
        if (const auto tag = visible_header(head.headers, "ETag")) {
            auto slot = etag.lock();
            if (!*slot) {
                *slot = std::string(*tag);
            } else if (**slot != *tag) {
                failed = FetchError::permanent("the file changed (ETag)");
                return false;
            }
        }
        return true;
    };
    sink.on_data = [&](std::string_view piece) {
        bump(stats.http_bytes, piece.size());
        // Checked before the consumer runs, so an oversized piece is refused whole: with 100 bytes
        // expected and 90 received, a piece of 20 delivers none of its bytes.
        if (received + piece.size() > expected) {
            failed = FetchError::permanent("more bytes than asked");
            return false;
        }
        received += piece.size();
        // A consumer that stops on the very last piece still makes the read count as cancelled.
        if (consumer(piece)) {
            failed = FetchError::cancelled();
            return false;
        }
        return true;
    };

    auto sent = client.http.send(request, sink, stop);
    // Comes before `sent`, since a callback that returned false knows the real cause better than
    // the error for the aborted transfer.
    if (failed) return std::unexpected(std::move(*failed));
    if (!sent) {
        const auto& e = sent.error();
        // A nonzero status is taken to mean that the head arrived, which separates a server that
        // went quiet from one that never answered.
        const bool head = e.status != 0;
        switch (e.kind) {
            case base::HttpErrorKind::cancelled:
                return std::unexpected(FetchError::cancelled());
            case base::HttpErrorKind::timeout:
                return std::unexpected(FetchError::transient(head ? "stalled" : "no answer"));
            case base::HttpErrorKind::connect:
                // The one path here that yields Offline. With a head already received, the error
                // falls through to the general transient one.
                if (!head) return std::unexpected(FetchError::offline("could not connect"));
                break;
            case base::HttpErrorKind::cut_off:
                if (head) {
                    return std::unexpected(FetchError::transient(
                        fmt::format("cut short at {} of {}", received, expected)));
                }
                break;
            case base::HttpErrorKind::other:
                break;
        }
        return std::unexpected(
            FetchError::transient(fmt::format("{}: {}", head ? "body" : "request", e.description)));
    }
    // A transfer can end without an error and still be short. Too many bytes were caught in
    // on_data.
    if (received != expected) {
        return std::unexpected(
            FetchError::transient(fmt::format("cut short at {} of {}", received, expected)));
    }
    return {};
}

}  // namespace

}  // namespace tundro::cache
