// The read scheduler of one mounted project: reads of remote files become ranged reads of whole
// 1 MiB blocks into the block cache, each block fetched once however many readers want it.
// A run of blocks fetched by one request is a Span, fetched by a task of its own; readers wait
// on the span that will deliver their block through a Waiter. Read-ahead, hedging of stalled
// spans, cancellation and the link health live here too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/sync.h"
#include "drive/cache/config.h"
#include "drive/cache/file_cache.h"
#include "drive/cache/lanes.h"
#include "drive/cache/remote.h"
#include "drive/cache/stats.h"
#include "drive/cache/store.h"
#include "drive/cache/worker.h"

namespace tundro::cache {

using Clock = std::chrono::steady_clock;

enum class Health : std::uint8_t { online = 0, offline = 1, signed_out = 2 };
std::string_view health_name(Health h);

// Told of every change of the link health: project id, new state name, detail.
using HealthEvents = std::function<void(const std::string& project, std::string_view state,
                                        std::string_view detail)>;

class Span {
  public:
    Span(std::uint64_t first, std::uint64_t end, bool fg, std::uint32_t hedged);

    std::atomic<std::uint64_t> end;
    std::atomic<std::uint64_t> start;  // first block not yet delivered
    std::atomic<std::size_t> waiters{0};
    std::atomic<std::uint64_t> done{0};  // blocks delivered by the current transfer
    std::atomic<bool> fg;
    std::atomic<bool> started{false};
    const std::uint32_t hedged;
    base::Watch<std::uint64_t> changed;
    base::Guarded<Clock::time_point> started_at;
    base::Guarded<Clock::time_point> progress_at;

    [[nodiscard]] std::stop_token token() const;
    void cancel();
    void renew_token();
    [[nodiscard]] bool is_done() const;
    // The failure text; empty for success. Only meaningful once is_done().
    [[nodiscard]] std::string failure() const;
    void finish(std::string failure);
    void signal();
    [[nodiscard]] bool wanted() const { return waiters.load() > 0 || fg.load(); }

  private:
    base::Guarded<std::stop_source> token_;
    struct Outcome {
        bool set = false;
        std::string failure;
    };
    base::Guarded<Outcome> outcome_;
};

// A reader's claim on a span; dropping it lowers the span's waiters.
class Waiter {
  public:
    Waiter() = default;
    explicit Waiter(std::shared_ptr<Span> s) : span_(std::move(s)) {}
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&& o) noexcept {
        if (this != &o) {
            release();
            span_ = std::move(o.span_);
        }
        return *this;
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { release(); }
    [[nodiscard]] const std::shared_ptr<Span>& span() const { return span_; }
    void release() {
        if (span_) span_->waiters.fetch_sub(1);
        span_.reset();
    }

  private:
    std::shared_ptr<Span> span_;
};

using BlockRange = std::pair<std::uint64_t, std::uint64_t>;  // first, end (exclusive)

struct ReadPlan {
    std::optional<BlockRange> ahead;
    std::vector<BlockRange> extra;  // head and tail of a file just opened
    std::uint64_t until = 0;        // this read's own spans stay below this block
    std::uint64_t stream = 0;
};

struct ReadError {
    std::string text;
    [[nodiscard]] const std::string& message() const { return text; }
};

struct Stream {
    std::vector<std::shared_ptr<Span>> spans;  // read-ahead not yet done
    Clock::time_point last_use;
    std::uint64_t id = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t ahead = 0;  // block after the last one asked ahead
    std::uint64_t active = 0;
};

struct Streams {
    std::vector<Stream> list;
    std::optional<Clock::time_point> last_read;
    std::uint64_t next_id = 0;
};

using SpanMap = std::map<std::uint64_t, std::shared_ptr<Span>>;

struct FileState {
    explicit FileState(std::shared_ptr<FileCache> c) : cache(std::move(c)) {}
    const std::shared_ptr<FileCache> cache;
    base::Guarded<SpanMap> spans;
    base::Guarded<Streams> streams;
    base::Guarded<std::set<std::uint64_t>> ahead;  // blocks read ahead and not used yet
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
  public:
    static std::expected<std::shared_ptr<Scheduler>, IoError> with_store(
        std::shared_ptr<Remote> remote, Store& store, std::string_view project_id,
        const Config& config, std::shared_ptr<Stats> stats);
    static std::shared_ptr<Scheduler> build(std::shared_ptr<Remote> remote,
                                            std::vector<std::shared_ptr<FileCache>> caches,
                                            const Config& config, std::shared_ptr<Stats> stats);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void set_events(std::string project_id, HealthEvents events);

