// The Assets window's decisions, kept free of GTK: its address, the origin script, where a
// navigation goes, the caller test of its page commands and the name a download is saved as.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tundro::shell {

inline constexpr std::string_view assets_label = "assets";
inline constexpr std::string_view assets_title = "Assets";
inline constexpr std::string_view only_assets_window =
    "Only the Assets window can ask ORVEL Tundro for that.";

// "scheme://host", with ":port" only when the port is not the scheme's default; empty for an
// address without a host (an opaque origin, such as a data address's, equals none).
std::string origin_of(std::string_view url);

// The window's address for an optional path inside the web application: the origin and the
// path when the path is absolute ("/" or not "//..."), else the origin and "/assets".
std::string assets_address(std::string_view web_origin, const std::optional<std::string>& path);

// The script that tells a top-level document at `origin` that it runs inside the app.
std::string origin_script(std::string_view origin, std::string_view version);

enum class Verdict { stay, system, block };
Verdict navigation(std::string_view url);

// A page's request for a new window never opens one; these schemes go to the system.
bool new_window_to_system(std::string_view url);

// Who invoked a page command: the window, the address its main frame shows, and the calling
// frame's origin and whether it is the main frame.
struct Caller {
    std::string window;
    std::string page_url;
    std::string frame_origin;
    bool main_frame = false;
};

// Admits only the main frame of the Assets window while it shows the web application's origin.
std::expected<void, std::string> from_assets(const Caller& caller, std::string_view web_origin);

// "clip.mov" → "clip", ".mov"; a name without a dot, or whose only dot leads, has no extension.
std::pair<std::string, std::string> split_extension(std::string_view name);

// The folder a page download goes to: Downloads under HOME when it exists, else the suggested
// file's folder when that is an absolute folder, else Downloads under HOME made for it. None
// when no such folder can be had.
std::optional<std::filesystem::path> download_folder(
    const std::optional<std::filesystem::path>& home, const std::filesystem::path& suggested);

// The first free name for `name` in `folder`: the name, then "stem 2.ext" up to 9999; none when
// every one is taken. A name that is empty, "." or ".." is "Download".
std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder,
                                                        std::string_view name);

// The notification's text for a finished download saved at `path`.
std::string download_saved_text(const std::optional<std::filesystem::path>& home,
                                const std::filesystem::path& path);

}  // namespace tundro::shell
