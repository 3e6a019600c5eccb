/*
 * Turns reads of remote files into span downloads that fill the block cache. note_read plans a
 * read and its read-ahead, ensure finds or creates the span for a missing block, read waits for
 * the blocks and splits, hedges or asks again, and stream_done ends the read. Each file maps a
 * block in flight to its span, so readers of one block share a transfer. Spans are queued for a
 * pool of detached workers whose state, Tasks, is shared and can outlive the scheduler. To shut
 * down, close() cancels and wait_idle() then waits for `running` to reach zero.
 */
#include "drive/cache/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace tundro::cache {
namespace {

// How far a read may begin from a stream's end, in either direction, and still belong to it.
constexpr std::uint64_t kStreamReach = 32 * kBlock;

// Rounds up: 0 bytes need 0 blocks, kBlock bytes 1, and kBlock + 1 bytes 2.
std::uint64_t ceil_blocks(std::uint64_t bytes) {
    return (bytes + kBlock - 1) / kBlock;
}

}  // namespace

// Span tasks run on a bounded pool of fetch workers, made as work comes and gone after a while
// idle; the probe is a thread of its own. `running` counts both, so that a close can wait.
struct Scheduler::Tasks {
    struct Job {
        // Keeps the scheduler alive while the job is queued or flying.
        std::shared_ptr<Scheduler> self;
        std::shared_ptr<Span> span;
        std::size_t file = 0;
    };
    std::mutex mutex;
    std::condition_variable cv;    // `running` dropped
    std::condition_variable work;  // a job came, became wanted, or a background place came free
    // Raised when work is queued, not when it starts, so a wait for zero covers the queue too.
    std::size_t running = 0;
    std::deque<Job> queue;
    // `workers` counts pool threads, `idle` those asleep in work(), and `background` the jobs in
    // flight that were unwanted when taken.
    std::size_t workers = 0, idle = 0, background = 0;
    std::size_t max_workers = 1, max_background = 1;
    bool closing = false;

    // The next job a worker may take: wanted spans first, read-ahead while it has places.
    std::optional<Job> pick() {
        // Needs the mutex held. When no span is wanted and the read-ahead places are full, the
        // jobs stay queued and the caller gets nothing.
        auto it = std::ranges::find_if(queue, [](const Job& j) { return j.span->wanted(); });
        if (it == queue.end() && background < max_background) it = queue.begin();
        if (it == queue.end()) return std::nullopt;
        Job j = std::move(*it);
        queue.erase(it);
        return j;
    }
};

namespace {

constexpr auto kWorkerIdle = std::chrono::seconds(10);

// The body of a pool thread. The mutex is held except while a job runs, and the shared pointer
// keeps the state alive after the scheduler has gone.
void work(const std::shared_ptr<Scheduler::Tasks>& t) {
    std::unique_lock l(t->mutex);
    for (;;) {
        auto job = t->pick();
        if (!job) {
            if (t->closing) break;
            ++t->idle;
            // The predicate must accept the same jobs as pick(): a looser one would spin, a
            // stricter one would sleep beside work it could do. False means the idle time ran out,
            // and the thread ends.
            const bool more = t->work.wait_for(l, kWorkerIdle, [&] {
                return t->closing || std::ranges::any_of(t->queue, [&](const auto& j) {
                           return j.span->wanted() || t->background < t->max_background;
                       });
            });
            --t->idle;
            if (!more) break;
            continue;
        }
        // Sampled once and remembered, because a reader may arrive during the flight; the count
        // must go down exactly when it went up.
        const bool background = !job->span->wanted();
        if (background) ++t->background;
        l.unlock();
        job->self->fly(job->span, job->file);
        // Must precede l.lock(): ~Scheduler takes the same mutex, so dropping the last reference
        // while holding it would deadlock.
        job.reset();  // the scheduler may go here, on this thread
        l.lock();
        if (background) --t->background;
        --t->running;
        t->cv.notify_all();
        // A freed read-ahead place can make a queued job eligible for sleeping workers; the end of
        // a wanted job changes nothing for them.
        if (background) t->work.notify_all();
    }
    --t->workers;
}

}  // namespace

std::string_view health_name(Health h) {
    switch (h) {
        case Health::online:
            return "online";
        case Health::offline:
            return "offline";
        case Health::signed_out:
            return "signed_out";
    }
    return "online";
}