    // Places a read of [offset, end) in a stream and plans its prefetch.
    ReadPlan note_read(std::size_t file, std::uint64_t offset, std::uint64_t end);
    // Nothing when the block is present, else a Waiter on the span that will deliver it.
    std::optional<Waiter> ensure(std::size_t file, std::uint64_t block, std::uint64_t until);
    // Waits until every listed block is present (true), the deadline passes or a stop (false,
    // the blocks still missing left in `waits`), or a span fails (ReadError).
    std::expected<bool, ReadError> read(std::size_t file,
                                        std::vector<std::pair<std::uint64_t, Waiter>>& waits,
                                        std::uint64_t until, Clock::time_point started,
                                        std::stop_token stop, Clock::time_point deadline);
    void stream_done(std::size_t file, std::uint64_t stream);
    [[nodiscard]] std::vector<std::uint64_t> in_flight(std::size_t file);

    // Read-ahead, hedging, cancellation.
    void start_ahead(std::size_t file, const ReadPlan& plan);
    std::vector<std::shared_ptr<Span>> ensure_ahead(std::size_t file, std::uint64_t first,
                                                    std::uint64_t end, std::uint64_t most);
    std::uint64_t cancel_spans(std::size_t file, const std::vector<std::shared_ptr<Span>>& spans);
    void shed_ahead();
    void reap_idle();
    // When a span a reader has waited on since `started` counts as stalled unless it moves on;
    // nullopt while it cannot (not started, done, or hedging off).
    [[nodiscard]] std::optional<Clock::time_point> stall_at(const Span& span,
                                                            Clock::time_point started) const;
    [[nodiscard]] bool stalled(const Span& span, Clock::time_point started) const;
    void hedge(std::size_t file, const std::shared_ptr<Span>& span);
    void split_at(std::size_t file, const std::shared_ptr<Span>& span, std::uint64_t block);
    void cancel_all();
    void network_changed();

    // Link health.
    void went(Health h, std::string_view detail);
    void start_probe_after(Duration delay);
    [[nodiscard]] Health health() const { return static_cast<Health>(health_.load()); }

    [[nodiscard]] std::size_t file_count() const { return files_.size(); }
    [[nodiscard]] FileState& file(std::size_t i) { return *files_[i]; }
    [[nodiscard]] Lanes& lanes() { return lanes_; }
    [[nodiscard]] const Config& config() const { return config_; }
    [[nodiscard]] Stats& stats() { return *stats_; }

    // Ends every span and probe task and lets no new transfer start; the project goes.
    void close();
    // Waits until no span or probe task runs.
    void wait_idle();

    struct Tasks;

  private:
    struct Key {};

  public:
    Scheduler(Key, std::shared_ptr<Remote> remote, std::vector<std::shared_ptr<FileCache>> caches,
              const Config& config, std::shared_ptr<Stats> stats);

  private:
    std::uint64_t max_blocks() const;
    std::shared_ptr<Span> make_span(SpanMap& map, std::size_t file, std::uint64_t first,
                                    std::uint64_t limit, bool fg, std::uint32_t hedged);
    std::shared_ptr<Span> new_span(SpanMap& map, std::size_t file, std::uint64_t first,
                                   std::uint64_t until, bool fg);
    std::shared_ptr<Span> split(SpanMap& map, std::size_t file, const std::shared_ptr<Span>& s,
                                std::uint64_t block);
    std::uint64_t cut(SpanMap& map, const std::shared_ptr<Span>& s);
    // Queues the span's task for the fetch workers.
    void launch(std::shared_ptr<Span> span, std::size_t file);
    bool add_worker();
    // Makes a worker when jobs wait and none is left, or fails those jobs when none can be made.
    void tend_workers();
    void wake_workers();
    // A thread of its own (the probe); throws when none can be made.
    void spawn(std::function<void()> body);
    // The span's outcome; its blocks leave the span map.
    void fail_span(const std::shared_ptr<Span>& span, std::size_t file, std::string failure);

  public:
    // The span task, run by a fetch worker.
    void fly(const std::shared_ptr<Span>& span, std::size_t file);

  private:
    bool back_within(Duration window);
    void probe_loop(Duration delay);

    const std::shared_ptr<Remote> remote_;
    const Config config_;
    const std::shared_ptr<Stats> stats_;
    std::vector<std::unique_ptr<FileState>> files_;
    Lanes lanes_;
    base::Guarded<std::optional<std::pair<std::string, HealthEvents>>> events_;
    std::atomic<std::uint8_t> health_{0};
    std::atomic<bool> probing_{false};
    std::atomic<bool> closed_{false};
    std::stop_source closing_;
    const std::shared_ptr<Tasks> tasks_;
    Worker reaper_;
};

}  // namespace tundro::cache
