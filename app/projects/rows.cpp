/*
 * Merges a project's list row with the Live summary, recorded transitions, errors and drive
 * reports into a ProjectView, then writes that as JSON. project_view only reads the shared state
 * and copies what it takes, so the view outlives the lock and to_json can run without it. Missing
 * records leave the defaults: Off, unmounted, zero.
 */
#include "app/projects/rows.h"

namespace tundro::projects {

using ordered_json = nlohmann::ordered_json;

ProjectView project_view(const MainState& main, const library::ProjectRow& row) {
    ProjectView view{row.id, row.title, std::nullopt, row.updated_at, {}};
    const library::LiveProject* live = nullptr;
    if (main.live) {
        for (const auto& p : main.live->projects) {
            if (p.project_id == row.id) {
                live = &p;
                break;
            }
        }
    }
    if (live) view.bytes = live->bytes;

    const auto status = main.drive.statuses.find(row.id);
    // Points into the map, so it holds only while the caller keeps the lock; null means no report
    // is recorded for this project.
    const drive::ProjectStatus* s = status == main.drive.statuses.end() ? nullptr : &status->second;
    const auto error = main.live_errors.find(row.id);
    auto& l = view.live;
    // A recorded state wins over an error, and an error over the summary. With neither recorded, a
    // project in the summary with 3 pending changes is Syncing and with 0 is Live; one outside it
    // stays Off.
    if (const auto state = main.live_states.find(row.id); state != main.live_states.end()) {
        l.state = state->second;
    } else if (error != main.live_errors.end()) {
        l.state = LiveState::Error;
    } else if (live) {
        l.state = s && s->pending_changes > 0 ? LiveState::Syncing : LiveState::Live;
    }
    if (const auto mount = main.drive.mounts.find(row.id); mount != main.drive.mounts.end()) {
        l.mounted = true;
        l.mount_path = mount->second;
    }
    if (s) {
        l.pending_changes = s->pending_changes;
        l.cached_bytes = s->cached_bytes;
        l.pinned = s->pinned;
        l.drive_state = s->state;
    }
    // Set whichever state won above, so a row in TurningOn can still carry an error text.
    if (error != main.live_errors.end()) l.error = error->second;
    return view;
}

namespace {

template <typename T>
ordered_json value_or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

ordered_json to_json(const ProjectView& view) {
    const auto& l = view.live;
    return {{"id", view.id},
            {"name", view.name},
            {"cover", nullptr},
            {"asset_count", nullptr},
            {"bytes", value_or_null(view.bytes)},
            {"updated_at", view.updated_at},
            {"live",
             {{"state", to_string(l.state)},
              {"mounted", l.mounted},
              {"mount_path", value_or_null(l.mount_path)},
              {"progress", nullptr},
              {"pending_changes", l.pending_changes},
              {"pinned", l.pinned},
              {"cached_bytes", l.cached_bytes},
              {"drive_state", value_or_null(l.drive_state)},
              {"error", value_or_null(l.error)}}}};
}

}  // namespace tundro::projects
