// Which window may invoke which command, from which page: the resolved command table built at
// start and the admission every invocation passes before the dispatcher sees it.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tundro::shell {

// The shell's own commands, granted to the bundle's pages with the window commands.
inline constexpr std::string_view cmd_version = "shell:version";
inline constexpr std::string_view cmd_listen = "shell:listen";
inline constexpr std::string_view cmd_unlisten = "shell:unlisten";
inline constexpr std::string_view cmd_start_dragging = "shell:start_dragging";

// The 55 commands of the main window and the popover, and the Assets window's four.
std::span<const std::string_view> window_commands();
std::span<const std::string_view> assets_commands();

// Where the calling page lies: in the embedded bundle (local) or at a remote address.
struct PageOrigin {
    bool local = false;
    std::string url;  // the main frame's address when remote
};

struct Grant {
    bool local = false;
    std::string remote_pattern;        // "https://host/*" when not local
    std::vector<std::string> windows;  // labels
};

struct CommandTable {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
};

// The table for the web application's origin ("https://host", no port, no path).
CommandTable command_table(std::string_view web_app_origin);

// A remote pattern "https://host/*" against a page address: same scheme, host and default
// port; any path, query and fragment.
bool remote_matches(std::string_view pattern, std::string_view url);

// Admits the call, or refuses it with "Command {name} not allowed by ACL".
std::expected<void, std::string> admit(const CommandTable& table, std::string_view command,
                                       std::string_view window, const PageOrigin& origin);

}  // namespace tundro::shell
