// Text helpers the stand-in's PostgREST-like routes share: its error body, ASCII lower case
// and splitting a parameter's list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testkit/standin.h"

namespace testkit::rest {

inline void error(Call& c, int status, std::string_view code, std::string_view message) {
    c.json(status, {{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
}

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

// "a,b,,c" by ',' is {"a", "b", "", "c"}: empty pieces are kept.
inline std::vector<std::string> split(std::string_view text, char by) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(by, start);
        out.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

}  // namespace testkit::rest
