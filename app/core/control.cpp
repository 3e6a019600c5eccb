// The user's controls over transfers, and quitting: a pause is remembered across launches, a
// quit pauses without remembering, a cancel forgets the transfer everywhere.
#include <algorithm>
#include <future>

#include "app/core/core.h"
#include "base/log.h"

namespace tundro::core {
namespace {

// The states that pause_all() acts on even when no task runs the job; a waiting job is one of
// them.
bool moving(transfer::TransferState state) {
    using S = transfer::TransferState;
    return state == S::queued || state == S::running || state == S::verifying ||
           state == S::waiting;
}

}  // namespace

// A transfer that belongs to a watch folder pauses the whole folder, and its id goes neither into
// the paused set nor into the store. Other transfers are paused one by one and recorded in both.
std::expected<void, std::string> Core::pause(const std::string& id) {
    if (auto folder = owning_watch(id)) {
        folder->pause();
        wake_view();
        return {};
    }
    auto job = transfer(id);
    if (!job) return std::unexpected(job.error());
    job->pause();
    {
        auto s = st();
        s->paused.insert(id);
        // A job that waits between runs (for a grant, for a sign-in) has no run to end as
        // paused: it shows paused from here.
        if (const auto* e = s->transfer(id); e != nullptr && !e->running) e->job.rest_paused();
    }
    // Done after the state lock is released, to keep the store write out of it. The result is
    // dropped, so if the write fails the pause holds only in memory.
    with_store([&](AppStore& store) { (void)store.add_paused(id); });
    wake_view();
    return {};
}

// A finished transfer is left alone and reported as a success. One owned by a watch folder is
// resumed through its folder, which resumes the folder as a whole.
std::expected<void, std::string> Core::resume(const std::string& id) {
    auto job = transfer(id);
    if (!job) return std::unexpected(job.error());
    const auto state = job->progress().state;
    if (state == transfer::TransferState::done) return {};
    auto folder = owning_watch(id);
    if (!folder) {
        spawn_run(id);
        return {};
    }
    if (state == transfer::TransferState::failed) {
        const auto current = folder->current();
        // Asked for only when the failed batch is no longer the folder's current one; for the
        // current batch the resume() below is enough.
        if (!current || current->id() != id) folder->retry(id);
    }
    folder->resume();
    wake_view();
    return {};
}

void Core::pause_all() {
    // The ids are collected first because pause() takes the state lock itself.
    std::vector<std::string> ids;
    {
        const auto s = st();
        for (const auto& e : s->transfers) {
            // Transfers already in the paused set are passed over, so they aren't written to the
            // store again.
            if (s->paused.contains(e.job.id())) continue;
            if (e.running || moving(e.job.progress().state)) ids.push_back(e.job.id());
        }
    }
    for (const auto& id : ids)
        (void)pause(id);
}

void Core::resume_all() {
    std::vector<std::string> ids;
    {
        const auto s = st();
        for (const auto& e : s->transfers) {
            const auto state = e.job.progress().state;
            // Jobs that a task runs are skipped, as are failed and finished ones. Only resting
            // jobs that are paused or waiting start again.
            if (!e.running && (state == transfer::TransferState::paused ||
                               state == transfer::TransferState::waiting)) {
                ids.push_back(e.job.id());
            }
        }
    }
    for (const auto& id : ids)
        spawn_run(id);
}

std::expected<void, std::string> Core::cancel(const std::string& id) {
    auto job = transfer(id);
    if (!job) return std::unexpected(job.error());
    auto folder = owning_watch(id);
    std::shared_ptr<watch::BatchJob> batch;
    if (folder && job->send()) {
        batch = folder->current();
        // The folder is involved only when this send is its current batch. Any other send of the
        // folder is cancelled like an ordinary job.
        if (batch && batch->id() != id) batch = nullptr;
    }
    if (batch) {
        // The folder is told before the job's own cancel runs, and it is kicked only after both.
        folder->cancelled(batch);
        job->cancel();
        folder->kick();
    } else {
        job->cancel();
    }

    {
        auto s = st();
        // The row and its paused mark go under one lock, so no reader sees one without the other.
        std::erase_if(s->transfers, [&](const auto& e) { return e.job.id() == id; });
        s->paused.erase(id);
    }
    with_store([&](AppStore& store) { (void)store.remove_paused(id); });

    std::vector<std::string> links;
    {
        const auto s = st();
        for (const auto& l : s->links) {
            // A link without a transfer id never equals `id`, so only links that point at this
            // transfer are collected.
            if (l.view.transfer_id == id) links.push_back(l.view.id);
        }
    }
    for (const auto& link_id : links) {
        update_link(link_id, [](LinkEntry& e) { e.view.transfer_id.reset(); });
    }
    wake_view();
    return {};
}

// The jobs are copied out so that pause() runs without the state lock, which each poll below takes
// again. The function returns at the deadline even if some job still runs.
void Core::stop_for_quit(std::chrono::milliseconds wait) {
    std::vector<Job> running;
    {
        const auto s = st();
        for (const auto& e : s->transfers) {
            if (e.running) running.push_back(e.job);
        }
    }
    // Not recorded as paused: these start again at the next launch.
    for (const auto& job : running)
        job.pause();

    // The deadline is set after the pauses were asked for. With a wait of 5000 ms and a poll every
    // 50 ms, that allows about 100 polls.
    const auto deadline = clock_->now() + wait;
    while (clock_->now() < deadline) {
        const bool any = [&] {
            const auto s = st();
            return std::ranges::any_of(s->transfers, [](const auto& e) { return e.running; });
        }();
        if (!any) break;
        clock_->sleep(std::chrono::milliseconds(50));
    }
}

bool Core::quit(int code) {
    // exchange() returns the old value, so exactly one caller sees false and goes on, even when
    // two threads quit at once.
    if (quitting_.exchange(true)) return false;
    tasks_->spawn([core = shared_from_this(), code](std::stop_token) {
        constexpr std::chrono::milliseconds kWait{5000};
        const auto start = core->clock_->now();
        core->stop_for_quit(kWait);
        // After the jobs: their last renewals may have rotated the session. The time left
        // bounds it, so a keychain that never answers cannot hold the exit.
        const auto left = kWait - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      core->clock_->now() - start);
        // If stopping the jobs took 1200 ms, 3800 ms are left for the save. If it took longer than
        // 5000 ms, the negative rest becomes 0 and exit follows without waiting.
        core->save_session_for_quit(std::max(left, std::chrono::milliseconds(0)));
        base::log("quit: transfers saved; exiting");
        core->shell_->exit(code);
    });
    return true;
}

void Core::save_session_for_quit(std::chrono::milliseconds wait) {
    // The promise is shared with the task because the wait may give up first; the task can then
    // still set it after this function has returned.
    auto done = std::make_shared<std::promise<void>>();
    auto saved = done->get_future();
    tasks_->spawn([token = token_, done](std::stop_token) {
        if (auto kept = token->save_pending(); !kept) {
            base::log("session: the renewed session could not be saved: {}",
                      kept.error().message());
        }
        // Set after a failed save too, so the quit doesn't sit out the whole wait for an error
        // that is already logged.
        done->set_value();
    });
    (void)saved.wait_for(wait);
}

}  // namespace tundro::core
