// Files and folders dropped on an open project folder: checked (videos only, at most 256 GiB
// each), planned, their folders made in the project parents first, then handed to the core as
// one library upload. Nothing is made on the service before every file has passed.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/projects/main_state.h"
#include "engine/send/plan.h"
#include "engine/service/send_api.h"

namespace tundro::projects {

// Where a drop's files go, as the core's library upload takes it.
struct DropTarget {
    std::string workspace_id;
    std::string project_id;
    std::string project_name;
    std::string display_name;
    std::optional<std::string> base_folder_id;
    std::map<std::string, std::string, std::less<>> folder_ids;  // relative path → folder id
};

// What a drop needs of the core.
struct DropHost {
    std::function<bool()> signed_in;
    std::function<std::expected<SendApi, std::string>()> send_api;
    // Starts the library upload; the new transfer's id or the sentence.
    std::function<std::expected<std::string, std::string>(const DropTarget&,
                                                          std::span<const send::Planned>)>
        upload;
    std::function<void(std::string_view line)> log;
};

// The drop's transfer id, or the user's sentence. Runs on a thread that may block (the
// command's): the walk and the service calls happen on it, one after another.
std::expected<std::string, std::string> upload_paths(MainLock& main, const DropHost& host,
                                                     std::string_view project_id,
                                                     const std::optional<std::string>& folder_id,
                                                     const std::vector<std::string>& paths);

// The plan's folder paths in the order they are made: fewer "/" first, equal depths in the
// plan's order, so a folder always exists before anything inside it.
std::vector<std::string> creation_order(std::vector<std::string> folders);

}  // namespace tundro::projects
