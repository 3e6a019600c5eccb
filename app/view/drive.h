// The main-window keys of the View: the workspace, its projects and Live summary, and the Live
// drive's record with the rule that picks its state word.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/records.h"
#include "app/projects/main_state.h"

namespace tundro::view {

struct DriveNotice {
    std::string project_id;
    std::string path;
    std::string kind;  // "refused", "conflict" or "removed_locally"
    std::string op;
    std::string reason;
    std::optional<std::string> by;
    std::optional<std::string> new_path;
    bool operator==(const DriveNotice&) const = default;
};

inline constexpr std::size_t kMaxDriveNotices = 20;

// Newest first: a repeat of the newest notice is dropped, and only the newest 20 are kept.
void add_notice(std::vector<DriveNotice>& notices, DriveNotice notice);

struct DriveCache {
    std::string path;
    std::optional<std::uint64_t> used_bytes;  // none: not measured yet
    std::uint64_t limit_bytes = 0;
    bool over_cap = false;
};

// The drive-wide part of the drive's runtime state that the View shows.
struct DriveWide {
    DriveCache cache;
    std::vector<DriveNotice> notices;
    std::optional<std::string> error;
    bool needs_permission = false;
    bool unsupported = false;
    bool down = false;  // the helper exited and was not started again
};

// The state word, first rule that applies from "not_installed" down to "mounted".
std::string_view drive_state(bool installed, const projects::MainState& main,
                             const DriveWide& wide);

// Writes workspace_id, offline, projects, projects_error, live and drive into `view`, in that
// order; the caller holds the main-window lock. `mount_at_login` is the stored setting.
void write_main_part(nlohmann::ordered_json& view, const projects::MainState& main,
                     const DriveWide& wide, bool installed,
                     const std::optional<core::Account>& account,
                     const std::function<std::optional<std::string>()>& mount_at_login);

}  // namespace tundro::view
