// Unique relative paths for the files of one download: clear of each other without regard to
// letter case, of what is already on disk, of partial files and of the hash-list folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/paths/io_error.h"

namespace tundro {

class FolderPlan {
  public:
    // A plan without a root: names are planned in memory only.
    FolderPlan() = default;
    static FolderPlan for_download(std::filesystem::path root);

    // Marks a path (segments joined with "/") that the download already uses, and its folders.
    void reserve(std::string_view relative_path);
    // Marks the folders that a path from the service will be planned under, so that no file
    // planned before it takes a folder's name ("clip" beside "clip/a.txt").
    void reserve_folders(std::string_view path);

    // The next free path for a path from the service, looking at nothing on disk.
    std::expected<std::vector<std::string>, UnsafePath> plan(std::string_view path);

    // The next free path that is also clear of entries and partial files on disk; an existing
    // regular file of `size` bytes keeps its name only when the service gave a checksum.
    std::expected<std::vector<std::string>, UnsafePath> plan_on_disk(std::string_view path,
                                                                     bool has_checksum,
                                                                     std::uint64_t size);

  private:
    // The number to try first for a name that is taken, so that many equal names are numbered
    // in one pass instead of each counting up from 2 again.
    std::uint32_t first_number(const std::string& key) const;
    // Whether a candidate's lower-cased relative path is free of files and folders.
    bool free(const std::string& key) const;
    void take_folders(std::span<const std::string> folders);
    // The hash-list folder's name is left to the hash lists: a first segment of that name is
    // numbered; whether it was.
    bool rename_hashlist_folder(std::vector<std::string>& segments) const;
    // A folder segment under `parent` (on disk; `above` is its key followed by "/") where the
    // disk holds something other than a folder is numbered to the first name free for a
    // folder; the same segment under the same parent is numbered alike for every file.
    void place_folder(const std::filesystem::path& parent, std::string_view above,
                      std::string& segment);

    std::optional<std::filesystem::path> root_;
    std::unordered_set<std::string> taken_;
    std::unordered_set<std::string> folders_;  // lower-cased, segments joined with "/"
    std::unordered_map<std::string, std::uint32_t> next_number_;
    std::unordered_map<std::string, std::string> moved_folders_;  // wanted path -> numbered name
};

}  // namespace tundro
