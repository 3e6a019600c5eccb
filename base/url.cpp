/*
 * Parses an address with curl, optionally resolves a second one against it, and returns the parts
 * only if scheme, host, port and whole URL can all be read.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>

namespace base {

std::optional<ParsedUrl> parse_url(std::string_view address,
                                   std::optional<std::string_view> relative) {
    const UrlHandle u(curl_url());
    if (!u) return std::nullopt;
    // The copy supplies the terminating null that curl needs and a string_view may lack.
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    // Setting a URL on a handle that already holds one resolves it against that one, so the order
    // matters.
    if (relative &&
        curl_url_set(u.get(), CURLUPART_URL, std::string(*relative).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto url = url_part(u.get(), CURLUPART_URL);
    if (!scheme || !host || !port || !url) return std::nullopt;
    std::ranges::transform(*host, host->begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ParsedUrl{std::move(*scheme), std::move(*host), std::move(*port), std::move(*url)};
}

}  // namespace base
