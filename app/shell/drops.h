// Files dropped on the Assets window's page: the check that the drag's paths are the items the
// page saw, the walk of dropped folders, and the store that keeps each drop for a while under
// an identifier the page uploads by.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"

namespace tundro::shell {

inline constexpr std::size_t drop_file_limit = 500;
inline constexpr std::size_t drops_kept = 20;
inline constexpr std::chrono::seconds drop_life{1800};
// The largest video the app uploads for the page (256 GiB).
inline constexpr std::uint64_t video_size_limit = 0x4000000000ULL;

// One item as the page saw it.
struct Dropped {
    std::string name;
    std::optional<std::uint64_t> size;
    bool dir = false;
};

// One file of a drop.
struct DropFile {
    std::filesystem::path path;
    std::string name;
    std::vector<std::string> dir;  // folders from the dropped one down, outermost first
    std::uint64_t size = 0;
    std::uint64_t modified = 0;  // nanoseconds since the epoch; 0 when unknown
};

struct DropFileView {
    std::size_t index = 0;
    std::string name;
    std::vector<std::string> dir;
    std::uint64_t size = 0;
    bool video = false;
};

struct DropView {
    std::string drop_id;
    std::vector<DropFileView> files;
};

nlohmann::ordered_json to_json(const DropView& view);

// The page's items; an item without a name fails with the dispatcher's kind of text.
std::expected<std::vector<Dropped>, std::string> dropped_from_json(const nlohmann::json& items);

// Whether a file name is a video's (the send engine's content types say).
using VideoRule = std::function<bool(std::string_view name)>;

bool is_video(std::string_view name, std::uint64_t size, const VideoRule& video);

// Whether the drag's paths are the page's items, in any order: each path takes the first
// remaining item of its name and kind (and, for a file, of its size when the item gives one).
bool matches_drop(std::span<const std::filesystem::path> paths, std::span<const Dropped> items);

// Adds the files under `path` (itself when a file) in walking order, hidden names, links and
// anything else skipped, until `files` holds the limit.
void walk_one(const std::filesystem::path& path, const std::vector<std::string>& dir,
              std::vector<DropFile>& files);

// 16 lower-case hex digits of a keyed hash of the wall clock; keys drawn once per thread.
std::string make_drop_id();

class Drops {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit Drops(
        VideoRule video, Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Stores the drop (expired ones and the oldest beyond the limit go first).
    DropView add(std::vector<DropFile> files);
    DropView add(std::string id, std::vector<DropFile> files);
    // A copy of the drop's files while it lives.
    std::optional<std::vector<DropFile>> get(std::string_view id) const;

  private:
    struct Entry {
        std::chrono::steady_clock::time_point stored;
        std::vector<DropFile> files;
    };
    VideoRule video_;
    Clock clock_;
    base::Guarded<std::map<std::string, Entry, std::less<>>> drops_;
};

}  // namespace tundro::shell
