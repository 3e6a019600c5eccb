// Watch folders against `find`: (1) one full pass of a folder of 100,000 files in 1,000
// folders, in each state a pass meets (every file new, every file settling, every file already
// sent, and a pass that hands a batch off), beside `find DIR -printf '%p %s %T@\n'`; (2) with the
// real clock and rules, 1,000 files written into a watched folder at once: the time from each
// file's last write to its hand-off to a send, less the settle time.
// Usage: watch_bench [--quick] [--dir DIR] [--rounds R]
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/watch/tests/watch_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tundro;
using namespace tundro::watch;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace wt = tundro::watch::testing;
namespace st = tundro::send::testing;

double seconds_since(Steady::time_point t) {
    return std::chrono::duration<double>(Steady::now() - t).count();
}

// One time in seconds per round. Both summaries return 0 when no round ran.
struct Times {
    std::vector<double> v;
    double best() const { return v.empty() ? 0 : *std::ranges::min_element(v); }
    double median() const {
        // Sorts a copy, so v keeps the order of the rounds.
        auto s = v;
        std::ranges::sort(s);
        if (s.empty()) return 0;
        // An even count takes the mean of the two middle values: 1, 2, 3 and 10 give 2.5.
        return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
    }
};

// Creates or empties the file and reports success only if every byte was written and the close
// succeeded too.
bool touch(const fs::path& p, std::string_view bytes) {
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // close stands first so that it runs even after a short write; with the operands swapped, a
    // failed write would leak the descriptor.
    return ::close(fd) == 0 && ok;
}

// tops x subs folders of `files` one-byte files each, made once and kept.
bool make_tree(const fs::path& tree, int tops, int subs, int files) {
    // The marker lies beside the tree, not inside it, so neither find nor the walk counts it. It
    // is written last: a tree left half made by an interrupted run has no marker and is built
    // again from nothing.
    const fs::path done = tree.parent_path() / (tree.filename().string() + ".complete");
    if (fs::exists(done)) return true;
    std::error_code ec;
    fs::remove_all(tree, ec);
    for (int t = 0; t < tops; ++t) {
        for (int s = 0; s < subs; ++s) {
            const fs::path dir = tree / fmt::format("day{:02}", t) / fmt::format("card{:03}", s);
            // An error here isn't checked on its own, because the first touch in a missing folder
            // fails and ends the build.
            fs::create_directories(dir, ec);
            for (int f = 0; f < files; ++f) {
                if (!touch(dir / fmt::format("clip{:03}.mov", f), "x")) return false;
            }
        }
    }
    return touch(done, "");
}

// Time (steady clock) each file was handed to a send.
class TimedSends final : public Sends {
  public:
    explicit TimedSends(fs::path dir) : inner_(std::move(dir)) {}
    std::expected<std::shared_ptr<BatchJob>, SendError> create_batch(
        const BatchOrder& order, std::vector<PlannedFile> files) override {
        // Taken before the inner call, so the time needed to create the batch isn't counted as
        // hand-off delay.
        const auto at = Steady::now();
        {
            // The lock covers only the bookkeeping and is released before the inner create_batch.
            // emplace leaves an existing entry alone, so a file handed over twice keeps its first
            // time.
            auto h = handed_.lock();
            for (const auto& f : files)
                h->emplace(f.local_path.string(), at);
        }
        return inner_.create_batch(order, std::move(files));
    }
    std::expected<std::shared_ptr<BatchJob>, SendError> load(std::string_view id) override {
        return inner_.load(id);
    }
    bool grows() const override { return inner_.grows(); }
    // Returns a copy made under the lock, so the caller can compare and search it while the watch
    // thread goes on adding entries.
    std::map<std::string, Steady::time_point> handed() const { return *handed_.lock(); }

  private:
    wt::RecordingSends inner_;
    base::Guarded<std::map<std::string, Steady::time_point>> handed_;
};

struct Bench {
    fs::path base;
    int rounds = 3;
    bool quick = false;
    bool open_check = true;  // the open-for-writing pass takes minutes at the full size
};

// Ends the process if the server can't start, so callers get a usable pointer without checking.
std::unique_ptr<testkit::Standin> standin() {
    testkit::Options options;
    options.seed = st::seed_with();
    auto s = testkit::Standin::start(options);
    if (!s) {
        fmt::print(stderr, "stand-in: {}\n", s.error().message());
        std::exit(1);
    }
    // Answers with no cap reached and 2^50 bytes remaining, far more than the files of either
    // benchmark need.
    wt::answer_status(**s, {{"cap_reached", false}, {"remaining_bytes", 1ull << 50}});
    return std::move(*s);
}

