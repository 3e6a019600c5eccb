// Owned curl URL handles and reading their parts.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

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

}  // namespace base
