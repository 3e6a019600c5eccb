/*
 * Writes the main-window keys of the View from the projects' MainState and the drive-wide
 * DriveWide. write_main_part fills the keys and asks drive_state for the state word. It folds the
 * mounts and statuses kept per project into one drive record, adding up the waiting changes and
 * merging the files others have open into one sorted list. Without a Live summary that record is
 * null. add_notice keeps the notice list that the record shows.
 */
#include "app/view/drive.h"

#include <algorithm>
#include <filesystem>

#include "app/projects/rows.h"
#include "engine/drive/records.h"
#include "engine/library/live.h"
#include "engine/transfer/progress.h"

namespace tundro::view {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kDriveDown =
    "The drive didn't mount. Restart ORVEL Tundro and try again.";

// An absent value becomes an explicit null, so its key is still in the record.
template <typename T>
ordered_json drive_or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json to_json(const DriveNotice& n) {
    ordered_json out = ordered_json::object();
    out["project_id"] = n.project_id;
    out["path"] = n.path;
    out["kind"] = n.kind;
    out["op"] = n.op;
    out["reason"] = n.reason;
    out["by"] = drive_or_null(n.by);
    out["new_path"] = drive_or_null(n.new_path);
    return out;
}

ordered_json to_json(const DriveCache& c) {
    ordered_json out = ordered_json::object();
    // A path may hold bytes that aren't UTF-8, and the JSON library throws on those when it writes
    // the text out.
    out["path"] = transfer::lossy_utf8(c.path);
    out["used_bytes"] = drive_or_null(c.used_bytes);
    out["limit_bytes"] = c.limit_bytes;
    out["over_cap"] = c.over_cap;
    return out;
}

// Empty when there is no account or no chosen workspace, and also when the chosen id isn't among
// the account's workspaces.
std::string workspace_name(const projects::MainState& main,
                           const std::optional<core::Account>& account) {
    if (!account || !main.workspace) return {};
    for (const auto& w : account->workspaces) {
        if (w.id == *main.workspace) return w.name;
    }
    return {};
}

}  // namespace

void add_notice(std::vector<DriveNotice>& notices, DriveNotice notice) {
    // Only the newest notice is compared: with B in front of A, another B is dropped but another A
    // goes in again.
    if (!notices.empty() && notices.front() == notice) return;
    notices.insert(notices.begin(), std::move(notice));
    // The newest sits in front, so cutting the tail drops the oldest: a 21st notice pushes out the
    // last one.
    if (notices.size() > kMaxDriveNotices) notices.resize(kMaxDriveNotices);
}

std::string_view drive_state(bool installed, const projects::MainState& main,
                             const DriveWide& wide) {
    const auto& d = main.drive;
    const auto any_status = [&](std::string_view word) {
        return std::ranges::any_of(d.statuses,
                                   [&](const auto& s) { return s.second.state == word; });
    };
    // True for an empty map too, which is why the "offline" rule below also asks for at least one
    // status.
    const auto all_statuses = [&](std::string_view word) {
        return std::ranges::all_of(d.statuses,
                                   [&](const auto& s) { return s.second.state == word; });
    };
    if (!installed) return "not_installed";
    if (wide.unsupported) return "unsupported";
    if (wide.needs_permission) return "needs_permission";
    if (wide.down || wide.error) return "error";
    // One signed-out project is enough to name the whole drive so, even while others are mounted.
    if (any_status("signed_out")) return "signed_out";
    if (main.offline && d.mounts.empty()) return "offline";
    // With mounts, every status must be offline: one of two offline still falls through to the
    // rules below.
    if (!d.mounts.empty() && !d.statuses.empty() && all_statuses("offline")) return "offline";
    // Comes before the mounts are looked at, so adding a second project to a mounted drive shows
    // "mounting" until it is done.
    if (!d.mounting.empty()) return "mounting";
    if (d.mounts.empty()) return "unmounted";
    return "mounted";
}

void write_main_part(ordered_json& view, const projects::MainState& main, const DriveWide& wide,
                     bool installed, const std::optional<core::Account>& account,
                     const std::function<std::optional<std::string>()>& mount_at_login) {
    view["workspace_id"] = drive_or_null(main.workspace);
    view["offline"] = main.offline;
    // Null means no list is held; an empty array means a list without projects.
    if (main.projects) {
        ordered_json rows = ordered_json::array();
        for (const auto& row : *main.projects)
            rows.push_back(projects::to_json(projects::project_view(main, row)));
        view["projects"] = std::move(rows);
    } else {
        view["projects"] = nullptr;
    }
    view["projects_error"] = drive_or_null(main.projects_error);
    view["live"] = main.live ? library::to_json(*main.live) : ordered_json(nullptr);
    if (!main.live) {
        view["drive"] = nullptr;
        return;
    }

    const auto& d = main.drive;
    ordered_json drive = ordered_json::object();
    drive["state"] = drive_state(installed, main, wide);
    drive["name"] = workspace_name(main, account);
    if (d.mounts.empty()) {
        drive["mount_path"] = nullptr;
    } else {
        // The folder above the first mount stands for the whole drive: a mount at /Live/Alpha
        // gives /Live. This relies on the mounts lying side by side in one folder.
        const auto parent = std::filesystem::path(d.mounts.begin()->second).parent_path();
        drive["mount_path"] = transfer::lossy_utf8(parent.string());
    }
    std::uint64_t waiting = 0;
    for (const auto& [id, status] : d.statuses)
        waiting += status.pending_changes;
    drive["changes_waiting"] = waiting;
    // A helper that is down takes precedence over any stored error text.
    if (wide.down) {
        drive["error"] = kDriveDown;
    } else {
        drive["error"] = drive_or_null(wide.error);
    }
    // On unless the stored value is exactly "0": a setting never stored compares unequal and so
    // counts as on.
    drive["mount_at_login"] = mount_at_login() != "0";
    drive["cache"] = to_json(wide.cache);
    drive["live_used_bytes"] = main.live->used_bytes;
    drive["live_limit_bytes"] = main.live->cap_bytes;
    ordered_json notices = ordered_json::array();
    for (const auto& n : wide.notices)
        notices.push_back(to_json(n));
    drive["notices"] = std::move(notices);

    std::vector<tundro::drive::OpenByOther> open;
    for (const auto& [id, status] : d.statuses)
        open.insert(open.end(), status.open_by_others.begin(), status.open_by_others.end());
    // Longest open first, then by path, so the order doesn't hang on which project's status came
    // first.
    std::ranges::stable_sort(open, [](const auto& a, const auto& b) {
        if (a.since != b.since) return a.since < b.since;
        return a.path < b.path;
    });
    ordered_json others = ordered_json::array();
    for (const auto& o : open)
        others.push_back(tundro::drive::to_json(o));
    drive["open_by_others"] = std::move(others);
    view["drive"] = std::move(drive);
}

}  // namespace tundro::view
