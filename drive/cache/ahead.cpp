// Read-ahead, hedging, cancellation and the link health of the scheduler.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/log.h"
#include "drive/cache/scheduler.h"

namespace tundro::cache {

// Both kinds of read-ahead end up in the stream's span list, where reap_idle later finds them. The
// streams lock is taken only after ensure_ahead has let go of the spans lock, and is released
// before cancel_spans takes it again. reap_idle holds streams while it takes spans, so taking them
// in the opposite order could deadlock.
void Scheduler::start_ahead(std::size_t f, const ReadPlan& plan) {
    // The head and tail of a file just opened belong to the reader's stream too, so that they
    // are reaped with it when it goes idle.
    std::vector<std::shared_ptr<Span>> spans;
    // The limit is the length of the whole range, so an extra range is not split by size.
    for (const auto& [first, end] : plan.extra) {
        auto made = ensure_ahead(f, first, end, end - first);
        spans.insert(spans.end(), made.begin(), made.end());
    }
    if (plan.ahead) {
        // At least one block: with a limit of 0 ensure_ahead would ask for empty spans and its
        // loop could not advance.
        const auto spanb = std::max<std::uint64_t>(lanes_.span_size() / kBlock, 1);
        auto made = ensure_ahead(f, plan.ahead->first, plan.ahead->second, spanb);
        spans.insert(spans.end(), made.begin(), made.end());
    }
    if (spans.empty()) return;
    {
        auto st = files_[f]->streams.lock();
        const auto it = std::ranges::find(st->list, plan.stream, &Stream::id);
        if (it != st->list.end()) {
            // Finished spans are dropped here, so the list does not grow for as long as the stream
            // is read.
            std::erase_if(it->spans, [](const auto& s) { return s->is_done(); });
            it->spans.insert(it->spans.end(), spans.begin(), spans.end());
            return;
        }
    }
    cancel_spans(f, spans);  // the stream went meanwhile
}

// Covers the blocks in [first, end) that are neither cached nor in the map, with spans of at most
// `most` blocks. With first 10, end 20, most 4 and block 10 cached, it asks for 11 to 15, 15 to 19
// and 19 to 20.
std::vector<std::shared_ptr<Span>> Scheduler::ensure_ahead(std::size_t f, std::uint64_t first,
                                                           std::uint64_t end, std::uint64_t most) {
    std::vector<std::shared_ptr<Span>> made;
    auto& fs = *files_[f];
    // Held for the whole loop, so that no other holder of the lock can claim a block between the
    // check and new_span.
    auto map = fs.spans.lock();
    for (auto a = first; a < end;) {
        if (fs.cache->has(a) || map->contains(a)) {
            ++a;
            continue;
        }
        auto s = new_span(*map, f, a, std::min(end, a + most), false);
        // Goes on from the end the span really has, not from the one asked for.
        a = s->end;
        made.push_back(std::move(s));
    }
    return made;
}

// Lowers the span's end to its start and stops its transfer; 1 when it was cut.
std::uint64_t Scheduler::cut(SpanMap& map, const std::shared_ptr<Span>& s) {
    // The caller holds the lock of `map`. The old end is read first because the loop below still
    // needs it: with start 5 and end 8, the end becomes 5 and blocks 5, 6 and 7 leave the map.
    // Entries before the start stay.
    const auto old_end = s->end.load();
    const auto start = s->start.load();
    s->end = std::min(old_end, start);
    for (auto i = start; i < old_end; ++i) {
        // A block may meanwhile belong to another span, whose entry must stay.
        if (const auto it = map.find(i); it != map.end() && it->second == s) map.erase(it);
    }
    s->signal();
    s->cancel();
    return 1;
}

// Spares spans that somebody waits for, foreground ones, and those finished or already empty. It
// takes the spans lock itself, so a caller must not hold it.
std::uint64_t Scheduler::cancel_spans(std::size_t f,
                                      const std::vector<std::shared_ptr<Span>>& spans) {
    std::uint64_t n = 0;
    auto map = files_[f]->spans.lock();
    for (const auto& s : spans) {
        if (s->waiters > 0 || s->fg || s->is_done() || s->start >= s->end) continue;
        n += cut(*map, s);
        bump(stats_->ahead_cancelled);
    }
    return n;
}

void Scheduler::shed_ahead() {
    for (std::size_t f = 0; f < files_.size(); ++f) {
        std::vector<std::shared_ptr<Span>> spans;
        {
            const auto map = files_[f]->spans.lock();
            for (const auto& [_, s] : *map) {
                // The map has an entry per block, so a span can turn up many times. A repeat that
                // gets through does no harm: after the first cut its start is no longer below its
                // end, and cancel_spans skips it.
                if (spans.empty() || spans.back() != s) spans.push_back(s);
            }
        }
        bump(stats_->ahead_shed, cancel_spans(f, spans));
    }
}

void Scheduler::reap_idle() {
    const auto now = Clock::now();
    for (std::size_t f = 0; f < files_.size(); ++f) {
        auto st = files_[f]->streams.lock();
        for (auto& s : st->list) {
            if (s.active != 0 || s.spans.empty() || now - s.last_use <= config_.ahead_idle)
                continue;
            const auto spans = std::exchange(s.spans, {});
            bump(stats_->ahead_idle_cut, cancel_spans(f, spans));
            // Rounds up to a block boundary: were blocks 4 bytes, an end of 9 would give (9 + 3) /
            // 4 = 3, and an end of 8 would give 2.
            s.ahead = (s.end + kBlock - 1) / kBlock;
            s.start = s.end;
        }
    }
}

// The moment from which the span counts as stalled, or none while hedging is off, the span has not
// started or it is done. Without a measured rate the base is twice hedge_after.
std::optional<Clock::time_point> Scheduler::stall_at(const Span& s,
                                                     Clock::time_point started) const {
    if (config_.hedge_after == Duration::zero() || !s.started || s.is_done()) return std::nullopt;
    double base = 2 * seconds(config_.hedge_after);
    if (const auto r = lanes_.measured_rate()) {
        // One busy lane's share of the rate. The base is the time four blocks take at that share,
        // held between hedge_after and shed_after: at 8 blocks a second over 4 busy lanes, 4 / 2 =
        // 2 seconds.
        const double p = *r / static_cast<double>(std::max<std::uint64_t>(lanes_.busy(), 1));
        const double t = std::min(4.0 * kBlock / std::max(p, 1.0), 60.0);
        base = std::min(std::max(t, seconds(config_.hedge_after)), seconds(config_.shed_after));
    }
    // Doubles with each earlier hedge, up to 16 times: a base of 2 seconds becomes 16 after three
    // hedges. A slow link is thus not hedged over and over at the same pace.
    const double threshold = base * std::pow(2.0, std::min<std::uint32_t>(s.hedged, 4));
    const auto quiet_until = *s.progress_at.lock() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(threshold));
    return std::max(started + config_.hedge_after, quiet_until);
}

