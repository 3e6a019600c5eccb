// Header fields, request bodies and error texts of the HTTP client.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/url.h"

namespace base {
namespace {

// Folds only ASCII A to Z, so the locale plays no part. Lengths must match too: "Host" equals
// "HOST" but not "Hosts".
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

void HttpHeaders::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
    // Removing first drops every field of that name in any case, so exactly one is left. It must
    // come before the move, which empties `name`.
    remove(name);
    add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

// The first match in insertion order wins. The view points into the stored field, so changing the
// headers can leave it dangling.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_) {
        if (iequals(n, name)) out.emplace_back(v);
    }
    return out;
}

// Both ends are inclusive, as HTTP ranges are: 0 and 499 ask for 500 bytes. The caller must keep
// `first` <= `last`.
std::string byte_range(std::uint64_t first, std::uint64_t last) {
    return fmt::format("bytes={}-{}", first, last);
}

std::expected<void, HttpError> set_json_body(HttpRequest& request, const nlohmann::json& value) {
    try {
        // dump() throws on a string that isn't valid UTF-8. It does so before the assignment, so a
        // failed call leaves the old body and headers in place.
        request.body = value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(HttpError{.kind = HttpErrorKind::other,
                                         .description = "a text in the request isn't valid UTF-8"});
    }
    request.headers.set("Content-Type", "application/json");
    return {};
}

std::string_view to_string(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::connect:
            return "could not connect";
        case HttpErrorKind::timeout:
            return "timed out";
        case HttpErrorKind::cut_off:
            return "the answer was cut off";
        case HttpErrorKind::cancelled:
            return "cancelled";
        case HttpErrorKind::other:
            break;
    }
    // Reached by `other` and by a value outside the enumeration.
    return "request failed";
}

std::string redacted_origin(std::string_view url) {
    const auto parts = parse_url(url);
    // The fixed text keeps an unparsable address, and whatever it may contain, out of the result.
    if (!parts) return "(bad address)";
    return parts->origin();
}

}  // namespace base
