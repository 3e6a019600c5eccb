// Watch folders in the core: adding, removing, pausing, resuming and confirming them, starting
// a folder's task, and the hooks through which the task lists its batches among the transfers.
#include <algorithm>

#include "app/core/core.h"
#include "base/log.h"
#include "engine/watch/inner.h"
#include "engine/watch/send_jobs.h"

namespace tundro::core {
namespace {

constexpr std::string_view kNotWatched = "That watch folder is no longer on the list.";

// One folder's hooks. Only a weak handle on the core: a folder's task never keeps it alive.
class WatchShell final : public watch::WatchHooks {
  public:
    // The id is kept by value because the hooks outlive the call that spawns the folder's task.
    WatchShell(std::string id, std::weak_ptr<Core> core)
        : id_(std::move(id)), core_(std::move(core)) {}

    void changed() override {
        if (const auto core = core_.lock()) core->wake_view();
    }

    // Lists the batch's send as a transfer, or updates the entry that already has the job's id, so
    // a batch reported again after a pause does not appear twice.
    void batch(const std::shared_ptr<watch::BatchJob>& batch, bool running) override {
        const auto core = core_.lock();
        if (!core) return;
        // A batch that carries no send job has nothing to show among the transfers.
        const auto* job = watch::SendJobs::job_of(*batch);
        if (job == nullptr) return;
        bool listed = false;
        {
            // The state handle is confined to this block, so it is released before the core is
            // called again below.
            auto s = core->st();
            if (auto* e = s->transfer(job->id())) {
                e->running = running;
                // Ties an entry that was already listed to this folder, which is how
                // remove_watch_folder later finds it.
                e->watch_id = id_;
                listed = true;
            } else {
                s->transfers.push_back(TransferEntry{Job(*job), {}, id_, std::nullopt, running});
            }
        }
        // Logged on the first listing only, not on each change of the running flag.
        if (!listed) base::log("watch folder {}: send {}", id_, job->id());
        if (running) core->watch(Job(*job));
        core->wake_view();
    }

    // Marks the transfer as stopped and passes on the outcome. Done may lead to the
    // launch-at-login question and failed reports the finished row, while paused, cancelled and
    // needs_sign_in only refresh the view.
    void batch_ended(const std::shared_ptr<watch::BatchJob>& batch,
                     watch::SendOutcome outcome) override {
        const auto core = core_.lock();
        if (!core) return;
        const std::string id = batch->id();
        TransferView row;
        {
            auto s = core->st();
            auto* e = s->transfer(id);
            // The entry may have left the list while the batch ran, and then there is no row to
            // report.
            if (e == nullptr) return;
            e->running = false;
            // The snapshot is taken while the state is held, so finished() can work on a copy
            // after the release.
            row = e->job.snapshot();
        }
        base::log("watch send {}: {}", id, name(outcome));
        if (outcome == watch::SendOutcome::done) {
            core->ask_launch_at_login_once();
        } else if (outcome == watch::SendOutcome::failed) {
            core->finished(row);
        }
        core->wake_view();
    }

  private:
    static std::string_view name(watch::SendOutcome outcome) {
        switch (outcome) {
            case watch::SendOutcome::done:
                return "Done";
            case watch::SendOutcome::failed:
                return "Failed";
            case watch::SendOutcome::paused:
                return "Paused";
            case watch::SendOutcome::cancelled:
                return "Cancelled";
            case watch::SendOutcome::needs_sign_in:
                return "NeedsSignIn";
        }
        // Reached only by a value outside the enumerators. With no default case above, the
        // compiler can warn when an outcome is added.
        return "Failed";
    }

