// The shared state of one download and the steps of its run. Internal to the download engine
// and its tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/http.h"
#include "base/sync.h"
#include "base/time.h"
#include "engine/download/download.h"
#include "engine/transfer/inflight.h"

namespace tundro::download {

// The failure of one file's download step.
struct FileErr {
    enum class Kind { halt, stopped, failed, restart };
    Kind kind = Kind::stopped;
    Stop stop;             // halt
    std::string text;      // failed
    bool rebatch = false;  // restart

    static FileErr halt(Stop s) { return {Kind::halt, std::move(s), {}, false}; }
    static FileErr stopped() { return {Kind::stopped, {}, {}, false}; }
    static FileErr failed(std::string t) { return {Kind::failed, {}, std::move(t), false}; }
    static FileErr restart(bool rebatch) { return {Kind::restart, {}, {}, rebatch}; }
    bool operator==(const FileErr&) const = default;
};

// A counting semaphore whose waits end when a stop is requested.
class Slots {
  public:
    explicit Slots(std::uint64_t n) : free_(n) {}
    bool acquire(std::stop_token stop);
    void acquire();
    void release();

    // One slot held while it lives; given back on every way out of its scope.
    class Held {
      public:
        explicit Held(Slots* slots) : slots_(slots) {}
        Held(Held&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
        Held& operator=(Held&&) = delete;
        ~Held() { release(); }
        explicit operator bool() const { return slots_ != nullptr; }
        void release() {
            if (slots_) std::exchange(slots_, nullptr)->release();
        }

      private:
        Slots* slots_;
    };
    // A held slot, or an empty one when the stop came first.
    Held hold(std::stop_token stop) { return Held(acquire(std::move(stop)) ? this : nullptr); }
    Held hold() {
        acquire();
        return Held(this);
    }

  private:
    base::Guarded<std::uint64_t> free_;
    std::condition_variable_any cv_;
};

// The current signed address of one file.
struct GrantState {
    std::string url;
    std::string grant;
    std::int64_t expires_at = 0;  // 0: unknown
    std::int64_t issued_at = 0;
    std::uint64_t generation = 0;

    // Renew when no more than min(half the lifetime, margin) is left.
    bool due(std::int64_t margin_seconds, std::int64_t now) const;
};

struct Meta {
    std::optional<std::string> md5;
    std::optional<std::string> md5_at;
    std::uint64_t size = 0;
};

// One file of a download as planned; shared by planning, renewals and the file's task.
struct FileJob {
    FileJob(std::string key, fileref::FileRef ref)
        : key(std::move(key)), file_ref(std::move(ref)) {}

    std::string key;
    std::filesystem::path path;
    std::filesystem::path part_path;
    std::vector<std::string> segments;
    fileref::FileRef file_ref;
    std::uint64_t range_bytes = 0;
    base::Guarded<Meta> meta;
    base::Guarded<std::optional<std::string>> etag;
    // The address lock: held across a renewal, so one renewal serves every range of the file.
    base::Guarded<GrantState> grant;
    std::atomic<std::uint32_t> restarts{0};
    std::atomic<std::uint32_t> mismatches{0};  // checksum mismatches seen by this job
    bool was_done = false;

    std::uint64_t size() const { return meta.lock()->size; }
    std::vector<std::string> part_segs() const;
};
using JobPtr = std::shared_ptr<FileJob>;

// What one collection of pages found.
struct Collected {
    std::vector<fileref::FastFile> files;
    std::vector<fileref::FileRef> in_browser;
    std::vector<fileref::FileRef> gone;
};

// Ranges written but not yet made durable and recorded.
struct Unsynced {
    base::Guarded<std::map<std::uint64_t, std::uint64_t>> partial;
    base::Guarded<std::vector<std::uint64_t>> finished;
};

// The model lock's data.
struct Model {
    transfer::Transfer transfer;
    transfer::Rate rate;
    transfer::Instant last_progress{};
    std::map<std::string, std::size_t> index;
    std::uint64_t received = 0;
    std::uint64_t offline_waiters = 0;
    std::uint64_t throttled_waiters = 0;
    std::uint64_t checking = 0;
    std::optional<base::SysTime> checked_at;
};

enum class WaiterKind { offline, throttled };

// The answer to a request whose status is not retried: its head, and what cut the body short.
struct Answer {
    long status = 0;
    base::HttpHeaders headers;
    std::optional<base::HttpError> body_error;
};

class Inner : public std::enable_shared_from_this<Inner> {
  public:
    Inner(Source source, std::string id, DownloadOptions options, Environment env, Ledger ledger,
          base::HttpClient client);

    // Run and stop.
    Outcome run();
    void pause();
    void cancel();
    void publish();
    void tick(transfer::Instant now);

    // Persistence.
    void save_transfer(std::string_view state);
    std::uint64_t ledger_bytes(Ledger& ledger, const FileRow& row);
    void fill_files(Model& model, const std::vector<std::pair<FileRow, std::uint64_t>>& rows);
    void reload_files();
    void restore_view();

