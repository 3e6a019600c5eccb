// The helper's events applied one at a time: mounts, statuses and the cache into the
// main-window state, requests handed to tasks that answer them, saves to the upload hook,
// notices for the user, and the helper's exit to the restart rule.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/live/drive.h"
#include "app/live/notice_texts.h"
#include "app/projects/main_window.h"

namespace tundro::live {

namespace {

// Applies one helper event at a time by picking the handler for its kind, then wakes the view
// once. Mounts, statuses, cache figures and errors go straight into the main-window state under
// short locks. Requests for trees, addresses and locks are handed to spawned tasks, so a slow
// service call doesn't hold up the next event. Unmounts and project errors also release the
// callers blocked in unmount_and_wait, which is how turning Live off learns whether the folder is
// gone.
constexpr std::size_t kNotices = 20;

// Joins the lambdas into one callable with an overload per event kind. An event kind that no
// lambda accepts fails to compile at std::visit.
template <class... F>
struct Visit : F... {
    using F::operator()...;
};

}  // namespace

// Puts the newest notice first and drops one equal to the current front. Only the front is
// compared, so A, A, B, A is kept as A, B, A. With 20 notices held, one more pushes out the
// oldest. It takes the main-window lock itself, so call it without holding that lock.
void Drive::notice(projects::DriveNotice notice) {
    auto m = main_.lock();
    auto& notices = m->drive.notices;
    if (!notices.empty() && notices.front() == notice) return;
    notices.insert(notices.begin(), std::move(notice));
    if (notices.size() > kNotices) notices.resize(kNotices);
}

void Drive::on_drive_event(drive::DriveEvent event) {
    using E = drive::DriveEvent;
    namespace mw = projects::main_window;
    std::visit(
        Visit{
            [](const E::Started&) {},
            [&](const E::Mounting& e) { main_.lock()->drive.mounting.insert(e.project_id); },
            [&](const E::Mounted& e) {
                if (e.port) {
                    auto known = ports();
                    const auto it = known.find(e.project_id);
                    // Settings are written only for a new or changed port, and before the
                    // main-window lock is taken. The whole map goes under one key: with a at 5001
                    // known, b mounting on 5002 stores both, and b coming back on 5002 stores
                    // nothing.
                    if (it == known.end() || it->second != *e.port) {
                        known[e.project_id] = *e.port;
                        if (host_.set_setting) {
                            host_.set_setting("drive_ports", nlohmann::json(known).dump());
                        }
                    }
                }
                // All three changes happen under one lock, so a reader can't find the project
                // neither mounting nor mounted in between.
                auto m = main_.lock();
                m->drive.mounting.erase(e.project_id);
                m->live_errors.erase(e.project_id);
                m->drive.mounts[e.project_id] = e.path;
            },
            [&](const E::Unmounted& e) {
                {
                    auto m = main_.lock();
                    m->drive.mounting.erase(e.project_id);
                    m->drive.mounts.erase(e.project_id);
                    // The system took it away and the helper mounts it again: keep what it
                    // showed.
                    if (e.reason != "kernel") m->drive.statuses.erase(e.project_id);
                }
                // No request filter and no refusal: every caller waiting on this project is told
                // it succeeded. A "kernel" unmount ends no wait, since the helper mounts the
                // folder again.
                if (e.reason != "kernel") unmount_ended(e.project_id, std::nullopt, std::nullopt);
            },
            [&](const E::Status& e) {
                // The latest status replaces the earlier one; set_live reads its pending_changes
                // and refuses to turn Live off while that isn't zero.
                main_.lock()->drive.statuses[e.status.project_id] = e.status;
            },
            [&](const E::Cache& e) {
                auto m = main_.lock();
                auto& cache = m->drive.cache;
                cache.path = e.dir;
                cache.used_bytes = e.used_bytes;
                cache.over_cap = e.over_cap;
                // A limit of 0 leaves the last known limit in place instead of showing an empty
                // cache allowance.
                if (e.limit_bytes != 0) cache.limit_bytes = e.limit_bytes;
            },
            [&](const E::NeedTree& e) {
                // The task can outlive this event, so it copies e and takes the drive from its
                // argument rather than capturing this.
                spawn([e](const std::shared_ptr<Drive>& self) {
                    self->send_tree(e.req, e.project_id);
                });
            },
            [&](const E::NeedUrl& e) {
                spawn([e](const std::shared_ptr<Drive>& self) {
                    self->send_url(e.req, e.project_id, e.file_id, e.refresh);
                });
            },
            [&](const E::Saved& e) {
                // Copies the hook's pointer out so that the slot's lock is released before
                // on_saved runs.
                const auto hook = slot_.lock()->hook;
                if (!hook) return;
                const auto outcome = hook->on_saved(e.file);
                log(fmt::format("drive: a saved file: {}", drive::to_string(outcome)));
            },
            [&](const E::Refused& e) {
                std::string reason = e.reason;
                if (e.reason == "locked" && e.by) {
                    reason = locked_notice(*e.by, mw::leaf(e.path));
                }
                notice(
                    {e.project_id, e.path, "refused", e.op, std::move(reason), e.by, std::nullopt});
            },
            [&](const E::Conflict& e) {
                std::string message = fmt::format("Saved as \"{}\". {} was editing {}.",
                                                  mw::leaf(e.new_path), e.by, mw::leaf(e.path));
                // The lock ends with this statement, which notice needs because it locks again.
                // The conflict list isn't trimmed here, unlike the notices.
                main_.lock()->drive.conflicts[e.project_id].push_back({e.path, e.new_path, e.by});
                notice({e.project_id, e.path, "conflict", "upload", std::move(message), e.by,
                        e.new_path});
            },
            [&](const E::NeedLock& e) {
                spawn([e](const std::shared_ptr<Drive>& self) {
                    self->answer_lock(e.req, e.project_id, e.file_id);
                });
            },
            [&](const E::NeedLocks& e) {
                spawn([e](const std::shared_ptr<Drive>& self) {
                    self->answer_locks(e.req, e.project_id);
                });
            },
            [&](const E::ReleaseLocks& e) {
                spawn([e](const std::shared_ptr<Drive>& self) {
                    self->release_locks(e.project_id, e.file_ids);
                });
            },
            [&](const E::RemovedLocally& e) {
                notice({e.project_id, e.path, "removed_locally", "remove", "", std::nullopt,
                        std::nullopt});
            },
            [&](const E::NeedsPermission&) { main_.lock()->drive.needs_permission = true; },
            [&](const E::Error& e) {
                log(fmt::format("drive: {}", e.code));
                // An error without a project concerns the whole drive. "unsupported" sets only its
                // flag and leaves the error text alone; the return leaves just this handler.
                if (!e.project_id) {
                    auto m = main_.lock();
                    if (e.code == "unsupported") {
                        m->drive.unsupported = true;
                    } else {
                        m->drive.error = e.message;
                    }
                    return;
                }
                {
                    // A project with an error no longer counts as mounting. Its message stays
                    // until it mounts, or until set_live or retry_live clears it.
                    auto m = main_.lock();
                    m->drive.mounting.erase(*e.project_id);
                    m->live_errors[*e.project_id] = e.message;
                }
                // A busy folder refuses every unmount waiting on it, also one that found another
                // already under way.
                if (e.code == "busy") {
                    unmount_ended(*e.project_id, std::nullopt, e.message);
                } else if (e.req) {
                    // Only the wait with this request number is refused: an error for request 7
                    // leaves one for request 8 on the same project waiting.
                    unmount_ended(*e.project_id, e.req, e.message);
                }
            },
            [&](const E::Exited& e) { on_exited(e); },
        },
        event.value);
    // Reached also after handlers that return early, and with their locks already released.
    wake();
}

}  // namespace tundro::live
