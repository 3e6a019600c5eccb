/*
 * Cuts a thumbnail request's URL down to its key, checks the key's form and packs the image bytes,
 * or their absence, into an HTTP-style answer.
 */
#include "app/shell/thumbs.h"

namespace tundro::shell {

std::string thumb_key(std::string_view url) {
    std::string_view rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        const auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
    rest = rest.substr(0, std::min(rest.find('?'), rest.size()));
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    return std::string(rest);
}

bool thumb_key_ok(std::string_view key) {
    if (key.size() != 16) return false;
    for (const char c : key) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

ThumbResponse thumb_response(std::optional<std::string> bytes) {
    ThumbResponse r;
    r.headers.emplace_back("Cache-Control", "max-age=86400");
    // Without bytes, the default status 404 and the empty body stand.
    if (bytes) {
        r.status = 200;
        r.headers.emplace_back("Content-Type", "image/jpeg");
        r.body = std::move(*bytes);
    }
    return r;
}

}  // namespace tundro::shell
