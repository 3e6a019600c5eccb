// The job list: starting a listed job in a task of its own, the bookkeeping when its run ends,
// following its progress, and the notification of a finished transfer.
#include <variant>

#include "app/core/core.h"
#include "base/log.h"

namespace tundro::core {

// Returns a copy of the listed Job, so the caller can use it after the state is released.
std::expected<Job, std::string> Core::transfer(std::string_view id) {
    const auto s = st();
    if (const auto* e = s->transfer(id)) return e->job;
    return std::unexpected(std::string(kNotListed));
}

// Marks the job as running, then follows it and runs it in a task of its own. An unlisted or
// already running job is left alone, so calling this twice starts one run.
void Core::spawn_run(const std::string& id) {
    if (auto folder = owning_watch(id)) {
        // A watch folder's send is only ever run by its folder's task.
        folder->resume();
        wake_view();
        return;
    }
    std::optional<Job> job;
    {
        auto s = st();
        s->paused.erase(id);
        auto* e = s->transfer(id);
        if (e == nullptr || e->running) return;
        // Set under the same hold of the state as the check above; two callers cannot both find
        // the job idle.
        e->running = true;
        job = e->job;
    }
    with_store([&](AppStore& store) { (void)store.remove_paused(id); });
    // Comes after the running flag is set, because watch returns at once for a job that is not
    // running, and before the run starts, so its first records have a subscriber.
    watch(*job);
    tasks_->spawn([core = shared_from_this(), job = std::move(*job), id](std::stop_token) {
        const Outcome outcome = job.run();
        core->after_run(id, outcome);
    });
    wake_view();
}

// Clears the running flag and takes the final row and link details in one hold of the state, then
// acts on the outcome without it.
void Core::after_run(const std::string& id, const Outcome& outcome) {
    TransferView row;
    std::string link_id;
    // Stays true when the link is no longer listed, so a needs_link end does not try to settle it.
    bool forgotten = true;
    std::optional<AssetsLink> assets;
    {
        auto s = st();
        auto* e = s->transfer(id);
        if (e == nullptr) return;  // cancelled meanwhile
        e->running = false;
        row = e->job.snapshot();
        link_id = e->link_id;
        if (const auto* l = s->link(link_id)) {
            forgotten = l->forgotten;
            assets = l->assets;
        }
    }

    if (const auto* sent = std::get_if<send::SendOutcome>(&outcome)) {
        base::log("send {}: {}", id, outcome_name(outcome));
        // Only these two ends of a send are announced; the others just refresh the view.
        if (*sent == send::SendOutcome::Done || *sent == send::SendOutcome::Failed) {
            finished(row);
            if (auto job = transfer(id); job && job->send() && job->send()->is_library()) {
                shell_->library_done(id);
            }
        }
        wake_view();
        return;
    }

    const auto& end = std::get<download::Outcome>(outcome);
    base::log("transfer {}: {}", id, outcome_name(outcome));
    using K = download::Outcome::Kind;
    switch (end.kind) {
        case K::done:
        case K::failed:
            finished(row);
            break;
        case K::paused:
        case K::cancelled:
            break;
        case K::needs_link:
            if (!link_id.empty() && !forgotten) {
                // Settling runs in a task of its own, so after_run does not wait for it; a failure
                // is only logged.
                tasks_->spawn([core = shared_from_this(), link_id](std::stop_token) {
                    if (auto settled = core->settle(link_id); !settled) {
                        base::log("link {}: {}", link_id, link_error_text(settled.error()));
                    }
                });
            }
            break;
        case K::browser_only: {
            // The run's own reason wins. Without one, an offer of copies with no watermark gives
            // CopiesOnly, and everything else, including a link with no stored assets, stays
            // Watermarked.
            BrowserOnlyReason reason = BrowserOnlyReason::Watermarked;
            if (end.reason) {
                reason = *end.reason;
            } else if (assets && assets->download_files == "copies" && !assets->watermark) {
                reason = BrowserOnlyReason::CopiesOnly;
            }
            set_state(link_id, LinkState::browser_only);
            bool listed = false;
            {
                auto s = st();
                if (auto* l = s->link(link_id)) {
                    l->view.browser_only_reason = reason;
                    listed = true;
                }
            }
            // A link that left the list in the meantime is not written to the store.
            if (listed) {
                store_link(link_id, std::nullopt);
                wake_view();
            }
            finished(row);
            break;
        }
    }
    wake_view();
}

// Starts at most one follower for a running job; the followed flag is set before the task exists,
// so a second call returns early.
void Core::watch(const Job& job) {
    {
        auto s = st();
        auto* e = s->transfer(job.id());
        if (e == nullptr || !e->running || e->followed) return;
        e->followed = true;
    }
    // The task holds Core weakly, so following a job does not keep Core alive. The subscription is
    // made here, on the calling thread, not when the task first runs.
    tasks_->spawn([weak = weak_from_this(), follower = Job::Follower(job),
                   id = job.id()](std::stop_token stop) mutable {
        using namespace std::chrono_literals;
        while (!stop.stop_requested()) {
            // The one-second limit lets the loop notice a removed or ended job even when no record
            // arrives.
            const bool changed = follower.next(stop, 1s);
            const auto core = weak.lock();
            if (!core) return;
            if (changed) core->wake_view();
            // A job between runs changes only through a control that wakes the View itself,
            // or through its next run, which follows it anew: its follower ends.
            auto s = core->st();
            auto* e = s->transfer(id);
            if (e == nullptr) return;  // cancelled: nothing of it is shown any more
            if (!e->running) {
                // Cleared in the same hold of the state that saw the run end, so the next run's
                // watch can start a new follower.
                e->followed = false;
                return;
            }
        }
    });
}

// The notification is optional twice over: the callback may be unset or may return no text. The
// launch-at-login question is asked either way.
void Core::finished(const TransferView& row) {
    if (notification_) {
        if (auto text = notification_(row)) shell_->notify(text->first, text->second);
    }
    ask_launch_at_login_once();
}

}  // namespace tundro::core
