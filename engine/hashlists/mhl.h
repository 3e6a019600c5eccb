// ASC MHL v2.0 generations: the hash list of a finished download (relative path, size and
// MD5 of each verified file) written into its "ascmhl" folder, with the chain file brought up
// to date. No state is kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "engine/paths/io_error.h"

namespace tundro::mhl {

inline constexpr std::string_view folder_name = "ascmhl";
inline constexpr std::string_view hashlist_namespace = "urn:ASC:MHL:v2.0";
inline constexpr std::string_view tool_name = "ORVEL Tundro";
inline constexpr std::string_view tool_version = "0.1.0";

// One hashed file, as the download engine supplies it.
struct MhlEntry {
    std::string path;                      // below the download root, segments joined with "/"
    std::string md5;                       // hexadecimal
    std::optional<std::string> hash_date;  // RFC 3339, when the checksum was taken
    std::uint64_t size = 0;
};

struct Creator {
    std::string hostname;
    std::string tool;
    std::string version;
    std::string comment;

    // This app's creator record; `left` files were left out because their checksums were not
    // ready; `checked` is when the files were last read back.
    static Creator tundro(std::string_view hostname, base::SysTime checked, std::uint64_t left);
};

struct Written {
    std::filesystem::path path;  // the new generation file
    std::uint64_t sequence = 0;
    std::uint64_t count = 0;  // files listed
};

// Writes the next generation into root/ascmhl and updates the chain; nothing when no entry
// may be listed. Writers of one folder, in any thread or process, take turns through a lock
// file in it.
std::expected<std::optional<Written>, IoError> write_generation(const std::filesystem::path& root,
                                                                std::span<const MhlEntry> entries,
                                                                base::SysTime now,
                                                                const Creator& creator);

// The generation's XML, or nothing when no entry may be listed.
std::optional<std::string> build(std::span<const MhlEntry> entries, base::SysTime now,
                                 const Creator& creator);

// The entries that may be listed, sorted by path in UTF-16 order (stable).
std::vector<MhlEntry> listed(std::span<const MhlEntry> entries);

// The comment with a sentence on `left` files not listed appended (unchanged for 0).
std::string with_left(std::string_view comment, std::uint64_t left);

// "YYYY-MM-DDTHH:MM:SS+00:00" in UTC, fractions dropped.
std::string date_time(base::SysTime time);

// "0003_Day_1_Rushes_2025-03-07_090500Z.mhl".
std::string file_name(std::uint64_t sequence, std::string_view folder, base::SysTime now);

// Writes the bytes to a sibling with the extension "orvelpart", flushes it and renames it
// onto the target.
std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes);

}  // namespace tundro::mhl
