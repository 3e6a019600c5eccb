// Names and relative paths from the service made safe to create under a local destination
// folder, and the one operation here that touches the disk (creating the folders of a path).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/paths/io_error.h"

namespace tundro::paths {

// Appended to a file name while its bytes are being downloaded.
inline constexpr std::string_view partial_suffix = ".orvelpart";

// Longest file name this system creates, in UTF-8 bytes.
inline constexpr std::size_t max_name_bytes = 240;

// One safe file name, never containing "/"; `fallback` (unchanged) when nothing is left.
std::string safe_file_name(std::string_view name, std::string_view fallback);

// The text without ECMAScript white space and line terminators at either end.
std::string_view js_trim(std::string_view text);

// The safe segments of a relative path (never empty); ".." anywhere refuses the whole path.
std::expected<std::vector<std::string>, UnsafePath> safe_relative_path(std::string_view path);

// root/segments..., refused unless every segment is one ordinary name component.
std::expected<std::filesystem::path, UnsafePath> safe_join(const std::filesystem::path& root,
                                                           std::span<const std::string> segments);

// safe_join, after creating the folders of all but the last segment one by one; a symbolic
// link on the way or at the target is refused.
std::expected<std::filesystem::path, IoError> create_dirs_inside(
    const std::filesystem::path& root, std::span<const std::string> segments);

// The name with " (n)" before its extension ("clip.mov" → "clip (2).mov").
std::string numbered(std::string_view name, std::uint32_t n);

// The name followed by " (n)", for names that have no extension to keep.
std::string numbered_plain(std::string_view name, std::uint32_t n);

}  // namespace tundro::paths
