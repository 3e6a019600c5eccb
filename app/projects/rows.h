// A project's row in the main window: its facts from the project list and its Live state from
// the summary, the transitions in progress and the drive helper's reports.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/projects/main_state.h"

namespace tundro::projects {

struct ProjectLive {
    LiveState state = LiveState::Off;
    bool mounted = false;
    std::optional<std::string> mount_path;
    std::uint64_t pending_changes = 0;
    std::uint64_t cached_bytes = 0;
    bool pinned = false;
    std::optional<std::string> drive_state;
    std::optional<std::string> error;
};

struct ProjectView {
    std::string id;
    std::string name;
    std::optional<std::uint64_t> bytes;  // Live storage, for a Live project
    std::int64_t updated_at = 0;
    ProjectLive live;
};

// Builds the row; the caller holds the main-window lock.
ProjectView project_view(const MainState& main, const library::ProjectRow& row);

// Every key in declaration order ("cover", "asset_count" and "progress" always null).
nlohmann::ordered_json to_json(const ProjectView& view);

}  // namespace tundro::projects
