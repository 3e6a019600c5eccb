// The walk of a watched folder: every regular file with its size and modification time, leaving
// out what the skip rule excludes. Blocks; reads metadata only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tundro::watch {

// One regular file. `path` keeps the bytes of the names as they are on disk, so it always
// opens the file again.
struct Seen {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // 0 before 1970 or when unreadable; clamped to int64's maximum

    bool operator==(const Seen&) const = default;
};

// Relative path ("a/b.mov", the names' bytes as they are on disk, so that names that show
// alike stay apart) to file, in byte order.
using Scan = std::map<std::string, Seen>;

// Nothing when the root cannot be read as a folder (links to it are followed); unreadable
// subfolders and entries are passed over. Links below the root are never followed.
std::optional<Scan> walk(const std::filesystem::path& root);

// Nanoseconds since the epoch: 0 before it, clamped when it does not fit.
std::int64_t mtime_ns(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace tundro::watch
