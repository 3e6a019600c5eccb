// The application context: identity, the window table, the content security policy, the
// embedded bundle and the command table. Built once at start on a thread with an 8 MiB stack.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/shell/assets.h"
#include "app/shell/permissions.h"

namespace tundro::shell {

inline constexpr std::string_view product_name = "ORVEL Tundro";
inline constexpr std::string_view app_version = "0.1.0";
inline constexpr std::string_view content_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' tundro-thumb: "
    "http://tundro-thumb.localhost data:";
// The bundle's pages are served by this scheme; the thumbnails by the second one.
inline constexpr std::string_view bundle_scheme = "tundro";
inline constexpr std::string_view bundle_origin = "tundro://localhost";
inline constexpr std::string_view thumb_scheme = "tundro-thumb";

struct WindowConfig {
    std::string label;
    std::string address;  // a path inside the bundle
    int width = 0, height = 0;
    std::optional<std::pair<int, int>> min_size;
    bool resizable = true;
    bool decorated = true;
    bool keep_above = false;
    bool skip_taskbar = false;
};

struct Context {
    std::string identifier;  // reverse-DNS; also the deep-link scheme
    std::vector<WindowConfig> windows;
    std::string csp_header;  // the policy with the scripts' hashes, for HTML answers
    std::span<const BundleAsset> assets;
    CommandTable commands;
    std::string web_app_origin;
};

// From the build settings and the generated bundle.
Context build_context();

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. Fails with the
// message to end the start with: the thread could not be created, or building failed.
std::expected<Context, std::string> build_context_on_thread(
    const std::function<std::expected<Context, std::string>()>& build);

// "https://host" of an address, with a port only when it is not the default; no path.
std::string web_origin_of(std::string_view address);

}  // namespace tundro::shell
