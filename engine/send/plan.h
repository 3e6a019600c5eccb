// Planning a drop: the dropped files and folders turned into the files a send uploads, the
// folders it needs on the service, its root name and its size. Reads the local disk only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/service/send_error.h"

namespace tundro::send {

// One file to upload.
struct Planned {
    std::filesystem::path local_path{};
    std::string rel_path{};     // folder_path + "/" + name, or name alone at the root
    std::string folder_path{};  // cleaned folder names joined with "/"; empty at the root
    std::string name{};         // the file's own name, not cleaned
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // nanoseconds since the epoch; 0 when unknown or before it
    bool growing = false;

    bool operator==(const Planned&) const = default;
};

struct DropPlan {
    std::vector<Planned> files{};
    std::vector<std::string> folders{};  // every folder path and its leading parts, byte order
    std::optional<std::string> root_name{};
    std::uint64_t total_bytes = 0;
};

// Most folder paths one send may create, and the longest one in characters.
inline constexpr std::size_t kMaxFolders = 2000;
inline constexpr std::size_t kMaxFolderPathChars = 1024;

// Plans the dropped paths in drop order. Symbolic links are never followed; entries whose
// names start with "." inside a dropped folder are left out.
std::expected<DropPlan, SendError> plan_drop(std::span<const std::filesystem::path> paths);

// The last component of a dropped path as raw bytes; a folder dropped as "dir/" gives "dir".
std::string name_of(const std::filesystem::path& p);

// Control characters removed, white space trimmed at both ends.
std::string clean_segment(std::string_view name);

// The asset name of a file name: extension cut, trimmed, at most 200 characters, "Untitled"
// when nothing is left.
std::string asset_name(std::string_view file_name);

// Each folder path and all its leading parts ("a/b" adds "a" and "a/b"), without duplicates,
// in byte order. Empty paths add nothing.
std::vector<std::string> folder_set(std::span<const std::string> folder_paths);

// Checks a folder set against kMaxFolders and kMaxFolderPathChars.
std::expected<void, SendError> check_folders(std::span<const std::string> folders);

// A file's modification time in nanoseconds since the epoch: 0 before it, saturating after.
std::int64_t mtime_ns(const struct stat& st);

// Number of Unicode scalar values of well-formed UTF-8.
std::size_t char_count(std::string_view text);

// The first n Unicode scalar values of well-formed UTF-8.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace tundro::send
