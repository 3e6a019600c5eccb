// The watch loop: passes that scan, observe, pick settled (and growing) files, leave out those
// still open for writing, ask the service and hand a batch to a send; then a wait.
#include <sys/stat.h>

#include <algorithm>

#include "base/sync.h"
#include "common/watch/writers.h"
#include "engine/send/content.h"
#include "engine/send/status.h"
#include "engine/watch/inner.h"

namespace tundro::watch {
namespace {

// The workspace's allowance. Without "remaining_bytes" the service sets no byte limit here:
// only the batch size bounds the batch, and the send itself still stops at the cap.
struct Allowance {
    bool cap_reached = false;
    std::optional<std::uint64_t> remaining_bytes;
};

// Asks the service for the workspace's send status. A failed call passes its own error on, while
// an answer that does not parse becomes Unexpected; hand_off turns either into a hold by the
// error's kind.
std::expected<Allowance, SendError> allowance(const SendApi& api, std::string_view org,
                                              std::stop_token stop) {
    auto answer = api.rpc("transfer_send_status", {{"p_organization_id", org}}, stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const nlohmann::json& record = send::single_record(*answer);
    auto status = send::SendStatus::from_json(record);
    if (!status) return std::unexpected(SendError::Unexpected{"transfer_send_status"});
    Allowance out{.cap_reached = status->refusal().has_value(), .remaining_bytes = std::nullopt};
    // Looks at the raw record because an absent field and a zero mean opposite things to hand_off:
    // no byte limit against nothing left.
    if (record.is_object() && record.contains("remaining_bytes")) {
        out.remaining_bytes = status->remaining_bytes;
    }
    return out;
}

std::vector<Candidate> without(std::vector<Candidate> list, const std::set<std::string>& open) {
    std::erase_if(list, [&](const Candidate& c) { return open.contains(c.seen.path.string()); });
    return list;
}

}  // namespace

std::vector<Candidate> still_as_seen(std::vector<Candidate> list) {
    std::erase_if(list, [](const Candidate& c) {
        struct stat st {};
        if (::lstat(c.seen.path.c_str(), &st) != 0) return true;
        return static_cast<std::uint64_t>(st.st_size) != c.seen.size ||
               mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) != c.seen.mtime_ns;
    });
    return list;
}

bool Inner::held() {
    // A hold that has run out is cleared here, so asking also changes the state; at the exact end
    // time it no longer holds.
    auto m = mem.lock();
    if (!m->held_until) return false;
    if (now() < *m->held_until) return true;
    m->held_until.reset();
    return false;
}

void Inner::hold(Duration duration, std::optional<std::string> message) {
    auto m = mem.lock();
    m->held_until = now() + duration;
    if (message) m->message = std::move(message);
}

bool Inner::cap_due() {
    const auto m = mem.lock();
    return !m->cap_since || now() - *m->cap_since >= tuning.hold_long;
}

std::unique_ptr<FolderEvents> Inner::file_events() {
    const std::filesystem::path path = row.lock()->path;
    return FolderEvents::start(path, [weak = weak_from_this()] {
        if (const auto inner = weak.lock()) inner->wake.notify();
    });
}

void Inner::run(WatchHooks& hooks) {
    if (running.exchange(true)) return;
    // Sends left unfinished by an earlier run are taken up before the first pass, which would
    // otherwise see no current job and could start a new batch beside them.
    adopt(hooks);
    std::unique_ptr<FolderEvents> events;
    const std::stop_token stop = token.get_token();
    for (;;) {
        const std::optional<Duration> wait = pass(hooks, events);
        if (!wait || stop.stop_requested()) break;
        if (*wait <= Duration::zero()) continue;
        // After a wake the debounce sleep lets a burst of events end in one pass; a wait that
        // simply times out goes on without it.
        if (wake.wait_for(stop, *wait) && !base::sleep_for(stop, tuning.debounce)) break;
        if (stop.stop_requested()) break;
    }
    events.reset();
    stopped.publish(true);
}

std::optional<Duration> Inner::pass(WatchHooks& hooks, std::unique_ptr<FolderEvents>& events) {
    if (token.stop_requested()) return std::nullopt;
    if (!events || !events->alive()) events = file_events();

    const WatchRow r = row.with([](const WatchRow& w) { return w; });
    const WatchState word = r.state == "paused" ? WatchState::paused
                            : r.state == "cap"  ? WatchState::cap
                                                : WatchState::watching;
    const bool is_held = held();
    std::shared_ptr<BatchJob> job;
    bool missing = false;
    {
        const auto m = mem.lock();
        job = m->current;
        missing = m->missing;
    }
    // The job runs inside the pass and blocks it until it ends. `missing` is the last scan's
    // answer: while it is true the pass goes on to walk again, and the job runs one pass after the
    // folder is back.
    if (job && word == WatchState::watching && r.confirmed && !is_held && !missing) {
        run_batch(job, hooks);
        hooks.changed();
        return Duration::zero();
    }

    std::optional<Scan> scan = walk(r.path);
    const bool scanned = scan.has_value();
    const Instant at = now();
    std::vector<Candidate> ready;
    std::vector<Candidate> growing;
    {
        auto m = mem.lock();
        if (!scan) {
            // The observations stay as they are, so a folder that returns unchanged does not start
            // its settle times over.
            m->missing = true;
        } else {
            m->missing = false;
            // The scan and the last pass's observations are both in name order: one merge
            // updates the observations in place, and the scan's names and paths move into them.
            auto& obs = m->obs;
            auto was = obs.begin();
            while (!scan->empty()) {
                auto node = scan->extract(scan->begin());
                std::string& rel = node.key();
                Seen& seen = node.mapped();
                while (was != obs.end() && was->first < rel)
                    was = obs.erase(was);  // gone since the last pass
                const bool seen_before = was != obs.end() && was->first == rel;
                if (m->covers(rel, seen.size, seen.mtime_ns)) {
                    if (seen_before) was = obs.erase(was);
                    continue;
                }
                if (!seen_before) {
                    obs.emplace_hint(was, std::move(rel), Obs{std::move(seen), at, false});
                    continue;
                }
                Obs& o = was->second;
                if (o.seen.size != seen.size || o.seen.mtime_ns != seen.mtime_ns) {
                    // Any change restarts the settle time, but `grew` tells of the last change
                    // alone: 100 to 150 bytes sets it, a later change of time at 150 bytes clears
                    // it.
                    o.grew = seen.size > o.seen.size;
                    o.first_seen = at;
                }
                o.seen = std::move(seen);
                ++was;
            }
            obs.erase(was, obs.end());
            for (const auto& [rel, o] : m->obs) {
                // With a settle time of 10 s, a file last changed in the pass at second 100 is
                // ready in a pass at 110 or later; an empty file is not ready however old it is.
                if (o.seen.size > 0 && at - o.first_seen >= tuning.settle) {
                    ready.push_back({rel, o.seen});
                }
            }
        }
    }
    if (scanned && tuning.send_growing && env.sends->grows()) {
        const auto m = mem.lock();
        for (const auto& [rel, o] : m->obs) {
            if (!o.grew || o.seen.size == 0 || !send::video_type(rel)) continue;
            // `ready` is in the map's order: a search, not a scan, so that a folder of many
            // settled files does not make the pass quadratic.
            if (!std::ranges::binary_search(ready, rel, std::less<>(), &Candidate::rel)) {
                growing.push_back({rel, o.seen});
            }
        }
    }
    if (tuning.check_open && (!ready.empty() || !growing.empty())) {
        std::vector<std::string> paths;
        for (const auto* list : {&ready, &growing}) {
            for (const Candidate& c : *list)
                paths.push_back(c.seen.path.string());
        }
        const std::set<std::string> open = open_for_writing(paths);
        // The settled files are checked again after the look for writers; growing ones are not, as
        // a change of size is expected of them.
        ready = still_as_seen(without(std::move(ready), open));
        growing = without(std::move(growing), open);
    }

    {
        const auto m = mem.lock();
        missing = m->missing;
        job = m->current;
    }
    if (missing) events.reset();
    hooks.changed();
    bool handed = false;
    // The hold is asked again because it may have run out or begun during the walk. A current job
    // bars a new batch, so one runs at a time.
    if (r.confirmed && !job && !held() && !token.stop_requested()) {
        if (word == WatchState::cap) {
            // Goes ahead even with both lists empty, so that the folder can leave the cap state
            // with nothing to send.
            if (cap_due()) handed = hand_off(ready, growing, hooks);
            hooks.changed();
        } else if (word == WatchState::paused) {
            hooks.changed();
        } else {
            if (!ready.empty() || !growing.empty()) handed = hand_off(ready, growing, hooks);
            hooks.changed();
        }
    }
    if (handed) return Duration::zero();

    const auto m = mem.lock();
    Duration wait =
        (!m->obs.empty() && r.confirmed) || m->missing ? tuning.poll_busy : tuning.poll_idle;
    if (m->held_until) {
        // The floor keeps the loop from spinning when a hold is about to end: with 300 ms left and
        // a debounce of 1 s, the wait is 1 s.
        const Duration left = std::max(Duration::zero(), *m->held_until - now());
        wait = std::min(wait, std::max(tuning.debounce, left));
    }
    if (word == WatchState::cap) wait = std::min(wait, tuning.hold_long);
    return wait;
}

bool Inner::hand_off(const std::vector<Candidate>& ready, const std::vector<Candidate>& growing,
                     WatchHooks& hooks) {
    const std::string org = row.lock()->org_id;
    const std::stop_token stop = token.get_token();
    auto status = allowance(env.api, org, stop);
    // Checked before the error, so that a request cut off by the stop does not become a hold with
    // a message.
    if (stop.stop_requested()) return false;
    if (!status) {
        const SendError& e = status.error();
        if (e.retryable()) {
            hold(tuning.hold_short, std::nullopt);
        } else if (e.is<SendError::SignInNeeded>()) {
            hold(tuning.hold_short, e.message());
        } else {
            hold(tuning.hold_long, e.message());
        }
        return false;
    }
    const auto enter_cap = [&] {
        set_state(WatchState::cap);
        auto m = mem.lock();
        m->cap_since = now();
        m->message.reset();
    };
    if (status->cap_reached) {
        enter_cap();
        return false;
    }
    mem.lock()->message.reset();

    std::vector<BatchEntry> batch;
    std::optional<std::uint64_t> allowance = status->remaining_bytes;
    // At least one file, because a limit of zero would leave the batch empty and the code below
    // would take that for the cap.
    const std::size_t most = std::max<std::size_t>(tuning.batch_files, 1);
    bool full = false;
    for (const auto& [list, is_growing] : {std::pair{&growing, true}, std::pair{&ready, false}}) {
        for (const Candidate& c : *list) {
            if (allowance) {
                if (c.seen.size > *allowance) {
                    // The first file that does not fit ends the batch, and smaller ones after it
                    // are not tried. With 100 bytes left and files of 60, 50 and 30, the first
                    // leaves 40, so the batch is that one file.
                    full = true;
                    break;
                }
                *allowance -= c.seen.size;
            }
            if (batch.size() >= most) {
                full = true;
                break;
            }
            batch.push_back({c.rel, c.seen, is_growing});
        }
        if (full) break;
    }
    if (batch.empty()) {
        // An empty batch with candidates means the first one was larger than the allowance, which
        // counts as the cap; so does a limit of zero. Having no limit does not equal 0, so with
        // nothing to send the folder goes back to watching.
        if (!ready.empty() || !growing.empty() || status->remaining_bytes == 0u) {
            enter_cap();
        } else {
            set_state(WatchState::watching);
        }
        return false;
    }
    // The next pass runs the job only in the watching state, so a folder that was at its cap has
    // to leave it first.
    if (row.lock()->state == "cap") set_state(WatchState::watching);
    auto job = start_batch(batch);
    if (!job) {
        hold(tuning.hold_short, job.error());
        return false;
    }
    hooks.batch(*job, false);
    // The next pass finds the job here and runs it; the true below makes that pass follow at once.
    mem.lock()->current = *job;
    return true;
}

}  // namespace tundro::watch
