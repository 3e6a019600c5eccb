// The shared state of one watch folder and the steps of its task. The app uses Watch
// (watch.h); this is for the folder's own files and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/guarded.h"
#include "base/sync.h"
#include "engine/watch/events.h"
#include "engine/watch/walk.h"
#include "engine/watch/watch.h"

namespace tundro::watch {

// A file version a ledger row covers.
struct FileKey {
    std::string rel_path;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    auto operator<=>(const FileKey&) const = default;
};

// A FileKey to look up without copying its path (a pass asks once per file).
struct FileKeyRef {
    std::string_view rel_path;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

struct FileKeyOrder {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        return std::tuple(std::string_view(a.rel_path), a.size, a.mtime_ns) <
               std::tuple(std::string_view(b.rel_path), b.size, b.mtime_ns);
    }
};

struct Obs {
    Seen seen;
    Instant first_seen{};  // since when it has had its present size and time
    bool grew = false;     // its size rose at its last change
};

struct Mem {
    std::optional<std::int64_t> last_sent_at;
    std::optional<std::string> message;
    std::optional<Instant> held_until;
    std::optional<Instant> cap_since;
    std::set<FileKey, FileKeyOrder> known;
    // The keys of rows that earlier versions wrote, names as shown.
    std::set<FileKey, FileKeyOrder> known_as_shown;
    std::map<std::string, Obs> obs;  // by relative path, the names' bytes as on disk
    std::uint64_t sent_count = 0;
    std::shared_ptr<BatchJob> current;
    bool missing = false;

    // Whether a ledger row covers this version of the file. Rows of earlier versions of the
    // app hold a name that is not UTF-8 as it was shown, with U+FFFD; a row written for a real
    // U+FFFD name covers only that name.
    bool covers(std::string_view rel, std::uint64_t size, std::int64_t mtime_ns) const;
};

struct Candidate {
    std::string rel;
    Seen seen;
};

// The candidates whose file is still as the walk saw it (size and mtime); a writer that
// appended and closed while the open-for-writing check ran is not found by that check.
std::vector<Candidate> still_as_seen(std::vector<Candidate> list);

struct BatchEntry {
    std::string rel;
    Seen seen;
    bool growing = false;
};

class Inner : public std::enable_shared_from_this<Inner> {
  public:
    Inner(WatchEnv env, Ledger ledger, WatchRow row, const WatchTuning& tuning);

    const std::string id;
    const WatchEnv env;
    const WatchTuning tuning;
    std::stop_source token;
    base::Watch<bool> stopped{false};
    base::Guarded<Ledger> ledger;
    base::Guarded<WatchRow> row;
    base::Guarded<Mem> mem;
    base::Notify wake;
    std::atomic<bool> running{false};

    Instant now() const { return env.clock->now(); }

    // The loop.
    void run(WatchHooks& hooks);
    // One pass: the wait before the next (zero: at once), or nothing when stopped.
    std::optional<Duration> pass(WatchHooks& hooks, std::unique_ptr<FolderEvents>& events);
    bool held();
    void hold(Duration duration, std::optional<std::string> message);
    bool cap_due();
    bool hand_off(const std::vector<Candidate>& ready, const std::vector<Candidate>& growing,
                  WatchHooks& hooks);
    std::unique_ptr<FolderEvents> file_events();

    // Batches and their rows.
    std::expected<std::shared_ptr<BatchJob>, std::string> start_batch(
        const std::vector<BatchEntry>& entries);
    void run_batch(const std::shared_ptr<BatchJob>& job, WatchHooks& hooks);
    template <typename F>
    void save_row(F&& change) {
        WatchRow copy = row.with([&](WatchRow& r) {
            change(r);
            return r;
        });
        (void)ledger.lock()->put_watch(copy);  // the next save writes what failed now
    }
    void set_state(WatchState state);
    void finish_files(const std::shared_ptr<BatchJob>& job, std::optional<SendOutcome> outcome) {
        finish_files_releasing(job, outcome, false);
    }
    void finish_files_releasing(const std::shared_ptr<BatchJob>& job,
                                std::optional<SendOutcome> outcome, bool release);
    void reload_known();
    void adopt(WatchHooks& hooks);

    // Rebuilds known, sent_count and last_sent_at from file rows.
    static void know(Mem& mem, std::span<const WatchFileRow> files);
};

// Looks that may hang (a stat of a dead network folder), at most one at a time per key: a
// caller that comes while one runs waits for that one instead of starting another, so a hung
// folder holds one thread however often it is asked about.
class Looks {
  public:
    // The look's answer, or false when it has not answered within `limit`.
    bool answer(const std::string& key, std::function<bool()> look,
                std::chrono::milliseconds limit);

  private:
    struct Look {
        bool done = false;
        bool answer = false;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::map<std::string, std::shared_ptr<Look>> running;
    };
    // Shared with the look threads, which may outlive this object.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tundro::watch
