/*
 * Carries out the page's project and Live drive commands. Each body checks that what it needs is
 * there, reads its arguments by name from the Bound, and hands the work to the main-window side,
 * to its drive or to the desktop. Commands that change something then wake the core's view signal
 * and answer a newly built View, while copying a link or opening something answers a string or
 * null and wakes nothing. A failure comes back as a sentence in the Result's error half, before
 * any wake.
 */
#include "app/view/commands_projects.h"

#include "app/live/core_bindings.h"
#include "app/live/side.h"
#include "app/projects/main_window.h"
#include "app/projects/share.h"
#include "app/view/system.h"
#include "base/log.h"

namespace tundro::view::project_commands {

namespace {

using nlohmann::ordered_json;

// Change, wake, answer: a failure answers its sentence, wakes nothing and builds no View.
Result changed(const Handles& h, std::expected<void, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // The answer below reaches only the caller; the wake has the emitter send a View event as
    // well.
    h.core->wake_view();
    return build(*h.core, h.main);
}

// The drive, or the sentence of an app built without the main-window side.
std::expected<live::Drive*, std::string> drive_of(const Handles& h) {
    // A missing side and a side without a drive answer the same sentence, so callers need a single
    // check.
    if (!h.side || !h.side->drive()) return std::unexpected(std::string(core::kServiceTrouble));
    // Never null here, and not owned: use it within the command and don't store it.
    return h.side->drive().get();
}

}  // namespace

Result set_workspace(const Handles& h, const Bound& a) {
    if (!h.side) return std::unexpected(std::string(core::kServiceTrouble));
    // The side's call runs first, as the argument, so changed() sees its finished outcome and
    // builds the View after it.
    return changed(h, h.side->set_workspace(a.str("workspace_id")));
}

Result refresh_projects(const Handles& h, const Bound&) {
    if (!h.side) return std::unexpected(std::string(core::kServiceTrouble));
    h.side->refresh_projects();
    // The empty braces make a successful outcome: once the side is there, this command has no
    // failure of its own to report.
    return changed(h, {});
}

// Plans the drop, makes its folders and starts one upload; the page hears of it in the View.
Result upload_paths(const Handles& h, const Bound& a) {
    if (!h.side) return std::unexpected(std::string(core::kServiceTrouble));
    auto started =
        projects::upload_paths(h.side->main(), live::drop_host(h.core), a.str("project_id"),
                               a.opt_str("folder_id"), a.strings("paths"));
    if (!started) return std::unexpected(std::move(started.error()));
    h.core->wake_view();
    return build(*h.core, h.main);
}

// The folder given, else the default folder, else the picker; null when none was chosen.
Result download_assets(const Handles& h, const Bound& a) {
    if (!h.side) return std::unexpected(std::string(core::kServiceTrouble));
    const auto asset_ids = a.strings("asset_ids");
    const auto folder_ids = a.strings("folder_ids");
    // Checked before the folder is settled, so an empty selection never opens the picker. Either
    // list alone is enough.
    if (asset_ids.empty() && folder_ids.empty()) {
        return std::unexpected(std::string("Pick files or folders first."));
    }
    auto folder = a.opt_str("folder");
    // Each step runs only if the one before gave nothing: with a folder in the arguments, neither
    // the setting nor the picker is consulted.
    if (!folder) folder = h.core->st()->default_folder;
    if (!folder) {
        // The picker's choice serves this download only; it isn't stored as the default folder
        // here.
        if (const auto chosen = h.desktop->choose_folder("Save to")) folder = local_path(*chosen);
    }
    // Closing the picker without a choice is not a failure: nothing has started yet, so there is
    // nothing to wake for.
    if (!folder) return ordered_json(nullptr);
    auto started = projects::download_selection(h.side->main(), live::selection_host(h.core),
                                                a.str("project_id"), asset_ids, folder_ids,
                                                a.opt_str("title"), *folder);
    if (!started) return std::unexpected(std::move(started.error()));
    h.core->wake_view();
    return build(*h.core, h.main);
}

// Answers the link itself as a JSON string rather than a View, so the caller must not read the
// answer as one.
Result copy_review_link(const Handles& h, const Bound& a) {
    if (!h.side) return std::unexpected(std::string(core::kServiceTrouble));
    auto url = projects::copy_review_link(h.side->main(), h.core->send_api(), a.str("project_id"),
                                          a.strings("ids"), projects::main_window::app_origin());
    if (!url) return std::unexpected(std::move(url.error()));
    return ordered_json(std::move(*url));
}

// Answers null without waking: nothing the View shows changed.
Result open_in_orvel(const Handles& h, const Bound& a) {
    // The path is worked out before the desktop is asked, so a refused project or asset opens
    // nothing.
    const auto path = projects::main_window::orvel_path(a.opt_str("project_id"), a.str("asset_id"));
    if (!path) return std::unexpected(path.error());
    if (auto opened = h.desktop->open_assets_at(*path); !opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return ordered_json(nullptr);
}

// The drive commands share this pattern: drive_of gives an expected that holds a pointer, hence
// the (*drive)-> after the error check. Dereferencing it before that check would be undefined.
Result set_live(const Handles& h, const Bound& a) {
    const auto drive = drive_of(h);
    if (!drive) return std::unexpected(drive.error());
    return changed(h, (*drive)->set_live(a.str("project_id"), a.flag("on")));
}

Result retry_live(const Handles& h, const Bound& a) {
    const auto drive = drive_of(h);
    if (!drive) return std::unexpected(drive.error());
    return changed(h, (*drive)->retry_live(a.str("project_id")));
}

Result mount_drive(const Handles& h, const Bound& a) {
    const auto drive = drive_of(h);
    if (!drive) return std::unexpected(drive.error());
    return changed(h, (*drive)->mount_drive(a.opt_str("project_id")));
}

Result unmount_drive(const Handles& h, const Bound& a) {
    const auto drive = drive_of(h);
    if (!drive) return std::unexpected(drive.error());
    // Leaving out "force" means false, so an unmount is forced only when the page says so
    // outright.
    return changed(
        h, (*drive)->unmount_drive(a.opt_str("project_id"), a.opt_flag("force").value_or(false)));
}

// One "on" flag covers the whole list of ids; turning some on and others off takes two calls.
Result keep_offline(const Handles& h, const Bound& a) {
    const auto drive = drive_of(h);
    if (!drive) return std::unexpected(drive.error());
    return changed(h, (*drive)->keep_offline(a.str("project_id"), a.strings("ids"), a.flag("on")));
}

Result reveal_live(const Handles& h, const Bound& a) {
    const auto drive = drive_of(h);
    if (!drive) return std::unexpected(drive.error());
    const auto path = a.opt_str("path");
    // live_path's own sentence goes to the page unchanged, unlike a failure to open the folder
    // below.
    const auto local = (*drive)->live_path(a.opt_str("project_id"), path);
    if (!local) return std::unexpected(local.error());
    // A path shows selected in its folder; a project's or the drive's folder opens as it is.
    if (auto shown = h.reveal(*local, path.has_value()); !shown) {
        // The detail goes to the log alone; the page gets a fixed sentence.
        base::log("reveal live: {}", shown.error());
        return std::unexpected(std::string("Files didn't open."));
    }
    return ordered_json(nullptr);
}

// Both arguments are optional and an absent one is passed on as none: {"limit_bytes": 1000} hands
// over 1000 and no path.
Result set_cache(const Handles& h, const Bound& a) {
    const auto drive = drive_of(h);
    if (!drive) return std::unexpected(drive.error());
    return changed(h, (*drive)->set_cache(a.opt_u64("limit_bytes"), a.opt_str("path")));
}

Result clear_cache(const Handles& h, const Bound&) {
    const auto drive = drive_of(h);
    if (!drive) return std::unexpected(drive.error());
    return changed(h, (*drive)->clear_cache());
}

}  // namespace tundro::view::project_commands
