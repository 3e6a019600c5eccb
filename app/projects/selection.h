// Downloading a selection of a project's items: the selected assets as the project pages
// recorded them, then each selected folder walked to its last sub-folder, cut into transfers of
// at most 500 items.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/projects/main_state.h"
#include "engine/download/assets.h"
#include "engine/library/records.h"
#include "engine/service/send_api.h"

namespace tundro::projects {

// Files one selected folder may add, and items per transfer.
inline constexpr std::size_t kWalkLimit = 100'000;
inline constexpr std::size_t kBatchItems = 500;

// What a selection download needs of the core.
struct SelectionHost {
    std::function<std::expected<SendApi, std::string>()> send_api;
    // Starts one titled download of the items into the folder; its transfer id or the sentence.
    std::function<std::expected<std::string, std::string>(
        std::vector<AssetItem>, const std::filesystem::path&, std::optional<std::string>)>
        download;
};

// Every page of one folder (none: the project's top level) as one page.
std::expected<library::ItemsPage, SendError> all_items(const SendApi& api,
                                                       std::string_view project_id,
                                                       const std::optional<std::string>& folder_id,
                                                       std::stop_token stop = {});

// Every file below the folder with its path under `root` ("root/sub/name"): a folder's own
// files first, then its sub-folders depth first in listing order; at most `limit` of them.
std::expected<std::vector<std::pair<fileref::FileRef, std::string>>, SendError> walk_folder(
    const SendApi& api, std::string_view project_id, const std::string& folder_id,
    const std::string& root, std::size_t limit, std::stop_token stop = {});

// The ids of the transfers started, in batch order, or the user's sentence.
std::expected<std::vector<std::string>, std::string> download_selection(
    MainLock& main, const SelectionHost& host, std::string_view project_id,
    const std::vector<std::string>& asset_ids, const std::vector<std::string>& folder_ids,
    const std::optional<std::string>& title, const std::filesystem::path& folder,
    std::stop_token stop = {});

}  // namespace tundro::projects
