/*
 * Turns a request path into a bundle entry and its bytes, and builds the type and policy texts
 * that go with them. find_asset cleans the path with percent_decode and tries several names
 * through lookup; the pointer it returns is into the caller's table and lasts as long as that
 * table does. decode_asset unpacks the entry it is given. No state is shared. content_type_of
 * works from a suffix, so it needs the found entry's path: a request for "/docs" has none.
 */
#include "app/shell/assets.h"

#include <brotli/decode.h>

#include <vector>

namespace tundro::shell {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two more characters, so "%4" at the end stays as it is, as does "%zz";
        // "%41" becomes "A".
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_digit(s[i + 1]);
            const int lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

const BundleAsset* lookup(std::span<const BundleAsset> table, std::string_view path) {
    for (const auto& a : table) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

}  // namespace

const BundleAsset* find_asset(std::span<const BundleAsset> table, std::string_view request_path) {
    std::string path = percent_decode(request_path);
    if (!path.empty() && path.back() == '/') path.pop_back();
    // All leading slashes go and one is put back below, as table paths start with "/": "//docs/"
    // becomes "/docs", then "/docs.html" and "/docs/index.html" are tried.
    while (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    if (path.empty()) path = "index.html";
    path.insert(0, "/");
    for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
        if (const auto* a = lookup(table, candidate)) return a;
    }
    return lookup(table, "/index.html");
}

std::expected<std::string, std::string> decode_asset(const BundleAsset& asset) {
    std::string out(asset.size, '\0');
    std::size_t size = out.size();
    const auto result = BrotliDecoderDecompress(asset.packed.size(), asset.packed.data(), &size,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    // `size` goes in as the room in `out` and comes back as the bytes written; a stream shorter
    // than the table says would otherwise leave zeros at the end.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
        return std::unexpected("the bundle's " + std::string(asset.path) + " does not decode");
    }
    return out;
}

std::string_view content_type_of(std::string_view path) {
    const auto ends = [&](std::string_view tail) {
        return path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

std::string csp_header(std::string_view policy, std::span<const std::string_view> script_hashes) {
    std::string sources = "'self'";
    for (const auto h : script_hashes) {
        sources += ' ';
        sources += h;
    }
    // Split into directives; extend an existing script-src, else append one.
    std::vector<std::string> directives;
    std::size_t start = 0;
    // With no ";" left, `end` is the policy's size and the loop stops after that piece. An empty
    // policy or a closing ";" gives a blank piece, which is dropped.
    while (start <= policy.size()) {
        const std::size_t end = std::min(policy.find(';', start), policy.size());
        std::string d(policy.substr(start, end - start));
        const auto first = d.find_first_not_of(' ');
        const auto last = d.find_last_not_of(' ');
        if (first != std::string::npos) directives.push_back(d.substr(first, last - first + 1));
        start = end + 1;
    }
    bool found = false;
    for (auto& d : directives) {
        // The space in the prefix keeps a longer name such as script-src-elem from being taken for
        // script-src.
        if (d == "script-src" || d.starts_with("script-src ")) {
            found = true;
            if (d.find("'self'") == std::string::npos) d += " 'self'";
            for (const auto h : script_hashes) {
                d += ' ';
                d += h;
            }
        }
    }
    if (!found) directives.push_back("script-src " + sources);
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

}  // namespace tundro::shell
