// The task that fetches one span: a lane, one ranged read, each block stored the moment it is
// complete, retries of what may succeed later, and the span's outcome.
#include <fmt/format.h>

#include <cstdlib>

#include "base/log.h"
#include "drive/cache/scheduler.h"

namespace tundro::cache {
namespace {

// The environment is read on the first call only; any value, even an empty one, turns the trace
// on.
bool gets_trace() {
    static const bool on = std::getenv("TUNDRO_DRIVE_GETS") != nullptr;
    return on;
}

}  // namespace

// Probes until the link gives an answer other than Offline; a failed probe of another kind, save
// Refused, still counts as being back. Pauses run 100, 200, 400, then 500 ms. With a 1 s window
// and instant probes, they fall at 0, 100, 300 and 700 ms, then it gives up, since 700 + 500
// passes the window.
bool Scheduler::back_within(Duration window) {
    const auto start = Clock::now();
    Duration pause = std::chrono::milliseconds(100);
    const auto stop = closing_.get_token();
    for (;;) {
        if (health() != Health::online || closed_) return false;
        const auto r = remote_->probe();
        if (r) return true;
        switch (r.error().kind) {
            case FetchError::Kind::Cancelled:
            case FetchError::Kind::Transient:
            case FetchError::Kind::Permanent:
                return true;
            case FetchError::Kind::Refused:
                return false;
            case FetchError::Kind::Offline:
                break;
        }
        if ((Clock::now() - start) + pause > window) return false;
        if (!base::sleep_for(stop, pause)) return false;
        pause = std::min<Duration>(2 * pause, std::chrono::milliseconds(500));
    }
}

// Ends the span for success too, with an empty text. Only entries still pointing to this span are
// erased, as a block may have passed to another one. The outcome is set under the map lock, so
// nobody holding it sees the undelivered blocks gone but the span unfinished; readers are woken
// once the lock is free.
void Scheduler::fail_span(const std::shared_ptr<Span>& s, std::size_t f, std::string failure) {
    {
        auto map = files_[f]->spans.lock();
        for (auto b = s->start.load(); b < s->end.load(); ++b) {
            if (const auto it = map->find(b); it != map->end() && it->second == s) map->erase(it);
        }
        s->finish(std::move(failure));
    }
    s->signal();
}

void Scheduler::fly(const std::shared_ptr<Span>& s, std::size_t f) {
    auto& fs = *files_[f];
    const auto size = fs.cache->size();
    const auto began = Clock::now();
    const auto closing = closing_.get_token();
    std::uint32_t attempt = 0;

    const auto finish = [&](std::string failure) { fail_span(s, f, std::move(failure)); };

    if (config_.gather > Duration::zero() && s->hedged == 0)
        base::sleep_for(closing, config_.gather);

    for (;;) {
        if (closed_) return finish("cancelled");
        // The way out for success: a good fetch comes back here, and if blocks are still
        // undelivered the loop asks for the rest.
        if (s->start >= s->end) return finish({});
        if (const auto h = health(); h != Health::online)
            return finish(std::string(health_name(h)));

        Lane lane;
        for (;;) {
            if (s->wanted()) {
                lane = lanes_.take_foreground(closing);
                break;
            }
            const auto token = s->token();
            lane = lanes_.take_background(token, [&] { return s->wanted() || closed_; });
            if (lane && s->wanted()) {
                lane.release();  // a reader came: it waits for a foreground lane
                continue;
            }
            if (lane || token.stop_requested() || closed_) break;
        }

        std::uint64_t start = 0, end = 0;
        bool go_on = false;
        {
            auto map = fs.spans.lock();
            s->started = true;
            start = s->start;
            end = s->end;
            // A reader may have joined just as the span was cancelled. The check under the map
            // lock keeps the span going for it with a renewed token instead of failing it.
            if (start < end && !lane && s->wanted() && !closed_) {
                s->renew_token();
                go_on = true;
            }
        }
        s->signal();  // readers waiting on it may now count it stalled
        if (go_on) continue;
        if (start >= end) return finish({});
        if (!lane) return finish("cancelled");

        // Inclusive, and clipped to the file: for 2.5 MiB and end 3 it is 2621439.
        const auto last_byte = std::min(size, end * kBlock) - 1;
        *s->progress_at.lock() = Clock::now();
        *s->started_at.lock() = Clock::now();
        s->done = 0;
        if (gets_trace()) {
            base::log("GET f{} {}..{} MiB ({} MiB) {} waiters {} hedged {}", f, start, end,
                      end - start, s->wanted() ? "fg" : "ahead", s->waiters.load(), s->hedged);
        }

        const auto token = s->token();
        std::string block;
        block.reserve(kBlock);
        std::optional<std::string> write_failure;
        // Returning true ends the transfer. Pieces may have any size: with 1,000,000 bytes of a
        // full block gathered, a piece of 100,000 gives it 48,576 and the other 51,424 open the
        // next block.
        const Consumer consumer = [&](std::string_view piece) {
            while (!piece.empty()) {
                const auto b = s->start.load();
                const auto blen = block_length(size, b);
                const auto take = std::min<std::size_t>(piece.size(), blen - block.size());
                block.append(piece.substr(0, take));
                piece.remove_prefix(take);
                if (block.size() < blen) break;
                bool wanted = false;
                {
                    auto map = fs.spans.lock();
                    if (b >= s->end) return true;  // split off or cut: not ours to store
                    // Stored before the map entry goes, under one lock: otherwise a reader could
                    // find the block in neither place and fetch it again.
                    if (auto put = fs.cache->put(b, block); !put) {
                        write_failure = "cache write: " + put.error().message();
                        return true;
                    }
                    if (const auto it = map->find(b); it != map->end() && it->second == s)
                        map->erase(it);
                    s->start = b + 1;
                    ++s->done;
                    // Read before fg is cleared, since fg covers only the first block delivered;
                    // later ones count as foreground only while somebody waits.
                    wanted = s->wanted();
                    s->fg = false;
                }
                block.clear();
                *s->progress_at.lock() = Clock::now();
                lanes_.delivered(blen);
                stats_->lanes.store(lanes_.last_limit());
                if (wanted) {
                    bump(stats_->blocks_foreground);
                } else {
                    bump(stats_->blocks_ahead);
                    fs.ahead.lock()->insert(b);
                }
                s->signal();
                // True only when the end was lowered during the request. With blocks 0 to 2 asked
                // for and the end now 2, block 1 stops it, as 2 MiB is below the last byte; an
                // uncut request runs out by itself.
                if (b + 1 >= s->end && (b + 1) * kBlock <= last_byte) return true;
            }
            return token.stop_requested();
        };
        const auto r = remote_->fetch(f, start * kBlock, last_byte, token, consumer);
        lane.release();
        if (write_failure) return finish(*write_failure);
        if (r) {
            attempt = 0;
            continue;
        }
        const auto& e = r.error();
        switch (e.kind) {
            case FetchError::Kind::Cancelled:
                if (s->start >= s->end) return finish({});
                if (s->wanted() && !closed_) {
                    s->renew_token();
                    continue;
                }
                return finish("cancelled");
            case FetchError::Kind::Transient: {
                ++attempt;
                bump(stats_->http_retries);
                // Measured from the start of the task: a good fetch resets attempt but not this
                // time.
                if (Clock::now() - began > config_.give_up_after) return finish(e.text);
                // attempt is at least 1 here, so the pauses are 200, 400, 800, then 1600 ms.
                const auto pause = std::min<Duration>(
                    std::chrono::milliseconds(100) * (1ULL << std::min<std::uint32_t>(attempt, 5)),
                    std::chrono::milliseconds(1600));
                base::sleep_for(s->wanted() ? closing : s->token(), pause);
                continue;
            }
            case FetchError::Kind::Permanent:
                return finish(e.text);
            case FetchError::Kind::Offline:
                // One failed request does not mark the link offline while a probe within the
                // window can still get through.
                if (health() == Health::online && Clock::now() - began < config_.give_up_after &&
                    back_within(config_.confirm_offline)) {
                    bump(stats_->http_retries);
                    continue;
                }
                went(Health::offline, e.text);
                return finish(e.text);
            case FetchError::Kind::Refused:
                went(Health::signed_out, e.text);
                return finish(e.text);
        }
    }
}

}  // namespace tundro::cache