int passes(const Bench& b) {
    // The quick and full trees have their own names, so switching between the two doesn't force a
    // rebuild.
    const fs::path tree = b.base / (b.quick ? "watch-bench-tree-quick" : "watch-bench-tree");
    // 10 tops × 100 subfolders × 100 files make 100,000 files; a quick run has 10 × 10 × 100 =
    // 10,000.
    const int subs = b.quick ? 10 : 100;
    if (!make_tree(tree, 10, subs, 100)) {
        fmt::print(stderr, "watch_bench: cannot make the tree under {}\n", b.base.string());
        return 1;
    }
    auto s = standin();
    const fs::path data = b.base / fmt::format("watch-bench-data-{}", ::getpid());
    // With a clock moved by hand, the settle time passes at once and only the work of a pass is
    // measured.
    auto clock = std::make_shared<wt::FakeClock>();
    auto sends = std::make_shared<wt::RecordingSends>(data);
    const WatchEnv env{st::api_of(*s), data, sends, clock};
    WatchTuning tuning;
    // Open-for-writing only runs on settled files; it is timed in the hand-off below by a pass
    // of its own.
    tuning.check_open = false;
    auto added = Watch::add(env, wt::folder_of(tree), tuning);
    if (!added) {
        fmt::print(stderr, "watch_bench: {}\n", added.error().message());
        return 1;
    }
    added->confirm();
    // A copy of the folder's row, from which each round below builds a fresh Watch for the same
    // folder.
    const WatchRow row = *added->inner()->row.lock();
    std::vector<WatchFileRow> sent;
    const auto scan = walk(tree);
    for (const auto& [rel, seen] : *scan) {
        // Size and modification time come from a walk of the same tree, so a pass given these rows
        // finds each file exactly as it was recorded when sent.
        sent.push_back({rel, static_cast<std::int64_t>(seen.size), seen.mtime_ns, "sent", "s0", 1});
    }
    wt::RecordingHooks hooks;

    Times find, walk_only, first, settling, steady, handing, handing_open;
    // The doubled backslash leaves \n for find itself to interpret. The command goes through
    // std::system, so the time of starting a shell is part of find's figure.
    const std::string find_cmd =
        fmt::format("find '{}' -printf '%p %s %T@\\n' > /dev/null", tree.string());
    const auto time = [](auto&& f) {
        const auto t0 = Steady::now();
        f();
        return seconds_since(t0);
    };
    for (int round = 0; round < b.rounds; ++round) {
        find.v.push_back(time([&] {
            if (std::system(find_cmd.c_str()) != 0) fmt::print(stderr, "find failed\n");
        }));
        walk_only.v.push_back(time([&] { (void)walk(tree); }));

        auto ledger = Ledger::open(data);
        if (!ledger) return 1;
        {  // every file new, then every file settling
            // The empty list means that no file is known yet, which makes all of them new to the
            // first pass.
            auto w = Watch::with(env, std::move(*ledger), row, {}, tuning);
            // Shared by the passes of this Watch, so the cost of starting the file events falls on
            // the first one alone.
            std::unique_ptr<FolderEvents> events;
            first.v.push_back(time([&] { (void)w.inner()->pass(hooks, events); }));
            // The clock hasn't moved since the first pass, so every file is known but not yet
            // settled. The three passes depend on this order: new, settling, then due once the
            // clock is advanced.
            settling.v.push_back(time([&] { (void)w.inner()->pass(hooks, events); }));
            clock->advance(tuning.settle);
            handing.v.push_back(time([&] { (void)w.inner()->pass(hooks, events); }));
        }
        // Done in the first round only because it is slow, so its best and median are the same
        // number.
        if (round == 0 &&
            b.open_check) {  // the same with the open-for-writing check of every settled file
            WatchTuning open = tuning;
            open.check_open = true;
            auto w = Watch::with(env, std::move(*Ledger::open(data)), row, {}, open);
            std::unique_ptr<FolderEvents> events;
            (void)w.inner()->pass(hooks, events);
            clock->advance(tuning.settle);
            handing_open.v.push_back(time([&] { (void)w.inner()->pass(hooks, events); }));
        }
        {  // every file already sent: the pass a quiet folder makes every minute
            auto w = Watch::with(env, std::move(*Ledger::open(data)), row, sent, tuning);
            std::unique_ptr<FolderEvents> events;
            (void)w.inner()->pass(hooks, events);  // starts the file-event watcher
            steady.v.push_back(time([&] { (void)w.inner()->pass(hooks, events); }));
        }
    }
    fmt::print("watch_bench pass: {} files in {} folders, {} round(s), best / median seconds\n",
               scan->size(), 10 * subs, b.rounds);
    // Best is divided by find's best and median by find's median; 2.00 means twice as long as
    // find.
    const auto line = [&](std::string_view what, const Times& t) {
        fmt::print("  {:<44} {:8.3f} {:8.3f}   ratio to find {:6.2f} {:6.2f}\n", what, t.best(),
                   t.median(), t.best() / find.best(), t.median() / find.median());
    };
    line("find -printf '%p %s %T@\\n'", find);
    line("walk alone", walk_only);
    line("pass, every file new (+ starting inotify)", first);
    line("pass, every file settling", settling);
    line("pass, every file already sent", steady);
    line("pass handing off 500 of them", handing);
    // Left out when the check was switched off, as its empty Times would print as zeros.
    if (!handing_open.v.empty()) line("pass handing off 500, open-for-writing check", handing_open);
    std::error_code ec;
    // Only this run's data folder goes; the tree stays for the next run.
    fs::remove_all(data, ec);
    return 0;
}