// Covers blocks first up to but not including e.
Span::Span(std::uint64_t first, std::uint64_t e, bool foreground, std::uint32_t hedges)
    : end(e),
      start(first),
      fg(foreground),
      hedged(hedges),
      changed(0),
      started_at(Clock::now()),
      progress_at(Clock::now()) {}

std::stop_token Span::token() const {
    return token_.lock()->get_token();
}
void Span::cancel() {
    token_.lock()->request_stop();
}
// Tokens handed out earlier stay tied to the old source, so a later cancel() no longer reaches
// them.
void Span::renew_token() {
    *token_.lock() = std::stop_source();
}
bool Span::is_done() const {
    return outcome_.lock()->set;
}
std::string Span::failure() const {
    return outcome_.lock()->failure;
}
// An empty failure means success. This only records the outcome; waiters asleep on `changed` need
// a signal() to look again.
void Span::finish(std::string failure) {
    auto o = outcome_.lock();
    o->set = true;
    o->failure = std::move(failure);
}
void Span::signal() {
    changed.update([](std::uint64_t& v) { ++v; });
}

Scheduler::Scheduler(Key, std::shared_ptr<Remote> remote,
                     std::vector<std::shared_ptr<FileCache>> caches, const Config& config,
                     std::shared_ptr<Stats> stats)
    : remote_(std::move(remote)),
      config_(config),
      stats_(std::move(stats)),
      lanes_(config),
      tasks_(std::make_shared<Tasks>()) {
    // Enough workers to fill every lane with wanted spans while read-ahead holds its half.
    tasks_->max_workers = 2 * std::max<std::size_t>(config_.max_lanes, 1) + 2;
    // With max_lanes at 4 there are 10 workers and 5 read-ahead places; with 0 there are 4 and 2.
    tasks_->max_background = tasks_->max_workers / 2;
    for (auto& c : caches)
        files_.push_back(std::make_unique<FileState>(std::move(c)));
}

// Workers are detached, so they are told to leave but not waited for. No job of this scheduler can
// still be queued, as each one would hold a reference to it.
Scheduler::~Scheduler() {
    reaper_.stop();
    {
        const std::scoped_lock l(tasks_->mutex);
        tasks_->closing = true;
    }
    tasks_->work.notify_all();
}

std::expected<std::shared_ptr<Scheduler>, IoError> Scheduler::with_store(
    std::shared_ptr<Remote> remote, Store& store, std::string_view project_id, const Config& config,
    std::shared_ptr<Stats> stats) {
    std::vector<std::shared_ptr<FileCache>> caches;
    // The order of files() becomes the file number used everywhere else, so the caches must keep
    // it. The first file that fails to open fails the whole call.
    for (const auto& f : remote->files()) {
        auto c = store.open_file(project_id, f.path, f.tag, f.size);
        if (!c) return std::unexpected(c.error());
        caches.push_back(std::move(*c));
    }
    return build(std::move(remote), std::move(caches), config, std::move(stats));
}

std::shared_ptr<Scheduler> Scheduler::build(std::shared_ptr<Remote> remote,
                                            std::vector<std::shared_ptr<FileCache>> caches,
                                            const Config& config, std::shared_ptr<Stats> stats) {
    auto s = std::make_shared<Scheduler>(Key{}, std::move(remote), std::move(caches), config,
                                         std::move(stats));
    // Started here because a weak pointer exists only once make_shared is done. Holding a strong
    // one between rounds would keep the scheduler alive forever.
    s->reaper_ = Worker([weak = std::weak_ptr<Scheduler>(s)](std::stop_token stop) {
        while (base::sleep_for(stop, std::chrono::milliseconds(100))) {
            const auto me = weak.lock();
            if (!me) return;
            me->reap_idle();
            me->tend_workers();
        }
    });
    return s;
}

void Scheduler::set_events(std::string project_id, HealthEvents events) {
    *events_.lock() = std::pair(std::move(project_id), std::move(events));
}

std::uint64_t Scheduler::max_blocks() const {
    return std::max<std::uint64_t>(config_.max_span / kBlock, 1);
}

