/*
 * Turns read errors, file names, poster paths and item ids into the strings that the window's
 * commands show or send. The functions change no shared state and take no lock, so they can be
 * called while the main-window lock is held, as project_items does.
 */
#include "app/projects/main_window.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/build_settings.h"
#include "engine/library/records.h"
#include "engine/library/siphash.h"

namespace tundro::projects::main_window {

std::string read_error(const SendError& error, std::string_view what) {
    if (error.is<SendError::SignInNeeded>()) return "Sign in to ORVEL Tundro to keep going.";
    if (error.is<SendError::NoConnection>()) {
        return fmt::format("Couldn't load {}. Check the connection and try again.", what);
    }
    return fmt::format("Couldn't load {}. Try again in a minute.", what);
}

std::optional<std::string> format_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // "take.final.mov" gives "MOV"; "notes." and ".gitignore" give none, for an empty and a
    // nine-byte ending.
    std::string ext(name.substr(dot + 1));
    if (ext.empty() || ext.size() > 5) return std::nullopt;
    for (char& ch : ext) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return ext;
}

std::optional<std::string> thumb_key(std::string_view poster_path) {
    std::string bytes(poster_path);
    bytes.push_back(static_cast<char>(0xFF));
    const auto hash = library::siphash({}, 1, 3, bytes);
    if (!hash) return std::nullopt;
    return fmt::format("{:016x}", *hash);
}

std::string thumb_address(std::string_view key) {
    return fmt::format("tundro-thumb://localhost/{}", key);
}

std::string app_origin() {
    return library::origin_of(base::settings::web_app_url).value_or(std::string());
}

namespace {

// Compares ASCII ranges directly, so the result doesn't depend on the locale, and "/", "." and "%"
// are refused.
bool plain_id(std::string_view id) {
    return !id.empty() && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

}  // namespace

std::expected<std::string, std::string> orvel_path(const std::optional<std::string>& project_id,
                                                   std::string_view item_id) {
    if (!project_id) return std::unexpected("Open a project first.");
    constexpr std::string_view gone =
        "That file isn't in this project any more. Open the folder again.";
    if (!plain_id(*project_id)) return std::unexpected(std::string(gone));
    // Comes before the item id's check because the ":" in a "doc:" id would fail plain_id; the id
    // itself isn't put into the path.
    if (library::is_document_id(item_id)) return fmt::format("/projects/{}/assets", *project_id);
    if (!plain_id(item_id)) return std::unexpected(std::string(gone));
    return fmt::format("/projects/{}/assets/{}", *project_id, item_id);
}

// The result is a view into the argument and is valid only as long as that text; "cuts/" gives an
// empty view.
std::string_view leaf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tundro::projects::main_window
