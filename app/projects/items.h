// One page of a project folder as the main window draws it, with the Live drive's view of each
// file, and the records later commands act on (folder names, files, thumbnails).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/projects/main_state.h"
#include "engine/service/send_api.h"

namespace tundro::projects {

struct LockedBy {
    std::string name;
    std::int64_t since = 0;
};

struct FolderView {
    std::string id;
    std::string name;
    std::int64_t modified_at = 0;
};

struct AssetView {
    std::string id;
    library::AssetKind kind = library::AssetKind::Document;
    std::string name;
    std::optional<std::string> thumb;
    std::optional<std::uint64_t> duration;
    std::optional<std::uint64_t> bytes;
    std::optional<std::string> format;
    std::int64_t modified_at = 0;
    std::string live;  // "locked", "conflict", "pinned" or "cloud"
    std::optional<LockedBy> locked_by;
    std::optional<std::string> conflict_of;
};

struct ItemsView {
    std::vector<FolderView> folders;
    std::vector<AssetView> assets;
    std::optional<std::string> next_cursor;
};

// Every key in declaration order, absent values as null.
nlohmann::ordered_json to_json(const ItemsView& view);

// Reads one page (cursor absent or empty: the first) and answers it, or the user's sentence.
// A read that fails for want of a connection sets "offline"; a good one clears it; `wake` is
// called after either change.
std::expected<ItemsView, std::string> project_items(MainLock& main,
                                                    const std::expected<SendApi, std::string>& api,
                                                    std::string_view project_id,
                                                    const std::optional<std::string>& folder_id,
                                                    const std::optional<std::string>& cursor,
                                                    const std::function<void()>& wake);

}  // namespace tundro::projects