// `end` is exclusive and must be greater than offset, or `end - 1` names the wrong block. The plan
// tells how far the foreground fetch may reach (`until`), what to read ahead, and which stream to
// pass to stream_done.
ReadPlan Scheduler::note_read(std::size_t f, std::uint64_t offset, std::uint64_t end) {
    auto& fs = *files_[f];
    const auto first = offset / kBlock;
    const auto last = (end - 1) / kBlock;
    const auto count = fs.cache->block_count();
    const auto size = fs.cache->size();
    const auto now = Clock::now();
    ReadPlan plan;

    auto st = fs.streams.lock();
    // The first read, or one after a long pause, counts as opening the file and also asks for its
    // head and tail.
    if (!st->last_read || now - *st->last_read > config_.reopen_idle) {
        bump(stats_->opens);
        const auto headb = ceil_blocks(std::min(size, config_.head));
        // x is where the file's last block begins and t where its tail begins; neither reaches
        // back into the head, so the ranges do not overlap each other.
        const auto x = config_.tail == 0 ? count : std::max(count == 0 ? 0 : count - 1, headb);
        auto t = size >= config_.tail ? (size - config_.tail) / kBlock : 0;
        t = std::max(t, headb);
        if (config_.tail == 0) t = x;  // no tail at all, also when the last block is short
        const auto outside = [&](std::uint64_t b) { return b < first || b > last; };
        const auto add = [&](std::uint64_t a, std::uint64_t b) {
            if (a < b) plan.extra.emplace_back(a, b);
        };
        // With 100 full blocks, a head of 4, a tail of 2 and a read of block 0, this adds 1 to 4,
        // then 99 to 100, then 98 to 99, ends excluded: the last block goes ahead of the rest of
        // the tail.
        add(first == 0 ? last + 1 : 0, headb);
        add(outside(x) ? x : last + 1, count);
        add(outside(t) ? t : last + 1, x);
    }
    st->last_read = now;

    const auto found = std::ranges::find_if(st->list, [&](const Stream& s) {
        // Written as two sums because a difference of unsigned offsets would wrap when the read
        // lies on the other side.
        return offset <= s.end + kStreamReach && s.end <= offset + kStreamReach;
    });
    if (found != st->list.end()) {
        Stream& s = *found;
        s.last_use = now;
        // Balanced by stream_done; an active stream is not dropped for idleness.
        ++s.active;
        s.end = std::max(s.end, end);
        plan.stream = s.id;
        // Measured from where the stream began to its furthest end, so skipped gaps count. Below
        // ahead_after the pattern is not yet trusted to be sequential and nothing is read ahead.
        const auto covered = s.end - s.start;
        if (covered < config_.ahead_after) {
            plan.until = last + 1;
            return plan;
        }
        const double rate = lanes_.rate();
        const auto spanb = std::max<std::uint64_t>(lanes_.span_size_at(rate) / kBlock, 1);
        const auto lead =
            std::clamp(to_u64(rate * seconds(config_.ahead_lead)), config_.ahead_start,
                       std::max(config_.ahead_start, config_.ahead_max));
        // The window grows with the distance covered, up to what the rate delivers in the lead
        // time. With 16 MB covered, a ratio of 0.5 and a lead of 32 MB it is 8 MB. The lead is
        // never below ahead_start, which keeps these clamp bounds in order.
        const auto window = std::clamp(to_u64(static_cast<double>(covered) * config_.ahead_ratio),
                                       config_.ahead_start, lead);
        const auto wend = ceil_blocks(s.end + window);
        const auto hi = std::min(count, wend);
        const auto lo = std::max(s.ahead, last + 1);
        // Holds back small top-ups so that read-ahead goes out in useful pieces. With a window of
        // 32 blocks and spans of 8 the threshold is min(16, 8) = 8: seven new blocks wait, eight
        // are asked for. Near the end of the file the rest goes however small it is. If lo is past
        // hi the subtraction wraps, but the lo < hi test rejects that case.
        const bool narrow =
            wend < count &&
            hi - lo < std::min(std::max<std::uint64_t>(window / (2 * kBlock), 1), spanb);
        if (lo < hi && !narrow) {
            // Moves the mark so that the next read of this stream plans only blocks beyond it.
            s.ahead = hi;
            plan.ahead = BlockRange{lo, hi};
        }
        // At most one span past the read, and never less than the read itself.
        plan.until = std::max(last + 1, std::min(hi, last + 1 + spanb));
        return plan;
    }

    // A seek: make room for a new stream.
    bump(stats_->seeks);
    std::vector<std::shared_ptr<Span>> dropped;
    const auto drop = [&](std::vector<Stream>::iterator it) {
        dropped.insert(dropped.end(), it->spans.begin(), it->spans.end());
        return st->list.erase(it);
    };
    for (auto it = st->list.begin(); it != st->list.end();) {
        it = (it->active == 0 && now - it->last_use > config_.stream_idle) ? drop(it) : it + 1;
    }
    // Still full, so the least recently used stream goes, even one with an active read.
    while (!st->list.empty() && st->list.size() >= config_.max_streams) {
        drop(std::ranges::min_element(st->list, {}, &Stream::last_use));
    }
    if (!dropped.empty()) cancel_spans(f, dropped);
    const auto id = ++st->next_id;
    st->list.push_back(Stream{{}, now, id, offset, end, last + 1, 1});
    plan.stream = id;
    // A seek at block 10 that ends in block 11, with a seek span of 4 blocks, may fetch up to
    // block 14, excluded, or to the end of the file if that is nearer.
    plan.until = std::min(count, std::max(first + ceil_blocks(config_.seek_span), last + 1));
    return plan;
}