    // Sources, batches and planning.
    std::expected<Collected, FileErr> collect(const BatchRequest& request, std::stop_token stop);
    std::expected<std::vector<JobPtr>, FileErr> plan(std::stop_token stop);
    std::expected<LinkAssets, FileErr> listing(std::stop_token stop);
    // Rows a plan writes at its end, all at once: a plan cut short (a crash, a pause) leaves none,
    // so the next run is still a new download that lists everything again.
    using PlannedRows = std::vector<std::pair<std::int64_t, FileRow>>;
    void put_failed(std::string_view key, std::string_view path, std::uint64_t size,
                    std::string_view text, std::int64_t& position, PlannedRows& rows);

    // Grants.
    std::expected<void, FileErr> refresh_locked(FileJob& job, GrantState& grant,
                                                std::stop_token stop);
    std::expected<bool, FileErr> rebatch_locked(FileJob& job, GrantState& grant,
                                                std::stop_token stop);
    std::expected<bool, FileErr> rebatch(FileJob& job, std::stop_token stop);
    std::expected<bool, FileErr> apply(FileJob& job, const fileref::FastFile& file,
                                       GrantState& grant);

    // Files. A file is fetched, then waits for verification without holding a fetching slot,
    // and is fetched again after a mismatch; each step says what comes next.
    enum class Next { verify, fetch, done };
    std::expected<Next, Stop> fetch_step(FileJob& job, bool first, std::stop_token stop);
    std::expected<Next, Stop> verify_step(FileJob& job, std::stop_token stop);
    std::optional<transfer::FileState> already_there(FileJob& job, std::stop_token stop);
    void set_file(std::string_view key, transfer::FileState state,
                  std::optional<std::string> error = std::nullopt);
    // Records a whole file as verified or unchecked and drops its ranges in one unit.
    std::expected<void, Stop> finish_file(FileJob& job, transfer::FileState state);
    std::expected<void, Stop> reset_file(FileJob& job);
    // The run's failure for a ledger write that did not happen.
    static Stop ledger_failed(const LedgerError& error);

    // Threads: a std::system_error from spawn means the system has none to give.
    std::jthread spawn(ThreadFor what, std::function<void(std::stop_token)> body) const;
    std::function<std::jthread(std::function<void(std::stop_token)>)> spawner(ThreadFor what) const;

    // Ranges and requests.
    std::expected<void, FileErr> download_ranges(FileJob& job, std::stop_token stop);
    std::expected<Answer, FileErr> send(
        std::string_view method, std::optional<std::pair<std::uint64_t, std::uint64_t>> range,
        FileJob& job, const base::BodySink& sink, std::stop_token stop);
    std::chrono::milliseconds backoff(std::uint32_t n) const;
    bool sleep(std::chrono::milliseconds delay, std::stop_token stop);
    bool etag_ok(FileJob& job, const std::optional<std::string>& etag);
    void add_bytes(std::string_view key, std::uint64_t n);
    void set_file_bytes(std::string_view key, std::uint64_t bytes);

    // Counts one waiter of a kind while it lives.
    class Waiting {
      public:
        Waiting(Inner& inner, WaiterKind kind);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

      private:
        Inner& inner_;
        WaiterKind kind_;
    };

    std::int64_t unix_now() const { return env_.unix_now ? env_.unix_now() : now_unix(); }
    bool is_selection() const { return source_.assets() != nullptr; }
    std::string gone_text() const;

    const Source source_;
    const std::string id_;
    const DownloadOptions options_;
    const Environment env_;
    base::HttpClient client_;
    std::shared_ptr<base::Watch<transfer::Transfer>> progress_;
    base::Guarded<Ledger> ledger_;
    base::Guarded<Model> model_;
    transfer::InFlight inflight_;
    std::atomic<std::uint64_t> fetched_{0};
    Slots file_slots_;
    Slots verify_slots_;
    base::Guarded<std::map<std::string, JobPtr>> jobs_;
    std::mutex run_lock_;  // held for a whole run; cancel takes it to wait for the run's end
    struct StopState {
        std::stop_source source;
        std::optional<Stop> reason;
    };
    base::Guarded<StopState> stop_;
    base::Guarded<std::vector<std::jthread>> reports_;

  private:
    std::expected<void, Stop> run_inner(std::stop_token stop);
    std::expected<void, Stop> run_files(const std::vector<JobPtr>& planned, std::stop_token stop);
    void write_mhl();
    bool report_done(const fileref::FileRef& ref, const std::string& grant, std::uint64_t size);
    template <typename T, typename Call>
    std::expected<T, FileErr> link_call(Call&& call, std::stop_token stop);
    std::expected<void, FileErr> fetch_range(FileJob& job, int fd, Unsynced& unsynced,
                                             std::uint64_t index, std::uint64_t already,
                                             std::stop_token stop);
    std::expected<void, FileErr> make_durable(FileJob& job, int fd, Unsynced& unsynced);
    std::expected<bool, FileErr> after_forbidden(FileJob& job, std::uint64_t generation,
                                                 std::stop_token stop);
};

// The failure of a link call as a file failure.
FileErr file_err(const LinkError& error);
// Whether the source lets a signed address be fetched.
bool source_url_ok(const Source& source, const std::string& url);

}  // namespace tundro::download
