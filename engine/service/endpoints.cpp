/*
 * Builds the service's addresses from the build settings and vets download addresses before they
 * are fetched. The address is parsed once by libcurl's URL parser, and scheme, host, path and
 * credentials are then read from that one handle. A refusal is a BadAnswer with one of two fixed
 * texts, so the refused address itself is not quoted.
 */
#include "engine/service/endpoints.h"

#include <curl/curl.h>

#include <algorithm>

#include "base/build_settings.h"
#include "base/url.h"

namespace tundro {
namespace {

constexpr std::string_view kNotAUrl = "a download address that isn't a URL";
constexpr std::string_view kWontFollow = "a download address ORVEL Tundro won't follow";

using base::url_part;
using base::UrlHandle;

// Changes ASCII letters only, so the result does not depend on the locale; other bytes pass
// unchanged.
std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return text;
}

// '%' is not in the set, so a path that still holds an escape such as "%2F" is refused.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// "/d1/" followed by one segment of 1 to 4096 name characters, with at most one trailing "/".
bool is_link_path(std::string_view path) {
    constexpr std::string_view prefix = "/d1/";
    if (!path.starts_with(prefix)) return false;
    std::string_view name = path.substr(prefix.size());
    // "/d1/abc/" leaves "abc" and passes; "/d1/abc//" leaves "abc/", whose slash is not a name
    // character.
    if (name.ends_with('/')) name.remove_suffix(1);
    return !name.empty() && name.size() <= 4096 && std::ranges::all_of(name, name_char);
}

LinkError bad_address(std::string_view text) {
    return LinkError::BadAnswer{std::string(text)};
}

// "scheme:" at the start (RFC 3986): an absolute address even where the URL parser gives up
// on the rest, such as "javascript:...".
bool has_scheme(std::string_view text) {
    const auto colon = text.find(':');
    // A colon at 0 would mean an empty scheme. Past this line text[0] exists and colon - 1 below
    // cannot wrap.
    if (colon == 0 || colon == std::string_view::npos) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return false;
    return std::ranges::all_of(text.substr(1, colon - 1), [&](char c) {
        return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

Endpoints Endpoints::from_settings() {
    return Endpoints{std::string(base::settings::supabase_url),
                     std::string(base::settings::supabase_publishable_key),
                     base::settings::local_http_allowed};
}

std::string Endpoints::client_portal() const {
    return base_url + "/functions/v1/client-portal";
}

std::expected<std::string, LinkError> Endpoints::check_download_url(std::string_view address,
                                                                    bool require_link_path) const {
    // Allocation can fail; the handle is tested before libcurl uses it.
    const UrlHandle url(curl_url());
    if (!url) return std::unexpected(bad_address(kNotAUrl));
    const std::string text(address);
    // Any scheme parses here, so that a foreign scheme is refused as one we won't follow.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        // Neither https nor http can fail to parse and still be followed.
        const bool web = text.starts_with("https:") || text.starts_with("http:");
        // "javascript:..." that fails to parse is one we won't follow; "https:" with a broken
        // rest, or a relative path, isn't a URL.
        return std::unexpected(bad_address(has_scheme(text) && !web ? kWontFollow : kNotAUrl));
    }
    const std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    const std::string host = lower(url_part(url.get(), CURLUPART_HOST).value_or(""));
    const bool local = host == "127.0.0.1" || host == "localhost" || host == "[::1]";

    // Each later check runs only while ok still holds, so none can turn a refusal back into an
    // acceptance.
    bool ok = scheme == "https" || (scheme == "http" && allow_local_http && local);
    if (ok && require_link_path)
        ok = is_link_path(url_part(url.get(), CURLUPART_PATH).value_or(""));
    if (ok) {
        const auto user = url_part(url.get(), CURLUPART_USER);
        const auto password = url_part(url.get(), CURLUPART_PASSWORD);
        // An empty user name is let through, but a password that is present refuses the address
        // even when it is empty.
        ok = (!user || user->empty()) && !password;
    }
    if (!ok) return std::unexpected(bad_address(kWontFollow));
    // Rebuilt from the handle the checks read, so the caller gets the parser's reading of the
    // address and not the raw input.
    auto normalised = url_part(url.get(), CURLUPART_URL);
    if (!normalised) return std::unexpected(bad_address(kNotAUrl));
    return std::move(*normalised);
}

}  // namespace tundro