// Call with the map locked and `first` neither cached nor mapped. The span grows until a block
// that is cached or already in flight: from 10, with block 14 cached, it is 10 to 14, end
// excluded. It has at least one block whatever the limit.
std::shared_ptr<Span> Scheduler::make_span(SpanMap& map, std::size_t f, std::uint64_t first,
                                           std::uint64_t limit, bool fg, std::uint32_t hedged) {
    const auto& cache = *files_[f]->cache;
    const auto stop = std::min({first + max_blocks(), limit, cache.block_count()});
    auto e = first + 1;
    while (e < stop && !cache.has(e) && !map.contains(e))
        ++e;
    auto s = std::make_shared<Span>(first, e, fg, hedged);
    for (auto b = first; b < e; ++b)
        map[b] = s;
    bump(stats_->spans);
    return s;
}

std::shared_ptr<Span> Scheduler::new_span(SpanMap& map, std::size_t f, std::uint64_t first,
                                          std::uint64_t until, bool fg) {
    if (fg) {
        // Join a neighbour that has not started yet.
        if (const auto a = map.find(first + 1); a != map.end()) {
            const auto A = a->second;
            // A started span may already have sent its range, so only a waiting one is stretched.
            // With a maximum of 8 blocks, block 10 joins a span from 11 to 18 but not one from 11
            // to 19. The span is already queued and must not be launched twice.
            if (!A->started && A->start == first + 1 && A->end - first <= max_blocks()) {
                A->start = first;
                map[first] = A;
                bump(stats_->joins);
                return A;
            }
        }
        if (const auto b = first > 0 ? map.find(first - 1) : map.end(); b != map.end()) {
            const auto B = b->second;
            if (!B->started && B->end == first && first + 1 - B->start <= max_blocks()) {
                B->end = first + 1;
                map[first] = B;
                bump(stats_->joins);
                return B;
            }
        }
    }
    auto s = make_span(map, f, first, until, fg, 0);
    launch(s, f);
    return s;
}

// Cuts s to end before b and gives the rest its own foreground span. The old entries must be
// erased first, or make_span would stop at the first of them. If it stops early at a cached block,
// later blocks have no span until a reader asks for them again.
std::shared_ptr<Span> Scheduler::split(SpanMap& map, std::size_t f, const std::shared_ptr<Span>& s,
                                       std::uint64_t b) {
    const auto old_end = s->end.load();
    s->end = std::min(old_end, b);
    for (auto i = b; i < old_end; ++i) {
        if (const auto it = map.find(i); it != map.end() && it->second == s) map.erase(it);
    }
    // Readers waiting on s for a block past the cut wake, see that it no longer covers them, and
    // ask anew.
    s->signal();
    bump(stats_->splits);
    auto n = make_span(map, f, b, old_end, true, 0);
    launch(n, f);
    return n;
}

void Scheduler::split_at(std::size_t f, const std::shared_ptr<Span>& s, std::uint64_t b) {
    auto map = files_[f]->spans.lock();
    // Tested again under the lock, since the span may have moved on, ended or been split after the
    // caller decided.
    if (s->start < b && b < s->end && !s->is_done()) split(*map, f, s, b);
}

