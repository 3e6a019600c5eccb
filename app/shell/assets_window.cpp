/*
 * Decides what the Assets window may open, who may call its commands and where its downloads go.
 * The address functions parse with GLib and treat text that doesn't parse as having no scheme and
 * no host, which ends in an empty origin or a refusal. origin_of gives the one spelling in which
 * origins are compared, and from_assets relies on it. For a download, download_folder comes first,
 * then free_download_path within that folder.
 */
#include "app/shell/assets_window.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace tundro::shell {
namespace {

struct UriFree {
    void operator()(GUri* u) const { g_uri_unref(u); }
};
using Uri = std::unique_ptr<GUri, UriFree>;

// The copy supplies the terminating zero that g_uri_parse needs. A failed parse gives a null Uri,
// which scheme_of and host_of accept.
Uri parse(std::string_view url) {
    const std::string text(url);
    return Uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
    return out;
}

std::string scheme_of(const Uri& u) {
    const char* s = u ? g_uri_get_scheme(u.get()) : nullptr;
    return s ? lower(s) : std::string();
}

std::string host_of(const Uri& u) {
    const char* h = u ? g_uri_get_host(u.get()) : nullptr;
    return h ? std::string(h) : std::string();
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Something is at the path, a dangling link included.
bool taken(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found &&
           !ec;
}

bool is_folder(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

}  // namespace

// Scheme and host in lower case, with the port kept when it isn't the default: HTTPS on port 443
// loses it, http on 8080 keeps ":8080". Other schemes give an empty text.
std::string origin_of(std::string_view url) {
    const Uri u = parse(url);
    const std::string scheme = scheme_of(u);
    const std::string host = lower(host_of(u));
    if (host.empty() || (scheme != "http" && scheme != "https")) return {};
    const int port = g_uri_get_port(u.get());
    const int fallback = scheme == "https" ? 443 : 80;
    // GLib returns an IPv6 host without its brackets; they are put back so that its colons don't
    // run into the port.
    std::string out =
        scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    if (port > 0 && port != fallback) out += ":" + std::to_string(port);
    return out;
}

std::string assets_address(std::string_view web_origin, const std::optional<std::string>& path) {
    const std::string base = std::string(web_origin) + "/assets";
    if (!path || path->empty() || !path->starts_with('/')) return base;
    // A path starting with "//" would name another host when resolved. A path with one slash
    // replaces "/assets" instead of being added to it: "/p1" gives the origin followed by "/p1".
    if (*path != "/" && path->starts_with("//")) return base;
    char* resolved =
        g_uri_resolve_relative(base.c_str(), path->c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!resolved) return base;
    std::string out = resolved;
    g_free(resolved);
    return out;
}

// The object is frozen and the property fixed, so page scripts can neither change the version nor
// replace the object.
std::string origin_script(std::string_view origin, std::string_view version) {
    return "if (location.origin === " + quoted(origin) +
           ") { Object.defineProperty(window, '__ORVEL_TUNDRO__', { value: Object.freeze({ "
           "version: " +
           quoted(version) + " }), writable: false, configurable: false }); }";
}

Verdict navigation(std::string_view url) {
    const Uri u = parse(url);
    const std::string scheme = scheme_of(u);
    // https stays in the window whatever its host; the bridge is held to the web application's
    // origin separately, by at_origin and from_assets.
    if (scheme == "https" || scheme == "about" || scheme == "blob" || scheme == "data")
        return Verdict::stay;
    if (scheme == "http") {
        const std::string host = host_of(u);
        return host == "localhost" || host == "127.0.0.1" ? Verdict::stay : Verdict::system;
    }
    if (scheme == "tel" || scheme == "mailto" || scheme == "webcal") return Verdict::system;
    // Unlisted schemes such as file end here, and so does an address that doesn't parse.
    return Verdict::block;
}

bool new_window_to_system(std::string_view url) {
    const std::string scheme = scheme_of(parse(url));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::expected<void, std::string> from_assets(const Caller& caller, std::string_view web_origin) {
    // The tests for empty texts matter: origin_of gives an empty text for an unusable address,
    // which would equal an empty web_origin. The frame is tested as well as the page, so an
    // embedded frame can't speak for the page around it.
    const bool ok = caller.window == assets_label && !caller.page_url.empty() &&
                    !web_origin.empty() && origin_of(caller.page_url) == web_origin &&
                    caller.main_frame && caller.frame_origin == web_origin;
    if (ok) return {};
    return std::unexpected(std::string(only_assets_window));
}

std::pair<std::string, std::string> split_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension: ".profile" stays whole, while
    // "a.tar.gz" splits into "a.tar" and ".gz".
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::optional<std::filesystem::path> download_folder(
    const std::optional<std::filesystem::path>& home, const std::filesystem::path& suggested) {
    if (home && home->is_absolute() && is_folder(*home / "Downloads")) return *home / "Downloads";
    const auto parent = suggested.parent_path();
    if (parent.is_absolute() && is_folder(parent)) return parent;
    // Never the working folder: the user's Downloads folder, made when missing.
    if (home && home->is_absolute() && is_folder(*home)) {
        std::error_code ec;
        // The error is ignored because the test below looks at the result, which also covers a
        // folder made by someone else meanwhile.
        std::filesystem::create_directory(*home / "Downloads", ec);
        if (is_folder(*home / "Downloads")) return *home / "Downloads";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder,
                                                        std::string_view name) {
    std::string file(name);
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos)
        file = "Download";
    if (!taken(folder / file)) return folder / file;
    const auto [stem, extension] = split_extension(file);
    // With "clip.mov" taken, "clip 2.mov" is tried, then "clip 3.mov", up to 9999. The name is
    // free when tested, not reserved.
    for (int n = 2; n <= 9999; ++n) {
        auto candidate = folder / (stem + " " + std::to_string(n) + extension);
        if (!taken(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string download_saved_text(const std::optional<std::filesystem::path>& home,
                                const std::filesystem::path& path) {
    const auto folder = path.parent_path();
    // Matches because download_folder builds its path from home in the same way.
    if (home && folder == *home / "Downloads") return "Saved to Downloads.";
    return "Saved to " + folder.string() + ".";
}

}  // namespace tundro::shell
