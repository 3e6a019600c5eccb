// Files still being written: (1) the open-for-writing check of N files, a few of them held open
// for writing by a child process, beside a bare `lsof -w -F pan -- paths…` of the same files;
// (2) the part check of a 4 GiB file (page-cached) at 1, 2, 4, … threads beside `md5sum` of it.
// Usage: writers_bench [N ...] [--dir DIR] [--rounds R] [--gib G] [--part-mib M]
//                      [--no-hash] [--no-check]
// N defaults to 450 and 5000; the files and the big file are made once under DIR and kept.
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "common/watch/writers.h"
#include "engine/send/growing.h"

// Given to the spawned programs so that they run with this process's environment. POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tundro;
using Steady = std::chrono::steady_clock;

constexpr int kHeld = 5;  // files the child keeps open for writing

// Seconds of each round; the best (lowest) and the middle one.
struct Times {
    std::vector<double> v;
    double best() const { return v.empty() ? 0 : std::ranges::min(v); }
    // nth_element puts the upper middle value in its place with nothing larger before it. For an
    // even count the lower middle is therefore the maximum of the left part: 4, 1, 3, 2 gives (3 +
    // 2) / 2 = 2.5.
    double median() const {
        if (v.empty()) return 0;
        std::vector<double> sorted = v;
        const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
        std::ranges::nth_element(sorted, mid);
        if (sorted.size() % 2 == 1) return *mid;
        return (*mid + *std::max_element(sorted.begin(), mid)) / 2;
    }
};

double timed(const std::function<void()>& f) {
    const auto t = Steady::now();
    f();
    return std::chrono::duration<double>(Steady::now() - t).count();
}

// The three load averages from /proc/loadavg, printed beside the results so that a run on a busy
// machine can be told apart.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return fmt::format("{} {} {}", a, b, c);
}

// Counts the CPUs this process may run on, which can be fewer than the machine has, for instance
// under taskset. Falls back to 1 if the call fails.
std::size_t cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

// Runs a program with standard output read to its end; its exit code, or -1.
int run(std::vector<std::string> args, std::string* out = nullptr) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 puts on
    // its descriptor 1, which doesn't carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    base::Fd read_end(fds[0]);
    base::Fd write_end(fds[1]);
    // Points into args, which is taken by value so that the strings are writable and outlive the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    { const base::Fd closed(write_end.release()); }
    if (spawned != 0) return -1;
    char buf[65536];
    // read reports the end only when no write end is open any more. That is why the parent's copy
    // is closed right after the spawn; if it were still open, this loop would never finish.
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The output is read even when nobody wants it, since a child facing a full pipe would
        // block and never exit.
        if (out != nullptr) out->append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child is reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit code and gives -1, the same as a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that keeps the first kHeld files open for appending (descriptors 3, 4, …).
