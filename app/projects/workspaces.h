// The workspace the main window shows, its project list and Live summary, and the project
// facts other commands ask for (titles, Live projects, rows). The core calls these with its
// main-window state; what they need of the rest of the core comes in as arguments.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/projects/main_state.h"
#include "engine/service/send_api.h"

namespace tundro::projects {

// After the account loaded: keeps the chosen workspace when the account still has it, else
// the saved one ("workspace_id"), else the account's first, else none. A different choice
// forgets the old list and summary. Sets mount_pending either way. The caller then starts a
// refresh and wakes the View; the setting is not written.
void choose_workspace(MainLock& main, const std::vector<std::string>& account_workspaces,
                      const std::optional<std::string>& saved);

// What a switch did: the caller writes the setting "workspace_id" in both cases; after a
// change it shuts down a helper that was started for the old workspace (`started_for`), then
// drops that workspace's drive state (`dropped`), starts a refresh, and wakes the View.
struct Switched {
    bool changed = false;
    std::optional<std::string> started_for;
    DriveRuntime dropped;
};

// Switches to a workspace of the account (none: not signed in); refused with "Sign in to open
// that workspace." otherwise. When a helper had been started, the drive state is replaced by a
// fresh one in the same step, so a helper started for the new workspace while the old one
// shuts down keeps its state.
std::expected<Switched, std::string> switch_workspace(
    MainLock& main, const std::optional<std::vector<std::string>>& account_workspaces,
    std::string_view id);

// The account is gone: everything is forgotten. Answers the drive state it held, which the
// caller drops after shutting down a helper it had started.
DriveRuntime forget_account(MainLock& main);

// The chosen workspace, or "Sign in to ORVEL Tundro first.".
std::expected<std::string, std::string> workspace(MainLock& main);

// What a refresh needs of the core.
struct RefreshHooks {
    std::function<std::optional<std::string>(std::string_view key)> setting;
    std::function<bool()> helper_installed;
    // Mounts every Live project of the workspace.
    std::function<std::expected<void, std::string>()> mount_all;
    std::function<void()> wake;
};

// Reads the chosen workspace's projects and Live summary side by side and keeps them, unless
// the workspace changed meanwhile; mounts the drive once after sign-in when Live projects
// exist and the user has not turned that off. Without a workspace or a service client it does
// nothing.
void refresh_projects(MainLock& main, const std::expected<SendApi, std::string>& api,
                      const RefreshHooks& hooks);

// The project's title in the loaded list, or "This project".
std::string project_name(MainLock& main, std::string_view project_id);

// The (project id, title) pairs of the workspace's Live projects (all, or the one given, which
// must be Live: "Turn Live on for this project first."). Before a summary is loaded there are
// none.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> live_projects(
    MainLock& main, const std::optional<std::string>& project_id);

}  // namespace tundro::projects
