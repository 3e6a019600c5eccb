// Reads one remote file through the drive's read scheduler and block cache, and the same bytes
// with peer tools, side by side, from the stand-in with each connection capped and delayed:
//   cold sequential read   against aria2c -x16 -s16 -k8M of the same address
//   random 4 KiB reads     (time to the bytes) against curl -r
//   warm re-read           against reading the cache's data file directly
// Usage: drive_read_bench [MiB]   (default 2048; CI passes a small size)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "drive/cache/app_remote.h"
#include "drive/cache/scheduler.h"
#include "drive/cache/store.h"
#include "drive/cache/tests/fixture.h"
#include "drive/cache/tests/reader.h"
#include "testkit/support.h"

namespace {

using namespace tundro::cache;
using BenchClock = std::chrono::steady_clock;

constexpr std::uint64_t kCapPerConnection = 40'000'000;  // bytes per second
constexpr std::int64_t kLatencyMs = 20;

double since(BenchClock::time_point t) {
    return std::chrono::duration<double>(BenchClock::now() - t).count();
}

// Runs a program with its arguments (no shell); its standard output, or nothing on failure.
std::optional<std::string> run(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

class Grants : public AppAsker {
  public:
    explicit Grants(testkit::Standin& s) : standin_(s) {}
    std::expected<nlohmann::json, AskEnd> ask(nlohmann::json event, std::stop_token,
                                              std::chrono::milliseconds) override {
        return nlohmann::json{{"url", standin_.sign(event["file_id"].get<std::string>())}};
    }

  private:
    testkit::Standin& standin_;
};

struct Mount {
    std::shared_ptr<Stats> stats = std::make_shared<Stats>();
    std::shared_ptr<Scheduler> sched;
    ~Mount() {
        if (sched) {
            sched->close();
            sched->wait_idle();
        }
    }
};

void mount(Mount& m, testkit::Standin& s, Store& store, const std::string& project,
           const std::string& key, std::uint64_t size) {
    const auto remote = std::make_shared<AppRemote>(std::make_shared<Grants>(s), project,
                                                    std::vector<FileInfo>{{"clip.mov", "t1", size}},
                                                    std::vector<std::string>{key}, m.stats);
    m.sched = Scheduler::with_store(remote, store, project, Config{}, m.stats).value();
}

double percentile(std::vector<double> v, double p) {
    std::ranges::sort(v);
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    const std::uint64_t size = mib << 20;
    const testkit::TempDir dir;
    auto standin = testkit::Standin::start({}).value();
    standin->store().put_generated("big", size, 11);
    standin->store().put_generated("random", size, 12);
    using tundro::cache::testing::download_fault;
    standin->add_fault(download_fault(testkit::FaultKind::Bandwidth, [](testkit::Fault& f) {
        f.times = 0;
        f.bytes_per_second = kCapPerConnection;
    }));
    standin->add_fault(download_fault(testkit::FaultKind::Latency, [](testkit::Fault& f) {
        f.times = 0;
        f.ms = kLatencyMs;
    }));

    StoreOptions so;
    so.limit = 4 * size + (1ULL << 30);
    auto store = Store::open(dir.path() / "chunks", so).value();
    int failed = 0;

    // Cold sequential: 1 MiB reads in order, as a file copy over NFS makes them.
    double ours_cold = 0;
    Mount seq;
    mount(seq, *standin, *store, "seq", "big", size);
    {
        const auto t = BenchClock::now();
        for (std::uint64_t off = 0; off < size; off += kBlock) {
            const auto got = tundro::cache::testing::read_through(*seq.sched, 0, off, kBlock);
            if (!got || got->size() != std::min(kBlock, size - off)) {
                std::fprintf(stderr, "read at %llu failed: %s\n",
                             static_cast<unsigned long long>(off),
                             got ? "short" : got.error().c_str());
                ++failed;
                break;
            }
        }
        ours_cold = static_cast<double>(size) / since(t) / 1e6;
    }
    double aria_cold = 0;
    {
        const auto t = BenchClock::now();
        const auto ok = run({"aria2c", "-q", "-x16", "-s16", "-k8M", "--file-allocation=none",
                             "--allow-overwrite=true", "-d", dir.path().string(), "-o", "aria.out",
                             standin->sign("big")});
        aria_cold = static_cast<double>(size) / since(t) / 1e6;
        if (!ok) {
            std::fprintf(stderr, "aria2c failed\n");
            ++failed;
        }
        std::filesystem::remove(dir / "aria.out");
    }

    // Random 4 KiB reads at 200 offsets of a file not read before.
    std::vector<double> ours_random, curl_random;
    {
        Mount rnd;
        mount(rnd, *standin, *store, "rnd", "random", size);
        // Evenly spread, in shuffled order, so that each read finds its block not yet fetched
        // (given a file of 1 GiB or more: 5 MiB or more apart).
        std::mt19937_64 gen(42);
        std::vector<std::uint64_t> offsets;
        for (std::uint64_t i = 0; i < 200; ++i) {
            offsets.push_back((i * (size / 200) + (gen() % kBlock)) / 4096 * 4096);
        }
        std::ranges::shuffle(offsets, gen);
        for (const auto o : offsets) {
            const auto t = BenchClock::now();
            if (!tundro::cache::testing::read_through(*rnd.sched, 0, o, 4096)) ++failed;
            ours_random.push_back(since(t) * 1000);
        }
        const auto url = standin->sign("random");
        for (const auto o : offsets) {
            const auto out = run({"curl", "-sSf", "-o", "/dev/null", "-w", "%{time_total}", "-r",
                                  std::to_string(o) + "-" + std::to_string(o + 4095), url});
            if (!out) ++failed;
            curl_random.push_back(out ? std::strtod(out->c_str(), nullptr) * 1000 : 0);
        }
    }

    // Warm: the same file again through the scheduler, against reading its cache file.
    double ours_warm = 0, direct_warm = 0;
    {
        // Both reads start from the same page cache: one untimed pass first.
        const auto data = seq.sched->file(0).cache->data_path();
        const int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
        std::string buf(kBlock, '\0');
        for (std::uint64_t off = 0; off < size; off += kBlock) {
            if (::pread(fd, buf.data(), kBlock, static_cast<off_t>(off)) <= 0) ++failed;
        }
        const auto t = BenchClock::now();
        for (std::uint64_t off = 0; off < size; off += kBlock) {
            if (!tundro::cache::testing::read_through(*seq.sched, 0, off, kBlock)) ++failed;
        }
        ours_warm = static_cast<double>(size) / since(t) / 1e6;
        const auto u = BenchClock::now();
        for (std::uint64_t off = 0; off < size; off += kBlock) {
            if (::pread(fd, buf.data(), kBlock, static_cast<off_t>(off)) <= 0) ++failed;
        }
        direct_warm = static_cast<double>(size) / since(u) / 1e6;
        ::close(fd);
    }

    const auto p50o = percentile(ours_random, 0.5), p99o = percentile(ours_random, 0.99);
    const auto p50c = percentile(curl_random, 0.5), p99c = percentile(curl_random, 0.99);
    std::printf("drive_read_bench: %llu MiB, each connection %.0f MB/s, +%lld ms\n",
                static_cast<unsigned long long>(mib), kCapPerConnection / 1e6,
                static_cast<long long>(kLatencyMs));
    std::printf("cold sequential: scheduler %.1f MB/s, aria2c %.1f MB/s, ratio %.2f (aim >= 1.0)\n",
                ours_cold, aria_cold, ours_cold / aria_cold);
    std::printf(
        "random 4 KiB: scheduler p50 %.1f ms p99 %.1f ms, curl -r p50 %.1f ms p99 %.1f ms, "
        "p50 ratio %.2f (aim <= 1.2)\n",
        p50o, p99o, p50c, p99c, p50o / p50c);
    std::printf("warm re-read: scheduler %.1f MB/s, direct %.1f MB/s, ratio %.2f (aim >= 0.9)\n",
                ours_warm, direct_warm, ours_warm / direct_warm);
    std::printf("stats: %s\n", seq.stats->json().dump().c_str());
    return failed == 0 ? 0 : 1;
}
