// A project's listing on the helper's side: asked of the app in parts, kept in the cache folder
// for mounts the app cannot list, and laid out as the paths the drive shows.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/records.h"
#include "drive/helper/link.h"

namespace tundro::helper {

using protocol::Tree;

// One remote file as the drive shows it: '/'-separated path inside the mount, the tag that tells
// one content from another, and its size.
struct LayoutFile {
    std::string path;
    std::string tag;
    std::uint64_t size = 0;
    std::int64_t modified_at = 0;  // the listing's date, unix seconds; 0 when it gives none

    bool operator==(const LayoutFile&) const = default;
};

struct Layout {
    std::vector<LayoutFile> files;  // in the listing's order
    std::vector<std::string> ids;   // the file id of each entry of files
    std::vector<std::string> dirs;  // folders under which no shown file lies, sorted
};

// Folders with a bad name (empty, ".", "..", "/" or NUL in it) or in a cycle are left out with
// all they hold; a folder whose parent is not listed is at the top; of files that would share a
// path the first keeps it.
Layout layout(const Tree& tree);

// The version when it is not empty, else "t" and modified_at.
std::string file_tag(const protocol::TreeFile& file);

// A project id as a file name: ASCII letters, digits and "-" kept, every other character one
// "_", then "-" and 8 hex digits of a hash of the raw id, so ids that clean alike stay apart.
std::string safe_project(std::string_view project_id);

// cache_dir/trees/<safe name>.json
std::filesystem::path tree_file_in(const std::filesystem::path& cache_dir,
                                   std::string_view project_id);

// The saved listing: compact JSON with the project's id, written beside as ".tmp" and renamed
// into place. Failures are silent: the earlier saved listing stays whole.
void save_listing(const std::filesystem::path& file, std::string_view project_id, const Tree& tree);
// The saved listing of that project; an error when missing, unreadable, not a listing or
// saved for another project.
std::expected<Tree, std::string> load_listing(const std::filesystem::path& file,
                                              std::string_view project_id);

// Asks the app for the listing ("need_tree") and puts its parts together until one is not
// marked "done": false. Each part is waited for at most 30 s. The error is the text for the log.
std::expected<Tree, std::string> fetch_tree(Link& link, const std::string& project_id,
                                            std::stop_token stop);

// The listing for a mount: from the app (then saved), else the saved one (logged); the error is
// the user's sentence naming the project as `name` gives it.
std::expected<Tree, std::string> obtain_listing(Link& link,
                                                const std::optional<std::filesystem::path>& file,
                                                const std::string& project_id,
                                                std::string_view name, std::stop_token stop);

}  // namespace tundro::helper
