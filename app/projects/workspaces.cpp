/*
 * Keeps the state behind the main window in step with the account: which workspace is shown, its
 * project list and its Live summary. choose_workspace, switch_workspace and forget_account change
 * that state in one locked step; refresh_projects then fills it from the service. It notes the
 * workspace, reads without the lock, and stores only if the same workspace is still chosen. The
 * remaining functions answer questions from whatever was last stored.
 */
#include "app/projects/workspaces.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "engine/library/items.h"
#include "engine/library/live.h"

namespace tundro::projects {

namespace {

bool has(const std::vector<std::string>& ids, std::string_view id) {
    return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

void choose_workspace(MainLock& main, const std::vector<std::string>& account_workspaces,
                      const std::optional<std::string>& saved) {
    auto m = main.lock();
    std::optional<std::string> choice;
    if (m->workspace && has(account_workspaces, *m->workspace)) {
        choice = m->workspace;
    } else if (saved && has(account_workspaces, *saved)) {
        choice = saved;
    } else if (!account_workspaces.empty()) {
        choice = account_workspaces.front();
    }
    // Going from none to w1 counts as a change, and so does losing the last workspace.
    if (choice != m->workspace) {
        m->projects.reset();
        m->live.reset();
    }
    m->workspace = std::move(choice);
    m->mount_pending = true;
}

std::expected<Switched, std::string> switch_workspace(
    MainLock& main, const std::optional<std::vector<std::string>>& account_workspaces,
    std::string_view id) {
    if (!account_workspaces || !has(*account_workspaces, id)) {
        return std::unexpected("Sign in to open that workspace.");
    }
    auto m = main.lock();
    // A default Switched says changed = false; the list, the summary and the drive state stay.
    if (m->workspace == id) return Switched{};
    m->workspace = std::string(id);
    m->projects.reset();
    m->projects_error.reset();
    m->live.reset();
    m->live_states.clear();
    m->live_errors.clear();
    m->asset_files.clear();
    m->folder_names.clear();
    Switched out{true, std::nullopt, {}};
    if (m->drive.started) {
        out.dropped = std::exchange(m->drive, DriveRuntime{});
        out.started_for = out.dropped.started;
    }
    return out;
}

DriveRuntime forget_account(MainLock& main) {
    auto m = main.lock();
    // Taken out before the next line overwrites the whole state, drive included.
    DriveRuntime drive = std::exchange(m->drive, DriveRuntime{});
    *m = MainState{};
    return drive;
}

std::expected<std::string, std::string> workspace(MainLock& main) {
    auto m = main.lock();
    if (!m->workspace) return std::unexpected("Sign in to ORVEL Tundro first.");
    return *m->workspace;
}

void refresh_projects(MainLock& main, const std::expected<SendApi, std::string>& api,
                      const RefreshHooks& hooks) {
    // A copy: the lock is gone after this statement, so other commands aren't held up while the
    // service is read.
    const auto workspace = main.lock()->workspace;
    if (!workspace || !api) return;

    std::optional<std::expected<library::LiveSummary, SendError>> summary;
    {
        std::jthread side([&] { summary = library::live_summary(*api, *workspace); });
        auto list = library::projects(*api, *workspace);
        // Before this join the other thread may still be writing summary.
        side.join();

        bool mount_due = false;
        {
            auto m = main.lock();
            // A newer workspace owns the state now.
            if (m->workspace != workspace) return;
            if (list) {
                m->projects = std::move(*list);
                m->projects_error.reset();
                m->offline = false;
            } else {
                base::log("projects: {}", list.error().message());
                m->offline = list.error().is<SendError::NoConnection>();
                m->projects_error =
                    m->offline ? "Couldn't load projects. Check the connection and try again."
                               : "Couldn't load projects. Try again in a minute.";
            }
            if (*summary) {
                // Worked out before the flag is cleared and the summary moved away. A summary with
                // no projects clears the flag too, whereas a failed one leaves it set for the next
                // refresh.
                mount_due = m->mount_pending && !(*summary)->projects.empty();
                m->mount_pending = false;
                m->live = std::move(**summary);
            } else {
                base::log("live summary: {}", summary->error().message());
            }
        }
        // The lock is released by now, so the hooks may take it. An unset setting compares unequal
        // to "0" and counts as on.
        if (mount_due && hooks.setting("drive_mount_at_login") != "0" && hooks.helper_installed()) {
            if (auto mounted = hooks.mount_all(); !mounted) {
                base::log("mount at login: {}", mounted.error());
            }
        }
    }
    hooks.wake();
}

std::string project_name(MainLock& main, std::string_view project_id) {
    auto m = main.lock();
    if (m->projects) {
        for (const auto& p : *m->projects) {
            if (p.id == project_id) return p.title;
        }
    }
    return "This project";
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> live_projects(
    MainLock& main, const std::optional<std::string>& project_id) {
    auto m = main.lock();
    std::vector<std::pair<std::string, std::string>> out;
    if (m->live) {
        for (const auto& p : m->live->projects) {
            if (!project_id || p.project_id == *project_id) out.emplace_back(p.project_id, p.title);
        }
    }
    // An empty result is an error only for a named project; without one it means there are no Live
    // projects or no summary yet.
    if (project_id && out.empty()) return std::unexpected("Turn Live on for this project first.");
    return out;
}

}  // namespace tundro::projects