std::optional<Waiter> Scheduler::ensure(std::size_t f, std::uint64_t block, std::uint64_t until) {
    auto& fs = *files_[f];
    std::shared_ptr<Span> taken;
    {
        auto map = fs.spans.lock();
        // An empty result means the block needs no wait.
        if (fs.cache->has(block)) return std::nullopt;
        if (const auto it = map->find(block); it != map->end()) {
            const auto s = it->second;  // a copy: a split erases this entry
            taken = s;
            if (s->start < block) {
                // The rate is shared among the busy lanes: 40 MB/s over 4 lanes is 10 MB/s each,
                // so a block 20 MB into the span is 2 s away and splits it if split_wait is
                // shorter. The lower bounds avoid dividing by zero.
                const double per_lane =
                    lanes_.rate() / static_cast<double>(std::max<std::uint64_t>(lanes_.busy(), 1));
                const double wait =
                    static_cast<double>((block - s->start) * kBlock) / std::max(per_lane, 1.0);
                if (wait > seconds(config_.split_wait)) taken = split(*map, f, s, block);
            }
        } else {
            taken = new_span(*map, f, block, until, true);
        }
        // Counted before the map is unlocked, so code that looks at waiters under that lock sees
        // this one.
        taken->waiters.fetch_add(1);
    }
    lanes_.poke();   // a span waiting for a background lane now has a reader
    wake_workers();  // and a queued one may now go first
    return Waiter(std::move(taken));
}

// Works through the waits in order and removes each once its block is cached. True means all are
// there; false means the deadline passed or a stop came, with the remaining waits left in the
// vector.
std::expected<bool, ReadError> Scheduler::read(std::size_t f,
                                               std::vector<std::pair<std::uint64_t, Waiter>>& waits,
                                               std::uint64_t until, Clock::time_point started,
                                               std::stop_token stop, Clock::time_point deadline) {
    auto& fs = *files_[f];
    while (!waits.empty()) {
        auto& [b, w] = waits.front();
        bool split_checked = false;
        for (;;) {
            const auto s = w.span();
            // The version must be read before the cache is checked: a block stored between the
            // check and the wait then changes it, and the wait returns at once.
            const auto seen = s->changed.version();
            if (fs.cache->has(b)) break;
            bool again = true;  // ask for the block anew
            // Fails when a split or the span's own progress left the block outside it; the code
            // below then asks for a new span.
            if (s->start <= b && b < s->end) {
                if (!s->is_done()) {
                    const auto now = Clock::now();
                    if (now >= deadline || stop.stop_requested()) return false;
                    // Woken by the span's progress, or when a hedge or split may be due.
                    auto wake = deadline;
                    if (const auto due = stall_at(*s, started)) wake = std::min(wake, *due);
                    if (!split_checked && s->started)
                        wake = std::min(wake, started + config_.split_wait);
                    // The maximum stands for no deadline, so this waits without a time limit
                    // instead of computing an enormous duration.
                    if (wake == Clock::time_point::max()) {
                        s->changed.wait_changed(stop, seen);
                    } else if (wake > now) {
                        s->changed.wait_changed_for(stop, seen, wake - now);
                    }
                    // After a hedge `again` stays true, so the waiter is released and the block
                    // looked up afresh.
                    if (stalled(*s, started)) {
                        hedge(f, s);
                    } else {
                        if (!split_checked && Clock::now() - started >= config_.split_wait &&
                            s->started) {
                            split_checked = true;
                            const auto done = s->done.load();
                            const auto at = s->start.load();
                            if (done > 0 && at < b) {
                                // Uses this span's own pace: 4 blocks in 2 s is 0.5 s each, so a
                                // block 6 further on is 3 s away. With nothing done there is no
                                // pace to judge by, and the test is not repeated for this block.
                                const auto per = (Clock::now() - *s->started_at.lock()) / done;
                                if (per * (b - at) > config_.split_wait) split_at(f, s, b);
                            }
                        }
                        again = false;
                    }
                } else if (const auto why = s->failure(); !why.empty() && why != "cancelled") {
                    return std::unexpected(ReadError{why});
                }
            }
            if (!again) continue;
            w.release();
            // Without this check, a reader woken by close() would start new spans for a project
            // that is shutting down.
            if (closed_) return std::unexpected(ReadError{"cancelled"});  // the project is going
            if (const auto h = health(); h != Health::online) {
                return std::unexpected(ReadError{
                    fmt::format("{}: block {} is not on this computer", health_name(h), b)});
            }
            auto next = ensure(f, b, std::max(until, b + 1));
            if (!next) break;
            w = std::move(*next);
        }
        waits.erase(waits.begin());
    }
    return true;
}

