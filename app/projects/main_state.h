// The main window's state: the chosen workspace, its projects and Live summary, what the
// library pages recorded for later commands, and the parts of the Live drive's runtime state
// that the project pages show. It sits behind one mutex of the core (base::Guarded); every
// function of this folder holds that lock only for short sections, never across a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "engine/drive/livedrive.h"
#include "engine/drive/records.h"
#include "engine/fileref/fileref.h"
#include "engine/library/live.h"
#include "engine/library/records.h"

namespace tundro::projects {

// A Live transition of a project, or its settled state, as the View names it.
enum class LiveState { Off, TurningOn, Live, Syncing, TurningOff, Error };
std::string_view to_string(LiveState state);

// A conflicting copy the drive saved beside an edited file.
struct Conflict {
    std::string path;      // the edited file, relative to the project root
    std::string new_path;  // the conflicting copy beside it
    std::string by;        // who made the conflict
};

// A listed item's file and name, for downloads and review links of a selection.
struct AssetFile {
    fileref::FileRef file;
    std::string name;
};

// The helper's block cache as last reported.
struct DriveCache {
    std::string path;
    std::optional<std::uint64_t> used_bytes;  // none until the helper has measured it
    std::uint64_t limit_bytes = 0;
    bool over_cap = false;
    bool operator==(const DriveCache&) const = default;
};

// A drive notice the page shows ("refused", "conflict", "removed_locally").
struct DriveNotice {
    std::string project_id;
    std::string path;
    std::string kind;
    std::string op;
    std::string reason;
    std::optional<std::string> by;
    std::optional<std::string> new_path;
    bool operator==(const DriveNotice&) const = default;
};

// A project's read address grant: files are read at base_url + storage path.
struct Grant {
    std::string base_url;      // ends in "/"
    std::int64_t expires = 0;  // Unix seconds
};

// The Live drive's runtime state.
struct DriveRuntime {
    std::optional<std::string> started;  // the workspace the helper was started for
    std::set<std::string> mounting;
    std::map<std::string, std::string> mounts;  // project id → mount path
    std::map<std::string, drive::ProjectStatus> statuses;
    std::map<std::string, std::shared_ptr<const drive::DriveTree>> trees;
    std::map<std::string, std::vector<Conflict>> conflicts;
    DriveCache cache;
    std::vector<DriveNotice> notices;                          // newest first, at most 20
    std::vector<std::chrono::steady_clock::time_point> exits;  // of the started helper
    std::optional<std::string> error;                          // drive-wide
    std::map<std::string, std::string> wanted;  // project id → name: mounted through the app
    std::map<std::string, Grant> grants;        // project id → its read grant
    std::map<std::string, std::set<std::string>> held_locks;  // project id → file ids
    bool needs_permission = false;
    bool unsupported = false;
    bool down = false;  // the started helper exited and no start succeeded since
};

struct MainState {
    DriveRuntime drive;
    std::optional<std::string> workspace;
    std::optional<std::vector<library::ProjectRow>> projects;
    std::optional<std::string> projects_error;
    std::optional<library::LiveSummary> live;
    std::map<std::string, LiveState> live_states;
    std::map<std::string, std::string> live_errors;
    std::map<std::string, AssetFile> asset_files;     // entry id ("doc:" ids too) → file
    std::map<std::string, std::string> folder_names;  // folder id → name
    std::map<std::string, std::string> thumbs;        // thumbnail key → poster storage path
    bool offline = false;
    bool mount_pending = false;
};

using MainLock = base::Guarded<MainState>;

}  // namespace tundro::projects
