// The main window's state: the chosen workspace, its projects and Live summary, what the
// library pages recorded for later commands, and the parts of the Live drive's runtime state
// that the project pages show. It sits behind one mutex of the core (base::Guarded); every
// function of this folder holds that lock only for short sections, never across a request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "engine/download/fileref.h"
#include "engine/drive/livedrive.h"
#include "engine/drive/records.h"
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
    FileRef file;
    std::string name;
};

// What the Live drive reports, as far as the project pages read it.
struct DriveRuntime {
    std::optional<std::string> started;  // the workspace the helper was started for
    std::set<std::string> mounting;
    std::map<std::string, std::string> mounts;  // project id → mount path
    std::map<std::string, drive::ProjectStatus> statuses;
    std::map<std::string, std::shared_ptr<const drive::DriveTree>> trees;
    std::map<std::string, std::vector<Conflict>> conflicts;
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