bool Scheduler::stalled(const Span& s, Clock::time_point started) const {
    const auto at = stall_at(s, started);
    return at && Clock::now() >= *at;
}

// Swaps the span for a new one over what it has left. The lock is held from the cut to make_span,
// so the freed blocks cannot be claimed in between.
void Scheduler::hedge(std::size_t f, const std::shared_ptr<Span>& s) {
    auto map = files_[f]->spans.lock();
    if (s->start >= s->end || s->is_done()) return;
    const auto start = s->start.load();
    // Must be read before cut, which lowers the end to the start and would leave nothing to hand
    // on.
    const auto old_end = s->end.load();
    cut(*map, s);
    bump(stats_->hedges);
    auto n = make_span(*map, f, start, old_end, true, s->hedged + 1);
    launch(std::move(n), f);
}

// Unlike cut, this leaves the map and the spans' ends as they are and spares no span, even one
// with waiters.
void Scheduler::cancel_all() {
    for (const auto& fs : files_) {
        const auto map = fs->spans.lock();
        for (const auto& [_, s] : *map)
            s->cancel();
    }
}

void Scheduler::network_changed() {
    cancel_all();
    if (health() != Health::online) {
        // start_probe_after turns back while this flag is set, so it is cleared first to let a
        // probe start without delay.
        probing_ = false;
        start_probe_after(Duration::zero());
    }
}

// The exchange lets just one caller see a given change. Repeated reports of the same health stop
// at the comparison, so the probe loop can report every failed round without more log lines or
// events.
void Scheduler::went(Health h, std::string_view detail) {
    const auto previous = static_cast<Health>(health_.exchange(static_cast<std::uint8_t>(h)));
    stats_->health.store(static_cast<std::uint64_t>(h));
    if (previous == h) return;
    base::log("{} -> {} ({})", health_name(previous), health_name(h), detail);
    {
        const auto events = events_.lock();
        // Runs with events_ locked, so the callback must not lead back into a change of health.
        if (*events) (*events)->second((*events)->first, health_name(h), detail);
    }
    if (h != Health::online) {
        cancel_all();
        start_probe_after(config_.probe_every);
    }
}

void Scheduler::start_probe_after(Duration delay) {
    if (probing_.exchange(true) || closed_) return;
    try {
        // The weak pointer keeps a waiting probe from holding the scheduler alive; a strong one
        // exists only during a round and is gone before the next sleep.
        spawn([weak = weak_from_this(), delay, every = config_.probe_every,
               stop = closing_.get_token()] {
            if (!base::sleep_for(stop, delay)) return;
            for (;; base::sleep_for(stop, every)) {
                {
                    const auto me = weak.lock();
                    if (!me || me->closed_) return;
                    if (me->health() == Health::online) {
                        me->probing_ = false;
                        return;
                    }
                    const auto r = me->remote_->probe();
                    // Cancelled merely stands for "neither Offline nor Refused" here. Success and
                    // every other kind of error take the last branch, since they count as an
                    // answer from the server.
                    const auto kind = r ? FetchError::Kind::Cancelled : r.error().kind;
                    if (kind == FetchError::Kind::Offline) {
                        me->went(Health::offline, r.error().text);
                    } else if (kind == FetchError::Kind::Refused) {
                        me->went(Health::signed_out, r.error().text);
                    } else {
                        // Cleared before went, so that a later loss of health can start a new
                        // loop.
                        me->probing_ = false;
                        me->went(Health::online, "the server answered");
                        return;
                    }
                }
            }
        });
    } catch (const std::system_error&) {
        probing_ = false;  // the next change of health tries again
    }
}

}  // namespace tundro::cache
