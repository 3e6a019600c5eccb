// Our send of one generated file in 8 MiB parts against `curl --parallel -T` of the same bytes,
// pre-split into one file per part, to the same stand-in sink on loopback, at several in-flight
// limits. Each side runs in a process of its own so that its CPU time and peak RSS are its own;
// the stand-in serves both from this process.
// Usage: send_bench [--quick] [--dir DIR] [--mib N] [--rounds R] [--limits 1,4,16,64]
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/send/job.h"
#include "testkit/service.h"
#include "testkit/standin.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace tundro;

constexpr std::uint64_t kPart = 8ull << 20;

struct Usage {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;            // user + system
    std::uint64_t rss_kb = 0;  // peak resident set
    // When the program was started and when it had ended, on the steady clock, which every
    // process of the machine shares.
    double started_ms = 0;
    double ended_ms = 0;
};

double steady_ms(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// Moves exactly n bytes through ::read or ::write; false at an end or an error.
template <typename Void>
bool whole(ssize_t (*io)(int, Void*, std::size_t), int fd, Void* data, std::size_t n) {
    using Byte = std::conditional_t<std::is_const_v<Void>, const char, char>;
    auto* p = static_cast<Byte*>(data);
    while (n > 0) {
        const ssize_t done = io(fd, p, n);
        if (done <= 0) return false;
        p += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

bool read_all(int fd, void* to, std::size_t n) {
    return whole<void>(::read, fd, to, n);
}
bool write_all(int fd, const void* from, std::size_t n) {
    return whole<const void>(::write, fd, from, n);
}

// Starts the programs timed here from a small process forked before the stand-in grows: a
// spawned child's peak RSS counts the memory of the process it was spawned from (the kernel
// keeps the high-water mark across exec), so spawning from this one would charge each side
// with the stand-in's buffers.
class Spawner {
  public:
    Spawner() {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            serve(down[0], up[1]);
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }
    ~Spawner() {
        ::close(to_);
        ::close(from_);
        ::waitpid(pid_, nullptr, 0);
    }
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    // Runs a program to its end (standard output thrown away) and reads its resource use.
    Usage run(const std::vector<std::string>& args) const {
        const auto count = static_cast<std::uint32_t>(args.size());
        write_all(to_, &count, sizeof count);
        for (const auto& a : args) {
            const auto n = static_cast<std::uint32_t>(a.size());
            write_all(to_, &n, sizeof n);
            write_all(to_, a.data(), n);
        }
        Usage u;
        if (!read_all(from_, &u, sizeof u)) return {};
        return u;
    }

  private:
    static void serve(int in, int out) {
        for (;;) {
            std::uint32_t count = 0;
            if (!read_all(in, &count, sizeof count)) return;
            std::vector<std::string> args(count);
            for (auto& a : args) {
                std::uint32_t n = 0;
                if (!read_all(in, &n, sizeof n)) return;
                a.resize(n);
                if (!read_all(in, a.data(), n)) return;
            }
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            Usage u;
            const auto t0 = Clock::now();
            pid_t pid = -1;
            if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
                int status = 0;
                rusage ru{};
                ::wait4(pid, &status, 0, &ru);
                const auto t1 = Clock::now();
                u.seconds = std::chrono::duration<double>(t1 - t0).count();
                u.started_ms = steady_ms(t0);
                u.ended_ms = steady_ms(t1);
                const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
                u.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
                u.rss_kb = static_cast<std::uint64_t>(ru.ru_maxrss);
                u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            posix_spawn_file_actions_destroy(&actions);
            if (!write_all(out, &u, sizeof u)) return;
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// The child: reopens the send from the ledger and runs it with `limit` parts in flight.
int run_ours(const char* base_url, const char* ledger, const char* id, std::size_t limit) {
    SendApi api(Endpoints{.base_url = base_url,
                          .publishable_key = testkit::kPublishableKey,
                          .allow_local_http = true},
                std::make_shared<testkit::FixedToken>(testkit::kToken));
    send::SendTuning tuning;
    tuning.parts_start = limit;
    tuning.parts_max = limit;
    tuning.pool_idle = std::max(tuning.pool_idle, limit);
    auto job = send::SendJob::load(std::move(api), ledger, id, tuning);
    if (!job) {
        fmt::print(stderr, "send_bench: {}\n", job.error().message());
        return 1;
    }
    const auto outcome = job->run();
    if (outcome != send::SendOutcome::Done) {
        const auto t = job->snapshot();
        fmt::print(stderr, "send_bench: ours ended {}: {}\n", send::to_string(outcome),
                   t.error.value_or(""));
        for (const auto& f : t.files) {
            if (f.error) fmt::print(stderr, "  {}: {}\n", f.path, *f.error);
        }
        return 1;
    }
    return 0;
}

// The file and its parts, made once and kept (a marker names the size they were made for).
bool make_files(const fs::path& dir, std::uint64_t size) {
    const auto marker = dir / fmt::format(".made-{}", size);
    if (fs::exists(marker)) return true;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    std::ofstream whole(dir / "take.mov", std::ios::binary);
    std::vector<char> buf(1 << 20);
    const std::uint64_t parts = (size + kPart - 1) / kPart;
    for (std::uint64_t k = 0; k < parts; ++k) {
        std::ofstream one(dir / fmt::format("part.{:05}", k + 1), std::ios::binary);
        for (std::uint64_t at = k * kPart; at < std::min(size, (k + 1) * kPart); at += buf.size()) {
            const auto n = std::min<std::uint64_t>(buf.size(), size - at);
            testkit::generate(7, at, std::span(buf).first(n));
            whole.write(buf.data(), static_cast<std::streamsize>(n));
            one.write(buf.data(), static_cast<std::streamsize>(n));
        }
        if (!one) return false;
    }
    if (!whole) return false;
    std::ofstream(marker) << "";
    return true;
}

// Reads the files once so both sides start from the page cache.
void warm(const fs::path& dir) {
    std::vector<char> buf(1 << 20);
    for (const auto& e : fs::directory_iterator(dir)) {
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
    }
}

struct Side {
    std::vector<Usage> runs;
    std::vector<std::size_t> media_calls;  // ours: service calls besides the part PUTs
    std::vector<double> part_ms;           // median time between two parts reaching the sink
    std::vector<double> lead_ms;           // from the start to the first part's arrival
    std::vector<double> tail_ms;           // from the last part's arrival to the end
    std::vector<double> sink_cpu;          // the stand-in's CPU seconds meanwhile
};

// CPU seconds of this process (the stand-in's threads) so far.
double own_cpu() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// When the part bodies reached the stand-in, in order, in its log's milliseconds.
std::vector<double> part_arrivals(testkit::Standin& s) {
    std::vector<double> at;
    for (const auto& e : s.log().find("PUT", "/u1/*"))
        at.push_back(e.ms);
    std::ranges::sort(at);
    return at;
}

// The median time between the arrivals of two successive parts: the time one part costs,
// start-up and completion left out.
double part_interval_ms(const std::vector<double>& at) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < at.size(); ++i)
        gaps.push_back(at[i] - at[i - 1]);
    std::ranges::sort(gaps);
    return gaps.empty() ? 0 : gaps[gaps.size() / 2];
}

// Where the parts' arrivals fall in the run: the time before the first and after the last.
// The log counts from its own start; the offset to the steady clock is read here.
void place_parts(testkit::Standin& s, const std::vector<double>& at, const Usage& u, Side& side) {
    if (at.empty() || !u.ok) return;
    const double log_start = steady_ms(Clock::now()) - s.log().since_start_ms();
    side.lead_ms.push_back(log_start + at.front() - u.started_ms);
    side.tail_ms.push_back(u.ended_ms - (log_start + at.back()));
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string_view(argv[1]) == "--run-ours") {
        return run_ours(argv[2], argv[3], argv[4], std::strtoul(argv[5], nullptr, 10));
    }
    const Spawner spawner;
    fs::path base = fs::temp_directory_path();
    std::uint64_t mib = 4096;
    int rounds = 3;
    std::vector<std::size_t> limits{1, 4, 16, 64};
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--quick") {
            mib = 256;
            rounds = 1;
        } else if (a == "--dir" && more) {
            base = argv[++i];
        } else if (a == "--mib" && more) {
            mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--rounds" && more) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--limits" && more) {
            limits.clear();
            for (std::string_view s = argv[++i]; !s.empty();) {
                const auto comma = s.find(',');
                limits.push_back(
                    std::strtoul(std::string(s.substr(0, comma)).c_str(), nullptr, 10));
                s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
            }
        } else {
            fmt::print(stderr,
                       "usage: send_bench [--quick] [--dir DIR] [--mib N] [--rounds R] "
                       "[--limits 1,4,16,64]\n");
            return 2;
        }
    }
    const std::uint64_t size = mib << 20;
    const std::uint64_t parts = (size + kPart - 1) / kPart;
    const fs::path files = base / "send-bench-files";
    if (!make_files(files, size)) {
        fmt::print(stderr, "send_bench: cannot write the files under {}\n", files.string());
        return 1;
    }
    warm(files);

    testkit::Options options;
    options.seed = testkit::seed_with(
        {{"send_status", {{{"organization_id", testkit::kOrg}, {"remaining_bytes", 1ull << 50}}}},
         {"review_links", {{{"id", "link"}, {"name", "Bench"}}}},
         {"free", {{"part_size", kPart}, {"sink_parts", true}}}});
    auto standin = testkit::Standin::start(options);
    if (!standin) {
        fmt::print(stderr, "stand-in: {}\n", standin.error().message());
        return 1;
    }
    auto& s = **standin;
    const auto work = base / fmt::format("send-bench-{}", ::getpid());
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const double gb = static_cast<double>(size) / 1e9;
    const std::size_t read_chunk = send::SendTuning{}.read_chunk;

    fmt::print(
        "send_bench: {} MiB in {} parts of 8 MiB, {} round(s) per limit, both sides from "
        "the page cache to the stand-in's sink on loopback\n",
        mib, parts, rounds);
    fmt::print(
        "{:>5} | {:>24} | {:>24} | {:>6} | {:>9} {:>8} | {:>9} {:>8} | {:>13} | {:>14} | {:>13} "
        "| {:>13} | {:>13} | {}\n",
        "limit", "ours MB/s best/median", "curl MB/s best/median", "ratio", "ours CPU", "RSS MiB",
        "curl CPU", "RSS MiB", "RSS aim", "ms/part o/c", "lead ms o/c", "tail ms o/c",
        "sink CPU o/c", "ours' calls");
    bool all_ok = true;
    for (const std::size_t limit : limits) {
        Side ours, curl;
        for (int round = 0; round < rounds; ++round) {
            const auto ledger = work / fmt::format("ledger-{}-{}", limit, round);
            auto job = send::SendJob::create(
                testkit::api_of(s), send::SendOptions{.link = {send::LinkChoice::Existing{"link"}},
                                                      .ledger_dir = ledger,
                                                      .paths = {files / "take.mov"},
                                                      .org_id = testkit::kOrg,
                                                      .project_id = "p"});
            if (!job) {
                fmt::print(stderr, "send_bench: {}\n", job.error().message());
                return 1;
            }
            const auto run_ours = [&] {
                s.log().clear();
                const double cpu0 = own_cpu();
                ours.runs.push_back(spawner.run({self, "--run-ours", s.base_url(), ledger.string(),
                                                 job->id(), std::to_string(limit)}));
                ours.sink_cpu.push_back(own_cpu() - cpu0);
                ours.media_calls.push_back(s.log().find("POST", "/functions/v1/media").size());
                const auto at = part_arrivals(s);
                ours.part_ms.push_back(part_interval_ms(at));
                place_parts(s, at, ours.runs.back(), ours);
            };
            const auto run_curl = [&] {
                s.log().clear();
                const auto upload =
                    s.store().create_upload(fmt::format("curl/{}/{}", limit, round));
                const auto config = work / "curl.conf";
                {
                    std::ofstream out(config);
                    for (std::uint64_t n = 1; n <= parts; ++n) {
                        out << fmt::format(
                            "upload-file = \"{}\"\nurl = \"{}\"\noutput = \"/dev/null\"\n",
                            (files / fmt::format("part.{:05}", n)).string(),
                            s.sign_part(upload, static_cast<std::uint32_t>(n)));
                    }
                }
                // Without "Expect:" curl waits for a 100 Continue before each body; ours never
                // asks.
                const double cpu0 = own_cpu();
                auto u = spawner.run({"/usr/bin/curl", "-sS", "--no-progress-meter", "--fail",
                                      "--parallel", "--parallel-max", std::to_string(limit), "-H",
                                      "Expect:", "-K", config.string()});
                curl.sink_cpu.push_back(own_cpu() - cpu0);
                u.ok = u.ok && s.store().parts(upload).size() == parts;
                curl.runs.push_back(u);
                const auto at = part_arrivals(s);
                curl.part_ms.push_back(part_interval_ms(at));
                place_parts(s, at, u, curl);
                s.store().abort(upload);
            };
            // The sides take turns going first, so that neither always runs on a machine the
            // other has just warmed or left busy.
            if (round % 2 == 0) {
                run_ours();
                run_curl();
            } else {
                run_curl();
                run_ours();
            }
            std::error_code ec;
            fs::remove_all(ledger, ec);
        }
        const auto rates = [&](const Side& side) {
            std::vector<double> v;
            for (const auto& r : side.runs)
                v.push_back(r.ok ? static_cast<double>(size) / 1e6 / r.seconds : 0);
            return v;
        };
        const auto field = [](const Side& side, auto get) {
            std::vector<double> v;
            for (const auto& r : side.runs)
                v.push_back(get(r));
            return median(v);
        };
        const auto ours_rates = rates(ours), curl_rates = rates(curl);
        const double ours_cpu = field(ours, [&](const Usage& r) { return r.cpu / gb; });
        const double curl_cpu = field(curl, [&](const Usage& r) { return r.cpu / gb; });
        double ours_rss = 0, curl_rss = 0;
        for (const auto& r : ours.runs)
            ours_rss = std::max(ours_rss, static_cast<double>(r.rss_kb) / 1024);
        for (const auto& r : curl.runs)
            curl_rss = std::max(curl_rss, static_cast<double>(r.rss_kb) / 1024);
        const double aim = static_cast<double>(limit * read_chunk) / (1 << 20) + 64;
        const double ratio = median(ours_rates) / std::max(median(curl_rates), 1e-9);
        fmt::print(
            "{:>5} | {:>11.1f} {:>12.1f} | {:>11.1f} {:>12.1f} | {:>6.2f} | {:>7.2f} s {:>8.1f} "
            "| {:>7.2f} s {:>8.1f} | {:>6.1f} {:<6} | {:>6.2f} {:>7.2f} | {:>6.1f} {:>6.1f} | "
            "{:>6.1f} {:>6.1f} | {:>6.2f} {:>6.2f} | {}\n",
            limit, *std::ranges::max_element(ours_rates), median(ours_rates),
            *std::ranges::max_element(curl_rates), median(curl_rates), ratio, ours_cpu, ours_rss,
            curl_cpu, curl_rss, aim, ours_rss <= aim ? "met" : "MISSED", median(ours.part_ms),
            median(curl.part_ms), median(ours.lead_ms), median(curl.lead_ms), median(ours.tail_ms),
            median(curl.tail_ms), median(ours.sink_cpu) / gb, median(curl.sink_cpu) / gb,
            *std::ranges::max_element(ours.media_calls));
        for (const auto* side : {&ours, &curl}) {
            for (const auto& r : side->runs)
                all_ok = all_ok && r.ok;
        }
    }
    fmt::print(
        "ratio = median MB/s ours / median MB/s curl; CPU = median CPU seconds per GB (user + "
        "system); RSS = highest peak over the rounds; RSS aim = limit x read_chunk ({} KiB) "
        "+ 64 MiB; ms/part o/c = median time between two parts reaching the sink, ours and curl "
        "(start-up and completion left out); lead/tail ms o/c = median time from the start to the "
        "first part's arrival and from the last part's arrival to the end; sink CPU o/c = median "
        "CPU "
        "seconds per GB of the stand-in while it served ours and curl (on loopback the receiver "
        "does much of the sender's TCP work); ours' calls = most media calls of one send besides "
        "its part PUTs\n",
        read_chunk >> 10);
    if (!all_ok) fmt::print("send_bench: some runs FAILED (their rate counts as 0)\n");
    std::error_code ec;
    fs::remove_all(work, ec);
    return all_ok ? 0 : 1;
}