class Holder {
  public:
    // The child opens the files itself as part of the spawn, so this process never holds them for
    // writing. Without O_TRUNC their content stays as it is.
    explicit Holder(std::span<const std::string> files) {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        for (std::size_t i = 0; i < files.size(); ++i) {
            ::posix_spawn_file_actions_addopen(&actions, static_cast<int>(3 + i), files[i].c_str(),
                                               O_WRONLY | O_APPEND, 0);
        }
        // An hour is only an upper limit that ends the child if this process dies early; normally
        // the destructor kills it.
        const char* argv[] = {"/bin/sleep", "3600", nullptr};
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            // After a failed spawn the value of pid_ is unspecified, so it is set back to what
            // ok() and the destructor take as no child.
            pid_ = -1;
        }
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~Holder() {
        // This guard matters: kill with -1 would signal every process the user is allowed to
        // signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Copies would kill and reap the same process id twice, the second time perhaps after it was
    // given to another process.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool ok() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

std::vector<std::string> make_files(const fs::path& dir, int n) {
    fs::create_directories(dir);
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        const fs::path p = dir / fmt::format("clip{:05}.mov", i);
        // The stream is a temporary and closes at the end of the statement, so no file stays open
        // for writing here and spoils the expected answer.
        if (!fs::exists(p)) std::ofstream(p) << "x";
        paths.push_back(p.string());
    }
    return paths;
}

// Returns whether each answer of open_for_writing matched the files held. Times and ratios are
// only printed.
bool bench_check(const fs::path& base, int n, int rounds) {
    const auto paths = make_files(base / fmt::format("files{}", n), n);
    // A view into paths, which must stay unchanged while it is in use. With fewer than five files,
    // all of them are held.
    const std::span<const std::string> held(paths.data(),
                                            std::min<std::size_t>(kHeld, paths.size()));
    const Holder holder(held);
    if (!holder.ok()) return false;
    // The wait that follows gives up after 500 × 10 ms = 5 s; if the child still isn't seen as a
    // writer, the rounds run anyway and report a wrong answer.
    const std::set<std::string> want(held.begin(), held.end());
    // The child has the files open once the check sees them.
    for (int i = 0; i < 500 && watch::proc_writers(paths) != want; ++i)
        ::usleep(10'000);

    // The double dash ends the options, so every path after it is taken as a file name.
    std::vector<std::string> lsof = {"lsof", "-w", "-F", "pan", "--"};
    lsof.insert(lsof.end(), paths.begin(), paths.end());
    Times ours, scan, theirs;
    bool right = true;
    std::size_t lsof_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        std::set<std::string> got;
        ours.v.push_back(timed([&] { got = watch::open_for_writing(paths); }));
        if (got != want) {
            fmt::print("  WRONG: {} reported, {} held\n", got.size(), want.size());
            right = false;
        }
        // Times the /proc scan alone, to show how much of the full check it accounts for. Its
        // result isn't compared.
        scan.v.push_back(timed([&] { got = watch::proc_writers(paths); }));
        std::string text;
        int code = -1;
        theirs.v.push_back(timed([&] { code = run(lsof, &text); }));
        // 1: some of the files are open nowhere.
        if (code != 0 && code != 1) fmt::print("  lsof failed: exit {}\n", code);
        lsof_bytes = text.size();
    }
    fmt::print("open_for_writing, {} files ({} held open), {} rounds, load {}\n", n, held.size(),
               rounds, load_average());
    fmt::print("  ours:            best {:8.1f} ms  median {:8.1f} ms  (answer {})\n",
               ours.best() * 1e3, ours.median() * 1e3, right ? "right" : "WRONG");
    fmt::print("    its /proc scan: best {:7.1f} ms  median {:8.1f} ms\n", scan.best() * 1e3,
               scan.median() * 1e3);
    fmt::print("  lsof -w -F pan:  best {:8.1f} ms  median {:8.1f} ms  ({} bytes out)\n",
               theirs.best() * 1e3, theirs.median() * 1e3, lsof_bytes);
    fmt::print("  ratio ours/lsof: best {:.2f}  median {:.2f}  (aim <= 1.0)\n",
               ours.best() / theirs.best(), ours.median() / theirs.median());
    return right;
}

bool make_big(const fs::path& file, std::uint64_t size) {
    // A file of the right size is taken as it is. One cut short by an interrupted run has another
    // size and is written anew.
    if (fs::exists(file) && fs::file_size(file) == size) return true;
    const base::Fd out(::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0) return false;
    // The fixed seed gives the same bytes each time the file is made.
    std::mt19937_64 rng(42);
    // 8 MiB in 8-byte words, which is 1,048,576 of them, refilled with new numbers before each
    // write.
    std::vector<std::uint64_t> block((8 << 20) / sizeof(std::uint64_t));
    for (std::uint64_t done = 0; done < size;) {
        for (auto& w : block)
            w = rng();
        const auto want = std::min<std::uint64_t>(block.size() * 8, size - done);
        // A short write counts as failure and isn't continued.
        if (::write(out.get(), block.data(), want) != static_cast<ssize_t>(want)) return false;
        done += want;
    }
    return true;
}

// The digests are computed once and recorded as the expected parts. Each timed check then reads
// the same file against that record, so it should find no part that differs.
bool bench_hash(const fs::path& base, std::uint64_t gib, std::uint64_t part_mib, int rounds) {
    const fs::path file = base / fmt::format("big{}g.bin", gib);
    const std::uint64_t size = gib << 30;
    const std::uint64_t part = part_mib << 20;
    if (!make_big(file, size)) return false;
    // Rounds up so that a remainder gets a part of its own. 4 GiB in 16 MiB parts makes 256; 1 GiB
    // in 100 MiB parts makes 11, the last one 24 MiB. Part numbers start at 1, hence the k - 1 in
    // the offsets.
    const std::uint64_t last = (size + part - 1) / part;
    std::vector<send::growing::PartSpan> spans;
    for (std::uint64_t k = 1; k <= last; ++k)
        spans.push_back({k, (k - 1) * part, std::min(part, size - (k - 1) * part)});
    // Also the warm-up that brings the file into the page cache.
    const auto digests = send::growing::hash_parts(file, spans);
    if (!digests) return false;
    // Each digest is stored in double quotes, the form an ETag has in HTTP, together with the
    // length of its part.
    SendPartMap recorded;
    for (const auto& s : spans)
        recorded[s.number] = {.etag = "\"" + digests->at(s.number) + "\"", .size = s.length};

    std::vector<std::size_t> counts;
    const std::size_t all = cpus();
    // Doubles while below the CPU count, which is then added itself: 6 CPUs give 1, 2, 4, 6 and a
    // single CPU gives just 1.
    for (std::size_t t = 1; t < all; t *= 2)
        counts.push_back(t);
    counts.push_back(all);

    Times md5sum;
    std::vector<Times> ours(counts.size());
    bool right = true;
    for (int r = 0; r < rounds; ++r) {
        int code = -1;
        // Runs in every round beside our checks, so that both sides meet a similar load.
        md5sum.v.push_back(timed([&] { code = run({"md5sum", file.string()}); }));
        right = right && code == 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            ours[i].v.push_back(timed([&] {
                const auto again =
                    send::growing::check_parts(file, part, size, last, recorded, counts[i]);
                // An empty list of parts is the expected answer, since the file hasn't changed. An
                // error or a listed part marks the whole run as wrong.
                if (!again || !again->parts.empty()) right = false;
            }));
        }
    }
    // Decimal gigabytes, to match the MB/s printed: 4 GiB is 4.295 GB, so 8.59 s comes to 500
    // MB/s.
    const double gb = static_cast<double>(size) / 1e9;
    fmt::print(
        "part check of {} GiB in {} parts of {} MiB (page-cached), {} rounds, {} CPUs, "
        "load {}\n",
        gib, last, part_mib, rounds, all, load_average());
    fmt::print("  md5sum:      best {:6.2f} s  median {:6.2f} s  {:6.0f} MB/s\n", md5sum.best(),
               md5sum.median(), gb * 1e3 / md5sum.best());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        fmt::print(
            "  {:2} thread{}:  best {:6.2f} s  median {:6.2f} s  {:6.0f} MB/s  ratio "
            "best {:.2f} median {:.2f}{}\n",
            counts[i], counts[i] == 1 ? " " : "s", ours[i].best(), ours[i].median(),
            gb * 1e3 / ours[i].best(), ours[i].best() / md5sum.best(),
            ours[i].median() / md5sum.median(),
            counts[i] == all ? "  (aim <= 0.5 on 4+ cores)" : "");
    }
    if (!right) fmt::print("  WRONG: a part did not match, or md5sum failed\n");
    return right;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> ns;
    fs::path dir = fs::temp_directory_path() / "tundro-writers-bench";
    int rounds = 5;
    std::uint64_t gib = 4;
    std::uint64_t part_mib = 16;
    bool hash = true;
    bool check = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--rounds" && i + 1 < argc) {
            // At least 1, also for text that atoi reads as 0, so that each list of times has an
            // entry. The sizes below get the same floor, which keeps the part size from being a
            // zero divisor.
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--gib" && i + 1 < argc) {
            gib = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--part-mib" && i + 1 < argc) {
            part_mib = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--no-hash") {
            hash = false;
        } else if (a == "--no-check") {
            // A bare argument must start with 1 to 9, which turns away zero and negative counts as
            // well as unknown options.
            check = false;
        } else if (!a.empty() && a.front() >= '1' && a.front() <= '9') {
            ns.push_back(std::atoi(argv[i]));
        } else {
            fmt::print(stderr,
                       "usage: writers_bench [N ...] [--dir DIR] [--rounds R] [--gib G] "
                       "[--part-mib M] [--no-hash] [--no-check]\n");
            return 2;
        }
    }
    if (ns.empty()) ns = {450, 5000};
    bool ok = true;
    if (check) {
        // The call stands to the left of &&, so every N is measured even after an earlier one
        // failed.
        for (const int n : ns)
            ok = bench_check(dir, n, rounds) && ok;
    }
    // Hashing gigabytes takes longer, so it gets half the rounds but at least one: 5 becomes 2,
    // and 1 stays 1.
    if (hash) ok = bench_hash(dir, gib, part_mib, std::max(1, rounds / 2)) && ok;
    // Only wrong answers and failed steps lead to 1; missing a speed aim doesn't.
    return ok ? 0 : 1;
}
