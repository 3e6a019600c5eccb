// The upkeep loop: every half second (and at once for a kicked project) it reports changed
// statuses and cache figures, notices a sleep of the computer, and mounts lost mounts again.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/log.h"
#include "drive/mounts/mounts.h"
#include "drive/mounts/underneath.h"

namespace tundro::mounts {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kTick = 500ms;

}  // namespace

std::string ProjectMounts::fingerprint(const Mounted& m) const {
    const auto store = helper_.store();
    return fmt::format("{}|{}|{}|{}|{}", cache::health_name(m.scheduler->health()),
                       m.drive->pending(), store && store->is_kept(m.project_id),
                       m.unmounting.load(), m.drive->locks().version());
}

void ProjectMounts::upkeep(std::stop_token stop) {
    auto& clock = *options_.clock;
    auto& kicks = helper_.kicks();
    std::uint64_t ticks = 0;
    auto last_wall = options_.wall();
    auto last_mono = clock.now();
    std::map<std::string, std::string> reported;
    std::optional<std::string> cache_reported;
    std::set<std::string> kicked;
    auto next_tick = clock.now() + kTick;
    passes_.publish(ticks);

    while (!stop.stop_requested()) {
        bool ticked = false;
        if (const auto now = clock.now(); now >= next_tick) {
            ticked = true;
            ++ticks;
            next_tick += kTick;
            if (next_tick <= now) next_tick = now + kTick;  // ticks missed while stopped
        } else {
            const auto deadline = clock.after(next_tick - now, stop);
            if (auto id = kicks.pop(deadline.token())) {
                kicked.insert(std::move(*id));
            } else if (stop.stop_requested()) {
                break;
            } else {
                if (!deadline.passed()) wait(next_tick - now, stop, {});  // the queue is closed
                continue;
            }
        }
        while (auto id = kicks.try_pop())
            kicked.insert(std::move(*id));

        std::vector<std::shared_ptr<Mounted>> snapshot;
        for (const auto& [id, m] : *mounted_.lock())
            snapshot.push_back(m);

        for (const auto& m : snapshot) {
            if (ticks % 4 != 0 && !kicked.contains(m->project_id)) continue;
            auto fp = fingerprint(*m);
            auto& last = reported[m->project_id];
            if (last == fp && ticks % 20 != 0) continue;
            last = std::move(fp);
            emit_status(*m, std::nullopt);
        }
        if (ticks % 10 == 0) {
            if (const auto store = helper_.store()) {
                // Every change, at most every 5 s: Settings shows the figure a project's
                // status gives.
                auto fp = fmt::format("{}|{}|{}", store->used(), store->cap(), store->over_cap());
                if (fp != cache_reported) {
                    cache_reported = std::move(fp);
                    helper_.cache(std::nullopt);
                }
            }
        }
        kicked.clear();
        // Sleep and lost mounts are looked at every 2 s.
        if (!ticked || ticks % 4 != 0) {
            passes_.publish(ticks);
            continue;
        }

        const auto wall_now = options_.wall();
        const auto mono_now = clock.now();
        const auto wall = std::max<std::chrono::nanoseconds>(0ns, wall_now - last_wall);
        const auto mono = mono_now - last_mono;
        last_wall = wall_now;
        last_mono = mono_now;
        const bool slept = wall > mono + 5s;

        for (const auto& m : snapshot) {
            if (slept) {
                base::log("woke after {:.1f}s asleep",
                          std::chrono::duration<double>(wall - mono).count());
                // Cancels every span and, while offline, probes at once (a probe already
                // waiting for its next turn does not hold this one back).
                m->scheduler->network_changed();
            }
            if (m->unmounting || m->stop_token().stop_requested()) continue;
            mount_again(*m);
        }
        passes_.publish(ticks);
    }
}

void ProjectMounts::mount_again(Mounted& m) {
    if (tools_.is_mounted(m.folder)) {
        if (!tools_.lost(m.folder)) return;
        // Its mount process is gone: the folder only answers errors until it goes.
        base::log("a project's mount stopped answering; mounting it again");
        if (const auto gone = tools_.unmount(m.folder, true); !gone) {
            base::log("unmount failed: {}", gone.error());
        }
    } else if (m.held_out) {
        // Told once; waits for them to be moved out, or, when a program still held them open,
        // closed (then they are brought in).
        if (holds_entries(m.folder) && !bringable(m.folder)) return;
        base::log("the files left in a project's folder are gone or closed; mounting it again");
    } else if (!m.lost) {
        base::log("a project is no longer mounted; mounting it again");
    }
    // The app hears of the loss once, however many tries it takes to end it.
    if (!m.lost.exchange(true)) {
        helper_.emit(json{{"event", "unmounted"},
                          {"project_id", m.project_id},
                          {"path", m.folder.string()},
                          {"reason", "kernel"}});
    }
    const auto again = attach(m.folder, m.port);
    if (again) {
        m.lost = false;
        m.held_out = false;
        helper_.emit(json{{"event", "mounted"},
                          {"project_id", m.project_id},
                          {"path", m.folder.string()},
                          {"port", m.port}});
        return;
    }
    if (again.error() == kHeldOut) {
        if (!m.held_out.exchange(true)) {
            helper_.error(std::nullopt, m.project_id, "not_empty", holds_files(m.folder));
        }
        return;
    }
    base::log("mounting again failed (next try in 2 s): {}", again.error());
}

void ProjectMounts::lock_loop(std::shared_ptr<Mounted> m) {
    spawn([this, m, mine = m->stop_token()](std::stop_token closing) {
        std::stop_source either;
        const std::stop_callback on_mine(mine, [&] { either.request_stop(); });
        const std::stop_callback on_closing(closing, [&] { either.request_stop(); });
        const auto stop = either.get_token();
        auto& clock = *options_.clock;
        const auto& timings = helper_.options().locks;
        auto& locks = m->drive->locks();

        auto next_poll = clock.now();
        auto last_poll = next_poll - std::chrono::nanoseconds(1s);
        auto next_tick = next_poll + std::chrono::nanoseconds(timings.renew_every);
        while (!stop.stop_requested()) {
            const auto now = clock.now();
            if (now >= next_poll) {
                const auto before = locks.version();
                locks.poll(stop);
                last_poll = clock.now();
                if (locks.version() != before) kick(m->project_id);
                next_poll = last_poll + std::chrono::nanoseconds(timings.list_every);
                continue;
            }
            if (now >= next_tick) {
                locks.tick(m->drive->busy_originals(), stop);
                next_tick += std::chrono::nanoseconds(timings.renew_every);  // missed ones follow
                continue;
            }
            const auto deadline = clock.after(std::min(next_poll, next_tick) - now, stop);
            if (locks.wait_wake(deadline.token())) {
                // Bursts of wake-ups list at most once a second, but each is reported at once.
                next_poll = std::max(clock.now(), last_poll + std::chrono::nanoseconds(1s));
                kick(m->project_id);
            }
        }
    });
}

std::uint64_t server_id(std::string_view project_id) {
    return base::fnv1a64(project_id);
}

}  // namespace tundro::mounts
