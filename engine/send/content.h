// Content types that uploads declare, local identifiers, the clock and the time-zone name.
// None of these fail or keep state; all may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/hash.h"

namespace tundro::send {

// The video content type of a name or path by its extension, or none when it is not a video.
std::optional<std::string_view> video_type(std::string_view name);

// The content type of a document, picture, sound or archive; "application/octet-stream" else.
std::string_view file_type(std::string_view name);

// 8-4-4-4-12 hex digits of either case; version and variant digits are not checked.
using base::is_uuid;

// 16 lower-case hex digits from 8 bytes of the thread's secure random generator.
std::string new_id();

// Whole seconds since the Unix epoch.
std::int64_t now_unix();

// The IANA zone name that "/etc/localtime" links to, or none.
std::optional<std::string> local_tz();

// The same rule for any link; `local_tz` reads "/etc/localtime" through it.
std::optional<std::string> zone_of_link(const std::filesystem::path& link);

}  // namespace tundro::send
