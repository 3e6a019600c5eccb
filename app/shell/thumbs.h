// The "tundro-thumb" scheme's request key and answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tundro::shell {

// The key of "tundro-thumb://localhost/<key>": the path with its leading slashes removed,
// without percent-decoding; the query is no part of it.
std::string thumb_key(std::string_view url);

// Only the form the View writes: 16 lower-case hexadecimal digits. Anything else is never
// handed on, so a key can never name a path.
bool thumb_key_ok(std::string_view key);

struct ThumbResponse {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

ThumbResponse thumb_response(std::optional<std::string> bytes);

}  // namespace tundro::shell
