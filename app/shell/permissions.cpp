/*
 * Decides whether a page may invoke a command, by matching the command name, the window's label
 * and the page's origin against a table of grants. command_table() builds that table from three
 * fixed name lists: two go to the bundle's pages in the main window and popover, the third to the
 * web application's pages in the assets window. admit() then looks a call up in the table and uses
 * remote_matches() for pages outside the bundle. Nothing here keeps mutable state, and a name
 * absent from the table is refused.
 */
#include "app/shell/permissions.h"

#include <algorithm>
#include <array>

#include "base/url.h"

namespace tundro::shell {
namespace {

// Keep the size in step with the list: a surplus name does not compile, but a missing one leaves
// an empty string at the end, which command_table() would enter as a command. The order carries no
// meaning, since the table is a sorted map.
constexpr std::array<std::string_view, 55> kWindow = {"add_watch_folder",
                                                      "cancel",
                                                      "cancel_sign_in",
                                                      "choose_files",
                                                      "choose_folder",
                                                      "clear_cache",
                                                      "confirm_watch_folder",
                                                      "copy_text",
                                                      "copy_review_link",
                                                      "describe_paths",
                                                      "dismiss_notice",
                                                      "download_all",
                                                      "download_assets",
                                                      "forget_link",
                                                      "keep_offline",
                                                      "link_identify",
                                                      "link_passphrase",
                                                      "link_verify_code",
                                                      "mount_drive",
                                                      "open_assets",
                                                      "open_in_browser",
                                                      "open_in_orvel",
                                                      "open_link",
                                                      "open_main",
                                                      "open_system_settings",
                                                      "pause",
                                                      "pause_all",
                                                      "pause_watch_folder",
                                                      "project_items",
                                                      "quit",
                                                      "refresh_projects",
                                                      "remove_watch_folder",
                                                      "resume",
                                                      "resume_all",
                                                      "resume_watch_folder",
                                                      "retry_emails",
                                                      "retry_live",
                                                      "reveal",
                                                      "reveal_live",
                                                      "send",
                                                      "send_people",
                                                      "send_status",
                                                      "send_targets",
                                                      "set_cache",
                                                      "set_default_folder",
                                                      "set_launch_at_login",
                                                      "set_live",
                                                      "set_mount_at_login",
                                                      "set_workspace",
                                                      "sign_in",
                                                      "sign_in_with_code",
                                                      "sign_out",
                                                      "state",
                                                      "unmount_drive",
                                                      "upload_paths"};
constexpr std::array<std::string_view, 4> kAssets = {"tundro_download", "tundro_drop",
                                                     "tundro_hello", "tundro_upload"};
// Granted like the window commands but kept apart, so window_commands() does not report them.
constexpr std::array<std::string_view, 4> kShell = {cmd_version, cmd_listen, cmd_unlisten,
                                                    cmd_start_dragging};

}  // namespace

// The span views a constant array with static lifetime, so callers may keep it.
std::span<const std::string_view> window_commands() {
    return kWindow;
}
std::span<const std::string_view> assets_commands() {
    return kAssets;
}

// Each name is assigned one grant, not appended to, so the lists must stay disjoint: a name
// repeated in kAssets would lose its local grant and work only from the remote page.
CommandTable command_table(std::string_view web_app_origin) {
    CommandTable table;
    // The pattern stays empty because admit() does not read it for a local grant.
    const Grant local{true, {}, {"main", "popover"}};
    for (const auto c : kWindow)
        table.allowed[std::string(c)] = {local};
    for (const auto c : kShell)
        table.allowed[std::string(c)] = {local};
    const Grant remote{false, std::string(web_app_origin) + "/*", {"assets"}};
    for (const auto c : kAssets)
        table.allowed[std::string(c)] = {remote};
    return table;
}

bool remote_matches(std::string_view pattern, std::string_view url) {
    if (!pattern.ends_with("/*")) return false;
    const auto want = base::parse_url(pattern.substr(0, pattern.size() - 2));
    const auto got = base::parse_url(url);
    // An address that cannot be parsed, on either side, counts as no match.
    if (!want || !got) return false;
    return got->scheme == want->scheme && got->host == want->host && got->port == want->port;
}

std::expected<void, std::string> admit(const CommandTable& table, std::string_view command,
                                       std::string_view window, const PageOrigin& origin) {
    // The map's transparent comparator lets the lookup take the string_view without building a
    // string.
    if (const auto it = table.allowed.find(command); it != table.allowed.end()) {
        for (const Grant& g : it->second) {
            // The two kinds of grant exclude each other: a remote page in the main window gets no
            // local command, and a bundle page in the assets window gets no remote one, whatever
            // its url holds.
            const bool context =
                g.local ? origin.local
                        : (!origin.local && remote_matches(g.remote_pattern, origin.url));
            const bool label = std::ranges::find(g.windows, window) != g.windows.end();
            // Page and window must both fit the same grant; halves from two different grants do
            // not add up.
            if (context && label) return {};
        }
    }
    // An unknown command, a wrong window and a wrong page all get this one text. For example,
    // "pause" from the assets window yields "Command pause not allowed by ACL".
    return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace tundro::shell
