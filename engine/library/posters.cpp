/*
 * Turns poster storage paths into signed addresses and downloads single posters from them.
 * sign_posters has to run first: fetch_poster requests only addresses found in its map, and those
 * have passed the endpoints' check. Failures on both sides show only as a missing entry or an
 * empty result, never as an error.
 */
#include "engine/library/posters.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "engine/library/records.h"
#include "engine/service/config.h"

namespace tundro::library {

using json = nlohmann::json;

namespace {

// One client for every poster download: the bound is per request, and the pool lets many
// thumbnails share connections.
const base::HttpClient& poster_client() {
    static const base::HttpClient client([] {
        base::HttpOptions options;
        options.user_agent = config::client_header();
        options.request_timeout = kPosterTimeout;
        // A redirect then arrives as a plain 3xx answer, which on_head in fetch_poster refuses.
        options.follow_redirects = false;
        return options;
    }());
    return client;
}

// None when the header is missing, is not digits to its end ("12a") or overflows. None means
// unknown, not refused: the body is then bounded piece by piece.
std::optional<std::uint64_t> announced_length(const base::HttpResponse& head) {
    const auto value = head.headers.get("Content-Length");
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return n;
}

}  // namespace

SignedPosters sign_posters(const SendApi& api, const std::vector<std::string>& paths,
                           std::stop_token stop) {
    SignedPosters out;
    // With 250 paths the rounds cover 0 to 99, 100 to 199 and 200 to 249; the min() keeps the last
    // one inside the list.
    for (std::size_t at = 0; at < paths.size(); at += kPostersPerSigning) {
        const auto end = at + std::min(kPostersPerSigning, paths.size() - at);
        json names = json::array();
        for (std::size_t i = at; i < end; ++i)
            names.push_back(paths[i]);
        const auto answer = api.media("file-urls",
                                      {{"bucket", kPosterBucket},
                                       {"expiresIn", kPosterUrlSeconds},
                                       {"names", std::move(names)}},
                                      stop);
        if (!answer || !answer->is_object()) continue;
        const auto urls = answer->find("urls");
        if (urls == answer->end() || !urls->is_array()) continue;
        for (const auto& element : *urls) {
            // Answers are matched by name, not by position, so a reordered or shortened list
            // cannot give a path another poster's address.
            const auto name = opt_str(element, "name");
            const auto url = opt_str(element, "url");
            if (!name || !url) continue;
            auto checked = api.endpoints().check_download_url(*url, false);
            if (!checked) continue;
            // The address stored is the one the check answered; if a name comes twice, the later
            // one wins.
            out.insert_or_assign(*name, std::move(*checked));
        }
    }
    return out;
}

std::optional<std::string> fetch_poster(const SignedPosters& signed_posters,
                                        const std::string& path, std::stop_token stop) {
    const auto it = signed_posters.find(path);
    if (it == signed_posters.end()) return std::nullopt;

    base::HttpRequest request;
    request.method = "GET";
    request.url = it->second;
    std::string body;
    bool refused = false;
    base::BodySink sink;
    sink.on_head = [&](const base::HttpResponse& head) {
        const auto length = announced_length(head);
        // Exactly 8,000,000 announced bytes pass and 8,000,001 are refused. The reserve comes
        // after this test, so an announced length cannot ask for more memory than the bound.
        refused = head.status < 200 || head.status > 299 || (length && *length > kPosterMaxBytes);
        if (!refused && length) body.reserve(*length);
        return !refused;
    };
    sink.on_data = [&](std::string_view piece) {
        // The subtraction cannot wrap, since the body grows only after this test. With 7,999,000
        // bytes held, a piece of 1,000 fits and one of 1,001 ends the download.
        if (piece.size() > kPosterMaxBytes - body.size()) return false;
        body.append(piece);
        return true;
    };
    const auto answer = poster_client().send(request, sink, std::move(stop));
    if (!answer || refused) return std::nullopt;
    return body;
}

}  // namespace tundro::library
