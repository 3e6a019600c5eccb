// Owned curl URL handles, reading their parts, and addresses parsed into scheme, host and port.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// One part of a parsed URL; nullopt when the URL has none.
inline std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// An absolute address as curl reads it.
struct ParsedUrl {
    std::string scheme;
    std::string host;  // lower case
    std::string port;  // the scheme's default when the address names none
    std::string url;   // the whole address, normalised

    // "scheme://host:port": what decides whether two addresses share a connection or a secret.
    [[nodiscard]] std::string origin() const { return scheme + "://" + host + ":" + port; }
};

// Parses an absolute address, or resolves `relative` against it when given.
[[nodiscard]] std::optional<ParsedUrl> parse_url(std::string_view address,
                                                 std::optional<std::string_view> relative = {});

}  // namespace base
