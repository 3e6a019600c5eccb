/*
 * Holds the small conversions that the library's reads share: page cursors, fields of JSON rows,
 * ids and filters, asset kinds and share addresses. The JSON readers are lenient and answer an
 * empty or absent value for a missing key or a wrong type, while Cursor::parse and uuid_ok answer
 * a SendError made by unexpected(). No function keeps state. share_url relies on origin_of having
 * brought the production address into its plain form.
 */
#include "engine/library/records.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/build_settings.h"
#include "base/hash.h"
#include "base/time.h"
#include "base/url.h"

namespace tundro::library {

using json = nlohmann::json;

std::string_view to_string(AssetKind kind) {
    switch (kind) {
        case AssetKind::Video:
            return "video";
        case AssetKind::Image:
            return "image";
        case AssetKind::Audio:
            return "audio";
        // Leaves the switch for the return below, which also answers for a value outside the
        // enumerators. Without a default case, compilers can warn when a new kind is not handled.
        case AssetKind::Document:
            break;
    }
    return "document";
}

namespace {

// A decimal with an optional leading "+", nothing else, fitting T.
template <typename T>
std::optional<T> decimal(std::string_view text) {
    // from_chars takes no "+", so one is removed here. The next line refuses a second sign: "+7"
    // gives 7, "++7" and "+-7" give none.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses trailing text such as "12x" and values too large for T, such as 256 for a
    // std::uint8_t.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Stage 1 at offset 200 becomes "1:200", the form parse() reads back.
std::string Cursor::encode() const {
    return fmt::format("{}:{}", stage, offset);
}

std::expected<Cursor, SendError> Cursor::parse(std::optional<std::string_view> text) {
    if (!text || text->empty()) return Cursor{};
    // Splits at the first colon, so "1:2:3" leaves "2:3" as the offset, which decimal() refuses.
    const auto colon = text->find(':');
    if (colon == std::string_view::npos) return std::unexpected(unexpected("cursor"));
    const auto stage = decimal<std::uint8_t>(text->substr(0, colon));
    const auto offset = decimal<std::uint64_t>(text->substr(colon + 1));
    // Stages run from 0 to 2: "2:0" is accepted, while "3:0" and "1:" are errors.
    if (!stage || *stage > 2 || !offset) return std::unexpected(unexpected("cursor"));
    return Cursor{*stage, *offset};
}

std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::uint64_t> u64_of(const json& value) {
    // Has to come before the signed test, because is_number_integer() is also true for unsigned
    // values and one above the int64 range would not survive the signed read.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0) return std::nullopt;
        return static_cast<std::uint64_t>(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!(d >= 0)) return std::nullopt;  // negative or NaN
        // 2^64 as a double: anything from there up is held at the largest value.
        if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        // Drops the fraction, so 12.9 gives 12. The two bounds above keep the cast within the
        // range where it is defined.
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

std::string str_of(const json& row, std::string_view key) {
    if (!row.is_object()) return {};
    const auto it = row.find(key);
    return it != row.end() ? text_of(*it) : std::string();
}

// An empty string counts as missing, just like an absent key or a value that is not text.
std::optional<std::string> opt_str(const json& row, std::string_view key) {
    auto text = str_of(row, key);
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> opt_u64(const json& row, std::string_view key) {
    if (!row.is_object()) return std::nullopt;
    const auto it = row.find(key);
    if (it == row.end()) return std::nullopt;
    return u64_of(*it);
}

// Unreadable text gives 0, which a caller cannot tell from the epoch itself.
std::int64_t unix_of(std::string_view text) {
    return base::parse_rfc3339_unix(text).value_or(0);
}

SendError unexpected(std::string_view what) {
    return SendError::Unexpected{std::string(what)};
}

std::expected<void, SendError> uuid_ok(std::string_view id) {
    if (base::is_uuid(id)) return {};
    return std::unexpected(unexpected("an id"));
}

// The id goes into the filter unescaped, so it should have passed uuid_ok first. No id needs
// "is.null", because an "eq" comparison never matches a null column.
std::string parent_filter(std::string_view column, const std::optional<std::string>& id) {
    if (id) return fmt::format("{}=eq.{}", column, *id);
    return fmt::format("{}=is.null", column);
}

AssetKind kind_of_mime(std::string_view mime) {
    if (mime.starts_with("video/")) return AssetKind::Video;
    if (mime.starts_with("image/")) return AssetKind::Image;
    if (mime.starts_with("audio/")) return AssetKind::Audio;
    return AssetKind::Document;
}

// The review's own kind decides first; the MIME type counts only when that kind is not listed. An
// unlisted kind with "image/png" gives Image, and without a MIME type Document.
AssetKind kind_of_review(std::string_view kind, const std::optional<std::string>& mime) {
    if (kind == "video") return AssetKind::Video;
    if (kind == "image" || kind == "still") return AssetKind::Image;
    if (kind == "audio") return AssetKind::Audio;
    return mime ? kind_of_mime(*mime) : AssetKind::Document;
}

bool is_document_id(std::string_view id) {
    return id.starts_with("doc:");
}

std::optional<std::string> origin_of(std::string_view address) {
    base::UrlHandle url(curl_url());
    if (!url) return std::nullopt;
    // curl needs text that ends in a null character, which a string_view does not promise.
    const std::string text(address);
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto scheme = base::url_part(url.get(), CURLUPART_SCHEME);
    const auto host = base::url_part(url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!scheme || !host) return std::nullopt;
    // CURLUPART_PORT without CURLU_DEFAULT_PORT answers only a port the address names.
    const auto port = base::url_part(url.get(), CURLUPART_PORT);
    std::string origin = *scheme + "://" + *host;
    for (char& ch : origin) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (port) {
        // A port is dropped only when it is the default of its own scheme: 443 disappears after
        // https but stays after http.
        const bool default_port =
            (*scheme == "https" && *port == "443") || (*scheme == "http" && *port == "80");
        if (!default_port) origin += ":" + *port;
    }
    return origin;
}

// If the production address has no readable origin, the field stays empty and share_url never
// picks the share site.
ShareSites ShareSites::from_settings() {
    return ShareSites{origin_of(base::settings::production_web_app_url).value_or(""),
                      std::string(base::settings::share_site_url)};
}

std::string share_url(std::string_view app_origin, std::string_view token,
                      const ShareSites& sites) {
    // The empty test keeps an empty app_origin from matching an unset production origin. The
    // comparison is by exact text, before any slash is trimmed, so app_origin must have the form
    // origin_of gives.
    if (!sites.production_origin.empty() && app_origin == sites.production_origin) {
        std::string_view site = sites.share_site;
        while (site.ends_with('/'))
            site.remove_suffix(1);
        return fmt::format("{}/{}", site, token);
    }
    while (app_origin.ends_with('/'))
        app_origin.remove_suffix(1);
    return fmt::format("{}/review/{}", app_origin, token);
}

}  // namespace tundro::library
