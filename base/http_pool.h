// Inside the HTTP client: a client's pool of transfer handles and one exchange on a handle.
// Not for use outside base/http_*.cpp.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace base::http_detail {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
    void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};

// One transfer handle in a multi handle of its own, which keeps its idle connection for reuse.
struct Slot {
    // The socket of the slot's connection (-1: none); declared first, so that it outlives the
    // handles whose clean-up closes that socket.
    int socket = -1;
    std::unique_ptr<CURL, EasyDeleter> easy;
    // Destroyed first: the easy handle is never attached while the slot is idle.
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::string origin;
};

// One request as sent on one hop of a chain of redirects.
struct Hop {
    std::string method;
    std::string url;
    HttpHeaders headers;
    const HttpBody* body = nullptr;  // null: no body
};

// What one hop brought back: the final head, and the body unless a sink took it or the answer
// is a redirect the client follows.
struct HopAnswer {
    long status = 0;
    HttpHeaders headers;
    std::string body;
    bool redirect = false;  // to follow; the body was dropped
};

// Runs one hop on the slot. `started` is when the whole request began (its time limit counts
// from there).
std::expected<HopAnswer, HttpError> run_hop(const HttpOptions& options, CURLSH* share, Slot& slot,
                                            Clock::time_point started, const std::stop_token& stop,
                                            const Hop& hop, const BodySink* sink);

// A failure with the address cut down to its origin; the head is kept when it had arrived.
HttpError make_error(HttpErrorKind kind, std::string_view what, std::string_view url,
                     const HopAnswer* head = nullptr);

}  // namespace base::http_detail

namespace base {

struct HttpClient::Pool {
    explicit Pool(HttpOptions opts);

    // An idle slot, preferring one that last spoke to this origin; null when out of memory.
    std::unique_ptr<http_detail::Slot> take(std::string_view origin);
    void give(std::unique_ptr<http_detail::Slot> slot);

    const HttpOptions options;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::unique_ptr<CURLSH, http_detail::ShareDeleter> share;
    std::mutex free_mutex;
    std::vector<std::unique_ptr<http_detail::Slot>> free;  // destroyed before the share they use
};

}  // namespace base