// Measures the delay with a live watch thread and the steady clock, so a full run lasts at least
// the settle time. Returns 0 only if every file was handed off, whatever the delays were.
int latency(const Bench& b) {
    const int count = b.quick ? 100 : 1000;
    WatchTuning tuning;  // the product's rules: settle 30 s, polls of 5 s and 60 s
    if (b.quick) {
        tuning.settle = 3s;
        tuning.poll_busy = 500ms;
        tuning.debounce = 100ms;
    }
    auto s = standin();
    const fs::path root = b.base / fmt::format("watch-bench-arrive-{}", ::getpid());
    // The watched folder and the data folder are siblings under root, so the ledger's own writes
    // don't show up as arriving files.
    const fs::path folder = root / "Drop";
    fs::create_directories(folder);
    auto sends = std::make_shared<TimedSends>(root / "data");
    const WatchEnv env{st::api_of(*s), root / "data", sends, std::make_shared<SteadyClock>()};
    auto w = Watch::add(env, wt::folder_of(folder), tuning);
    if (!w) return 1;
    wt::RecordingHooks hooks;
    std::jthread task([&] { w->run(hooks); });
    std::this_thread::sleep_for(2s);  // the first pass is over: the folder waits, idle

    std::map<std::string, Steady::time_point> written;
    const std::string bytes(64 * 1024, 'x');
    for (int i = 0; i < count; ++i) {
        const fs::path p = folder / fmt::format("shot{:04}.mov", i);
        if (!touch(p, bytes)) return 1;
        // Taken after touch has closed the file, so it is never earlier than the last write. The
        // key is the same full path string that TimedSends records.
        written.emplace(p.string(), Steady::now());
    }
    // An upper bound in case some files never arrive: 30 + 20 × 5 + 60 = 190 s with the normal
    // rules, 3 + 10 + 60 = 73 s in a quick run.
    const auto guard = Steady::now() + tuning.settle + 20 * tuning.poll_busy + 60s;
    while (sends->handed().size() < written.size() && Steady::now() < guard) {
        std::this_thread::sleep_for(20ms);
    }
    w->stop();
    // Assigning an empty jthread joins the old one, so run has returned before the results are
    // read. stop must come first, because the lambda takes no stop token and the join would
    // otherwise wait on a loop that nobody ended.
    task = {};
    const auto handed = sends->handed();
    std::vector<double> late;
    for (const auto& [path, at] : written) {
        const auto h = handed.find(path);
        // A file never handed off has no delay to report. It still shows in the printed count and
        // in the exit code.
        if (h == handed.end()) continue;
        // Written at 0 s and handed off at 32.1 s with a settle time of 30 s, a file counts as 2.1
        // s late.
        late.push_back(std::chrono::duration<double>(h->second - at - tuning.settle).count());
    }
    std::ranges::sort(late);
    const double poll = std::chrono::duration<double>(tuning.poll_busy).count();
    fmt::print(
        "watch_bench hand-off: {} files written at once; {} handed off; settle {} s, poll "
        "{} s\n",
        count, late.size(), std::chrono::duration<double>(tuning.settle).count(), poll);
    if (!late.empty()) {
        fmt::print(
            "  last write to hand-off, less the settle time: min {:.2f} s, median {:.2f} s, "
            "max {:.2f} s ({} one poll interval)\n",
            late.front(), late[late.size() / 2], late.back(),
            late.back() < poll ? "under" : "NOT under");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return late.size() == written.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Bench b{fs::temp_directory_path()};
    bool pass_only = false, latency_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--quick") {
            b.quick = true;
        } else if (a == "--dir" && i + 1 < argc) {
            b.base = argv[++i];
        } else if (a == "--rounds" && i + 1 < argc) {
            // atoi gives 0 for text that isn't a number. Raising it to 1 ensures each list of
            // times has an entry for the ratios to divide by.
            b.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--no-open") {
            b.open_check = false;
        } else if (a == "--pass") {
            pass_only = true;
        } else if (a == "--latency") {
            latency_only = true;
        } else {
            fmt::print(
                stderr,
                "usage: watch_bench [--quick] [--dir DIR] [--rounds R] [--no-open] [--pass | "
                "--latency]\n");
            return 2;
        }
    }
    int rc = 0;
    // The results are combined with |=, so a failure of the passes doesn't keep the latency part
    // from running and still reaches the exit code.
    if (!latency_only) rc |= passes(b);
    if (!pass_only) rc |= latency(b);
    return rc;
}
