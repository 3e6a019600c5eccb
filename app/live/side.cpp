// The main-window side on the running core: attaching the drive, choosing and switching
// workspaces, reloading projects, thumbnails, and what the core's account changes and sign-out
// ask of the drive.
#include "app/live/side.h"

#include "app/live/core_host.h"
#include "app/projects/thumbs.h"
#include "app/projects/workspaces.h"

namespace tundro::live {

namespace {

// Connects the core's account and the main window to the drive. Attach builds the drive over the
// shared main state and has to run before use_drive, which does nothing without a drive. Account
// changes and workspace switches update that state first, then reload projects or stop the helper,
// mostly on the core's tasks so that the calling thread does not wait. The core is held weakly and
// locked for each call; once it is gone, most calls return early or answer with nothing.
std::expected<SendApi, std::string> api_of(const std::shared_ptr<core::Core>& core) {
    if (!core) return std::unexpected(std::string(core::kServiceTrouble));
    return core->send_api();
}

}  // namespace

std::shared_ptr<Side> Side::create() {
    return std::make_shared<Side>(Private{});
}

void Side::attach(const std::shared_ptr<core::Core>& core) {
    core_ = core;
    // The callback holds this object weakly because this object owns the drive: a strong pointer
    // would form a cycle and neither would be freed. weak_from_this works only because create
    // makes the object in a shared_ptr.
    drive_ = Drive::create(main_, core_host(core, [weak = weak_from_this()] {
                               if (const auto self = weak.lock()) self->refresh_projects();
                           }));
}

void Side::use_drive(HelperRef helper, std::shared_ptr<drive::DriveUploader> uploader) {
    if (drive_) drive_->use_drive(std::move(helper), std::move(uploader));
}

void Side::shutdown() {
    if (!drive_) return;
    // Clearing started first tells Drive::on_exited that the coming exit is wanted, so it does not
    // restart the helper. The main lock is released at the end of this statement, before the
    // helper is told to stop.
    const bool started = std::exchange(main_.lock()->drive.started, std::nullopt).has_value();
    if (started) drive_->drive_helper()->shutdown();
}

std::optional<std::string> Side::setting(std::string_view key) const {
    std::optional<std::string> out;
    if (const auto core = core_.lock()) {
        // The value is moved out through a local, as the store is used only inside the callback.
        core->with_store([&](core::AppStore& store) {
            if (auto value = store.setting(key)) out = std::move(*value);
        });
    }
    return out;
}

void Side::stop_helper() {
    if (drive_) drive_->drive_helper()->shutdown();
}

std::expected<void, std::string> Side::set_workspace(std::string_view id) {
    const auto core = core_.lock();
    if (!core) return std::unexpected(std::string("Sign in to open that workspace."));
    // None means no account is known, which differs from an account with an empty workspace list.
    // The ids are copied so that the core's state lock is released before the switch.
    std::optional<std::vector<std::string>> ids;
    {
        const auto st = core->st();
        if (st->account) {
            ids.emplace();
            for (const auto& w : st->account->workspaces)
                ids->push_back(w.id);
        }
    }
    auto switched = projects::switch_workspace(main_, ids, id);
    if (!switched) return std::unexpected(std::move(switched.error()));
    // The choice is stored even when the workspace did not change, and account_ready reads it back
    // later. A failed write is ignored and the switch stands.
    core->with_store([&](core::AppStore& store) { (void)store.put_setting("workspace_id", id); });
    if (switched->changed) {
        // The helper's stop waits for it to end: on a task, as the page's commands run on the
        // main thread. The old drive state goes only once the helper is down, then the reload.
        core->tasks()->spawn(
            [self = shared_from_this(), started = switched->started_for, core](std::stop_token) {
                // Only a helper that was running needs the stop and the state reset. Resetting
                // before it is down would let its last events write into the new workspace's
                // state.
                if (started) {
                    self->stop_helper();
                    self->main_.lock()->drive = projects::DriveRuntime{};
                }
                self->refresh_projects();
                core->wake_view();
            });
    }
    core->wake_view();
    return {};
}

void Side::refresh_projects() {
    const auto core = core_.lock();
    if (!core) return;
    projects::RefreshHooks hooks;
    // The hooks capture this object and may be used only during the call below, which runs to its
    // end on this thread.
    hooks.setting = [this](std::string_view key) { return setting(key); };
    hooks.helper_installed = [this] { return drive_ && drive_->drive_helper()->installed(); };
    hooks.mount_all = [this]() -> std::expected<void, std::string> {
        // Having no drive counts as success, so projects still load without one.
        if (!drive_) return {};
        return drive_->mount_drive(std::nullopt);
    };
    hooks.wake = [core] { core->wake_view(); };
    projects::refresh_projects(main_, core->send_api(), hooks);
}

void Side::reload() {
    const auto core = core_.lock();
    if (!core) return;
    core->tasks()->spawn(
        [self = shared_from_this()](std::stop_token) { self->refresh_projects(); });
}

std::optional<std::string> Side::thumb_bytes(std::string_view key) {
    const auto core = core_.lock();
    if (!core) return std::nullopt;
    // The client is passed as a function and so is asked for only if the bytes need fetching.
    return projects::thumb_bytes(
        main_, core->data_dir(), [&core] { return api_of(core); }, key);
}

bool Side::idle_for_restart() {
    if (!drive_) return true;
    return drive_->idle_for_restart();
}

void Side::account_ready() {
    const auto core = core_.lock();
    if (!core) return;
    std::vector<std::string> ids;
    {
        const auto st = core->st();
        if (st->account) {
            for (const auto& w : st->account->workspaces)
                ids.push_back(w.id);
        }
    }
    // The stored workspace is offered along with the account's ids, which are empty when there is
    // no account. The choice comes before the reload, which loads projects for the chosen
    // workspace.
    projects::choose_workspace(main_, ids, setting("workspace_id"));
    reload();
    core->wake_view();
}

void Side::account_gone() {
    const auto dropped = projects::forget_account(main_);
    if (!dropped.started) return;
    // The caller may hold the session lock: the helper's stop waits elsewhere.
    if (const auto core = core_.lock()) {
        core->tasks()->spawn([self = shared_from_this()](std::stop_token) { self->stop_helper(); });
    } else {
        // With the core gone there are no tasks to run on, so the stop happens on this thread.
        stop_helper();
    }
}

core::LockRelease::Locks Side::take_locks() {
    Locks out;
    auto m = main_.lock();
    // The exchange empties the shared map under the lock, so each held lock is handed out once and
    // a second call returns nothing.
    for (auto& [project, ids] : std::exchange(m->drive.held_locks, {}))
        out.emplace_back(project, std::vector<std::string>(ids.begin(), ids.end()));
    return out;
}

void Side::release_all(const SendApi& api, const Locks& locks, std::stop_token stop) {
    if (!drive_) return;
    const std::string device = drive_->device_id();
    for (const auto& [project, ids] : locks) {
        // Checked between projects, so a stop leaves the remaining ones unreleased.
        if (stop.stop_requested()) return;
        if (ids.empty()) continue;
        // A failed batch skips the rest of its project only.
        (void)release_locks(api, project, ids, device, stop);
    }
}

}  // namespace tundro::live