void Scheduler::stream_done(std::size_t f, std::uint64_t id) {
    auto st = files_[f]->streams.lock();
    for (auto& s : st->list) {
        // A stream dropped by a later seek is simply not found.
        if (s.id != id) continue;
        if (s.active > 0) --s.active;
        s.last_use = Clock::now();
    }
}

std::vector<std::uint64_t> Scheduler::in_flight(std::size_t f) {
    std::vector<std::uint64_t> out;
    const auto map = files_[f]->spans.lock();
    for (const auto& [b, _] : *map)
        out.push_back(b);
    return out;
}

void Scheduler::spawn(std::function<void()> body) {
    {
        const std::scoped_lock l(tasks_->mutex);
        // Counted before the thread exists, so a wait_idle() right after this call cannot miss it.
        ++tasks_->running;
    }
    // Holds the tasks and not the scheduler, which may be destroyed when the body is released.
    const auto done = [tasks = tasks_] {
        {
            const std::scoped_lock l(tasks->mutex);
            --tasks->running;
        }
        tasks->cv.notify_all();
    };
    try {
        std::thread([done, body = std::move(body)]() mutable {
            body();
            body = nullptr;  // what it holds goes before the count drops
            done();
        }).detach();
    } catch (const std::system_error& e) {
        base::log("no thread for a task: {}", e.what());
        done();
        throw;
    }
}

// Callers such as split_at hold a file's span map here, so the tasks' mutex comes after that lock
// and must not be held while taking it.
void Scheduler::launch(std::shared_ptr<Span> span, std::size_t f) {
    {
        const std::scoped_lock l(tasks_->mutex);
        ++tasks_->running;
        tasks_->queue.push_back({shared_from_this(), std::move(span), f});
        if (tasks_->idle == 0 && tasks_->workers < tasks_->max_workers) add_worker();
    }
    tasks_->work.notify_all();
}

// With the tasks' lock held. A worker that cannot be made leaves the job queued for the ones
// there are; with none at all the reaper tries again and fails what waits.
bool Scheduler::add_worker() {
    try {
        // Captures the tasks alone; a reference to the scheduler would let an idle worker keep it
        // alive.
        auto body = [tasks = tasks_] { work(tasks); };
        (config_.start_worker ? config_.start_worker(body) : std::thread(body)).detach();
        // The new thread needs the mutex held here before it can do anything, so it cannot lower
        // the count first.
        ++tasks_->workers;
        return true;
    } catch (const std::system_error& e) {
        base::log("no thread for a transfer: {}", e.what());
        return false;
    }
}

void Scheduler::tend_workers() {
    std::vector<Tasks::Job> orphans;
    {
        const std::scoped_lock l(tasks_->mutex);
        // Nothing to do while the queue is empty or some worker lives. Otherwise a thread is tried
        // once more, and the waiting spans fail only if that fails too.
        if (tasks_->queue.empty() || tasks_->workers > 0 || add_worker()) return;
        orphans.assign(std::make_move_iterator(tasks_->queue.begin()),
                       std::make_move_iterator(tasks_->queue.end()));
        tasks_->queue.clear();
    }
    for (auto& j : orphans) {
        fail_span(j.span, j.file, "no thread for the transfer; try again");
        // Drops the job's references before the count falls, in the same order as a worker does.
        j = {};
        {
            const std::scoped_lock l(tasks_->mutex);
            --tasks_->running;
        }
        tasks_->cv.notify_all();
    }
}

// The empty lock keeps a wake from falling between a worker's check and its sleep, as in
// Lanes::poke.
void Scheduler::wake_workers() {
    { const std::scoped_lock l(tasks_->mutex); }
    tasks_->work.notify_all();
}

void Scheduler::close() {
    // Set before anything is cancelled, so that readers woken by the cancelling find it and give
    // up.
    closed_ = true;
    closing_.request_stop();
    cancel_all();
    lanes_.poke();
}

// Never call this from a task or pool worker: its own job is counted, so the wait would not end.
void Scheduler::wait_idle() {
    std::unique_lock l(tasks_->mutex);
    tasks_->cv.wait(l, [&] { return tasks_->running == 0; });
}

}  // namespace tundro::cache