    std::string id_;
    std::weak_ptr<Core> core_;
};

// Whether one path lies inside the other, whole components compared (equal counts).
bool overlaps(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Normalizing drops "." parts and doubled separators, so "/a/./b" and "/a//b" compare as the
    // same folder.
    const auto na = a.lexically_normal();
    const auto nb = b.lexically_normal();
    auto ia = na.begin();
    auto ib = nb.begin();
    for (; ia != na.end() && ib != nb.end(); ++ia, ++ib) {
        // A trailing separator leaves an empty last component; it names the same folder.
        if (ia->empty() || ib->empty()) return true;
        // The first differing component settles it: "/a/b" and "/a/bc" are separate, though one
        // string begins with the other.
        if (*ia != *ib) return false;
    }
    // One path ran out with every component matching, as with "/a/b" and "/a/b/c", so it holds the
    // other or equals it.
    return true;
}

}  // namespace

// Starts the folder's task in the core's task group. The lambda owns copies of the folder and the
// hooks, so both last until run() returns.
void Core::spawn_watch(const watch::Watch& folder) {
    auto hooks = std::make_shared<WatchShell>(folder.id(), weak_from_this());
    tasks_->spawn([folder, hooks](std::stop_token group) {
        // The core going away ends the folder's task as a stop does.
        const std::stop_callback end(group, [inner = folder.inner()] {
            // The stop is requested before the wake, so a task roused from its wait finds the stop
            // already set. If the group has stopped before this point, the callback runs at once,
            // ahead of run().
            inner->token.request_stop();
            inner->wake.notify();
        });
        folder.run(*hooks);
    });
}

// Checks the account, the folder and the link in turn, and only then creates the watch. Each
// refusal returns the text for the user, and nothing is listed or started unless Watch::add
// succeeds.
std::expected<void, std::string> Core::add_watch_folder(const std::string& path,
                                                        const std::string& review_link_id) {
    if (!st()->account)
        return std::unexpected(std::string("Sign in to ORVEL Tundro to keep going."));
    const std::filesystem::path folder(path);
    std::error_code ec;
    // Compares whole components, so "/a/../b" is refused while a folder named "a..b" passes.
    const bool parent = std::ranges::any_of(folder, [](const auto& p) { return p == ".."; });
    // The error_code overload does not throw, so a folder that is missing or cannot be read counts
    // as not a directory.
    if (!folder.is_absolute() || parent || !std::filesystem::is_directory(folder, ec)) {
        return std::unexpected(std::string("ORVEL Tundro can't watch that folder. Pick another."));
    }
    for (const auto& w : watches()) {
        // The test works both ways: with "/a/b" watched, both "/a" and "/a/b/c" are refused.
        if (overlaps(w.path(), folder)) {
            return std::unexpected(
                std::string("That folder, or one inside it, is already watched."));
        }
    }
    watch::WatchRequest request;
    bool transfer_on = true;
    {
        const auto s = st();
        bool found = false;
        for (const auto& [workspace, targets] : s->targets) {
            if (auto hit = targets.link(review_link_id)) {
                // Copies the ids and names while the state is held, because the hit points into
                // the targets.
                request =
                    watch::WatchRequest{folder,           workspace,       hit->first->id,
                                        hit->first->name, hit->second->id, hit->second->title};
                transfer_on = hit->second->transfer_on;
                found = true;
                break;
            }
        }
        if (!found) return std::unexpected(std::string("Pick the link again."));
    }
    if (!transfer_on) return std::unexpected(SendError(SendError::TransferOff{}).message());
    auto api = send_api();
    if (!api) return std::unexpected(api.error());

    auto added = watch::Watch::add(watch_env(*api), request, watch_tuning());
    if (!added) return std::unexpected(added.error().message());
    // Listed before its task starts, so a lookup by id already finds the folder when the first
    // hook fires.
    watch_list_.lock()->push_back(*added);
    base::log("watch folder {} added", added->id());
    spawn_watch(*added);
    wake_view();
    return {};
}

// Takes the folder off the list, stops it, and turns its transfers into ordinary ones. A send that
// stop() hands back goes on by itself if the folder was active, and is paused if the folder was
// paused or at its cap.
std::expected<void, std::string> Core::remove_watch_folder(const std::string& id) {
    auto folder = watch_folder(id);
    if (!folder) return std::unexpected(folder.error());
    // Read before stop(), so it describes the folder as the user left it.
    const bool watching =
        folder->state() != watch::WatchState::paused && folder->state() != watch::WatchState::cap;
    std::erase_if(*watch_list_.lock(), [&](const auto& w) { return w.id() == id; });

    const auto batch = folder->stop();
    const send::SendJob* handed_back = batch ? watch::SendJobs::job_of(*batch) : nullptr;
    // Detached before the ledger drops the watch and before the send can be started again on its
    // own.
    if (batch) batch->detach_watch();
    (void)folder->inner()->ledger.lock()->remove_watch(id);
    {
        auto s = st();
        for (auto& e : s->transfers) {
            if (e.watch_id == id) {
                e.watch_id.reset();
                // Cleared before spawn_run below, so this reset cannot overwrite the flag of the
                // new run.
                e.running = false;
            }
        }
    }
    if (handed_back != nullptr) {
        if (watching) {
            spawn_run(handed_back->id());
        } else {
            (void)pause(handed_back->id());
        }
    }
    base::log("watch folder {} removed", id);
    wake_view();
    return {};
}

std::expected<void, std::string> Core::pause_watch_folder(const std::string& id) {
    auto folder = watch_folder(id);
    if (!folder) return std::unexpected(std::string(kNotWatched));
    folder->pause();
    wake_view();
    return {};
}

std::expected<void, std::string> Core::resume_watch_folder(const std::string& id) {
    auto folder = watch_folder(id);
    if (!folder) return std::unexpected(std::string(kNotWatched));
    folder->resume();
    wake_view();
    return {};
}

std::expected<void, std::string> Core::confirm_watch_folder(const std::string& id) {
    auto folder = watch_folder(id);
    if (!folder) return std::unexpected(std::string(kNotWatched));
    folder->confirm();
    wake_view();
    return {};
}

}  // namespace tundro::core
