// drive_fs_bench [--short]: the drive's file system served by our NFS server, over a project of
// 10,000 files in 100 folders and a 1 GiB file whose contents are all in the block cache,
// against bench/nfs_serve over a folder holding the same bytes, in one run through libnfs'
// tools: `nfs-ls -R` of the whole tree, `nfs-cp` of the 1 GiB file, and `nfs-cp` of a new
// 256 MiB file onto each server (ours spools and journals it). Prints entries/s, MB/s and the
// ratios ours/nfs_serve (best of the runs). --short: 1,000 files, 64 MiB and 32 MiB.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drive/cache/scheduler.h"
#include "drive/cache/store.h"
#include "drive/drivefs/drive.h"
#include "drive/helper/options.h"
#include "nfs/server.h"

namespace {

namespace fs = std::filesystem;
using namespace tundro;

// Every block is cached, so the remote is never asked.
class NoRemote : public cache::Remote {
  public:
    explicit NoRemote(std::vector<cache::FileInfo> files) : files_(std::move(files)) {}
    std::vector<cache::FileInfo> files() const override { return files_; }
    cache::Fetched fetch(std::size_t, std::uint64_t, std::uint64_t, std::stop_token,
                         const cache::Consumer&) override {
        // A block missing from the cache makes the read fail with a permanent error, so a gap in
        // the preparation cannot pass as a slow but valid measurement.
        return std::unexpected(cache::FetchError::permanent("the benchmark has no remote"));
    }
    cache::Fetched probe() override { return {}; }

  private:
    std::vector<cache::FileInfo> files_;
};

class NoEvents : public drivefs::Events {
  public:
    void emit(drivefs::upload::Event) override {}
};

// Deterministic bytes of file `n`, block `b`.
std::string block_bytes(std::size_t n, std::uint64_t b, std::uint64_t len) {
    std::string out(len, '\0');
    // Adding 1 keeps both products from being zero for file 0 and block 0. The shifts and XORs
    // below would stay at zero forever if x started there.
    std::uint64_t x = (n + 1) * 0x9E3779B97F4A7C15ULL ^ (b + 1) * 0xC2B2AE3D27D4EB4FULL;
    for (std::size_t i = 0; i < len; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each round yields eight bytes, lowest first. The second condition cuts the last word: a
        // length of 13 takes five bytes from the second round.
        for (std::size_t k = 0; k < 8 && i + k < len; ++k)
            out[i + k] = static_cast<char>(x >> (8 * k));
    }
    return out;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs a fixed command line of our own making; its seconds, or a negative number on failure.
double timed(const std::string& command) {
    const auto t0 = now_s();
    const int rc = std::system(command.c_str());
    const auto t1 = now_s();
    // Covers a command that exits with an error as well as a shell that could not be started.
    // Callers must test for the negative result before using it as a time.
    if (rc != 0) {
        std::fprintf(stderr, "drive_fs_bench: failed (%d): %s\n", rc, command.c_str());
        return -1;
    }
    return t1 - t0;
}

// Owns the peer server's process and ends it on any return from main once it is started. The check
// on pid matters: kill with -1, the value before the start and after a failed fork, would signal
// every process the user may signal.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Starts nfs_serve on `dir`; the port it printed, or 0.
std::uint16_t start_nfs_serve(const fs::path& program, const fs::path& dir, Child& child) {
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    // The child only redirects its output and executes the program, since other threads may
    // already run in the parent at this point. If the exec fails, _exit skips the parent's exit
    // handlers and destructors.
    child.pid = ::fork();
    if (child.pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl(program.c_str(), program.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c = 0;
    // Reads up to the first newline and not to the end of the pipe, because the server keeps
    // running with its output open. If it exits without printing, the line is empty and atoi gives
    // 0.
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(fds[0]);
    return static_cast<std::uint16_t>(std::atoi(line.c_str()));
}

std::string args(std::uint16_t port) {
    // NFS and MOUNT share one port on both servers. Naming both ports spares libnfs from asking a
    // portmapper.
    return fmt::format("version=3&auto-traverse-mounts=0&nfsport={}&mountport={}", port, port);
}

int fail(const std::string& what) {
    std::fprintf(stderr, "drive_fs_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    helper::raise_fd_limit();  // as the helper does
    const bool short_run = argc > 1 && std::string_view(argv[1]) == "--short";
    const std::size_t folders = short_run ? 10 : 100;
    const std::size_t per_folder = 100;
    const std::uint64_t small = 4096;
    const std::uint64_t big = (short_run ? 64ULL : 1024ULL) << 20;
    const std::uint64_t write_size = (short_run ? 32ULL : 256ULL) << 20;
    const int runs = short_run ? 1 : 3;

    const fs::path self = fs::read_symlink("/proc/self/exe");
    const auto serve_program = self.parent_path() / "nfs_serve";
    if (!fs::exists(serve_program)) {
        std::fprintf(stderr, "drive_fs_bench: build nfs_serve beside it first\n");
        return 2;
    }
    // The source and target files of nfs-cp go to memory where possible, so that local disk speed
    // does not hide the difference between the servers.
    const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const auto work = fs::temp_directory_path() / fmt::format("drive-fs-bench-{}", ::getpid());
    const auto out = shm / fmt::format("drive-fs-bench-{}", ::getpid());
    fs::create_directories(work / "peer");
    fs::create_directories(out);
    // Declared before the store, the servers and the peer process, so it is destroyed after them.
    // The directories are removed once nothing of this program uses them.
    struct Cleanup {
        fs::path a, b;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(a, ec);
            fs::remove_all(b, ec);
        }
    } cleanup{work, out};

    // The project: the same bytes in the peer's folder and in our block cache.
    std::vector<cache::FileInfo> files;
    for (std::size_t d = 0; d < folders; ++d) {
        for (std::size_t f = 0; f < per_folder; ++f)
            files.push_back({fmt::format("d{:03}/f{:03}.mov", d, f), "t", small});
    }
    // The big file takes the last index. The position in this list is also the file number used
    // for the scheduler and for block_bytes, so the order must not change from here on.
    files.push_back({"big.bin", "t", big});
    std::fprintf(stderr, "drive_fs_bench: preparing %zu files and %llu MiB\n", files.size(),
                 static_cast<unsigned long long>(big >> 20));
    cache::StoreOptions so;
    // The limit is far above the roughly 1 GiB prepared and background eviction is off. Blocks
    // must stay cached, as NoRemote cannot supply them again.
    so.limit = 64ULL << 30;
    so.evict_in_background = false;
    auto store = cache::Store::open(work / "chunks", so);
    if (!store) return fail("store: " + store.error().message());
    const auto stats = std::make_shared<cache::Stats>();
    const auto opening = now_s();
    auto sched = cache::Scheduler::with_store(std::make_shared<NoRemote>(files), **store, "bench",
                                              cache::Config{}, stats);
    if (!sched) return fail("scheduler: " + sched.error().message());
    std::fprintf(stderr, "drive_fs_bench: the scheduler opened %zu files in %.2f s\n", files.size(),
                 now_s() - opening);
    for (std::size_t n = 0; n < files.size(); ++n) {
        auto& fc = *(*sched)->file(n).cache;
        const auto peer_file = work / "peer" / files[n].path;
        fs::create_directories(peer_file.parent_path());
        std::ofstream peer(peer_file, std::ios::binary);
        for (std::uint64_t b = 0; b < cache::block_count(files[n].size); ++b) {
            // The last block of a file may be shorter than the others. The same bytes go into our
            // cache and into the peer's file, so both servers deliver equal content.
            const auto bytes = block_bytes(n, b, cache::block_length(files[n].size, b));
            if (auto put = fc.put(b, bytes); !put) return fail("cache: " + put.error().message());
            peer.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        (void)fc.flush();
    }
    {
        // The block closes the stream before the sync that follows. Writing the prepared data out
        // now keeps it from competing with the timed runs.
        std::ofstream src(out / "new.bin", std::ios::binary);
        for (std::uint64_t b = 0; b < write_size / cache::kBlock; ++b) {
            // File number 999,999 lies beyond the project's at most 10,001 files, so the new file
            // is generated from a seed of its own.
            const auto bytes = block_bytes(999'999, b, cache::kBlock);
            src.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
    ::sync();

    drivefs::DriveOptions dopts;
    dopts.settle_task = false;
    auto drive = drivefs::DriveFs::with_tree(
        *sched, files, {}, work / "staging", drivefs::server_id_of("bench"), stats,
        drivefs::Writes{"bench", "", std::chrono::seconds(5), std::make_shared<NoEvents>(), nullptr,
                        nullptr},
        dopts);
    if (!drive) return fail("drive: " + drive.error().message());
    auto server = nfs::Server::bind(*drive, {});
    if (!server) return fail("server: " + server.error().message());
    // Declared after the server, so on every way out the thread is asked to stop and joined before
    // the server it uses is destroyed.
    std::jthread serving([&](std::stop_token stop) { (*server)->run(stop); });
    const auto ours = (*server)->port();
    Child peer_child;
    const auto peer = start_nfs_serve(serve_program, work / "peer", peer_child);
    if (peer == 0) return fail("nfs_serve did not start");

    // Folders are listed too: 10,001 files and 100 folders make 10,101 entries, or 1,001 and 10 in
    // a short run.
    const auto entries = static_cast<double>(files.size() + folders);
    double best[2][3] = {{1e9, 1e9, 1e9}, {1e9, 1e9, 1e9}};  // [ours, peer][list, read, write]
    // Both servers are measured in every round, so a slow change in the machine's load touches
    // both and not one alone.
    for (int r = 0; r < runs; ++r) {
        for (int who = 0; who < 2; ++who) {
            const auto port = who == 0 ? ours : peer;
            const auto q = args(port);
            // The braces guarantee evaluation from left to right: list, read, write. The written
            // file's name carries server and round, so each write creates a new file and never
            // replaces an earlier one.
            const double t[3] = {
                timed(fmt::format("nfs-ls -R 'nfs://127.0.0.1/?{}' > /dev/null", q)),
                timed(fmt::format("nfs-cp 'nfs://127.0.0.1/big.bin?{}' '{}' > /dev/null", q,
                                  (out / "copy.bin").string())),
                timed(fmt::format("nfs-cp '{}' 'nfs://127.0.0.1/new-{}-{}.bin?{}' > /dev/null",
                                  (out / "new.bin").string(), who, r, q)),
            };
            for (int k = 0; k < 3; ++k) {
                // Checked before the minimum is taken, since -1 would otherwise win as the best
                // time.
                if (t[k] < 0) return 1;
                best[who][k] = std::min(best[who][k], t[k]);
            }
            std::error_code ec;
            fs::remove(out / "copy.bin", ec);
        }
    }
    const auto mb = [](std::uint64_t bytes, double s) {
        return static_cast<double>(bytes) / 1e6 / s;
    };
    // Best times become rates, so a ratio above 1 means ours was faster. 10,101 entries in 0.5 s
    // are 20,202 entries/s; against 0.4 s for the peer the ratio is 0.80.
    const double list[2] = {entries / best[0][0], entries / best[1][0]};
    const double read[2] = {mb(big, best[0][1]), mb(big, best[1][1])};
    const double write[2] = {mb(write_size, best[0][2]), mb(write_size, best[1][2])};
    std::printf(
        "drive_fs_bench: nfs-ls -R of %.0f entries: ours %.0f entries/s, nfs_serve %.0f "
        "entries/s, ratio %.2f (aim >= 0.9)\n",
        entries, list[0], list[1], list[0] / list[1]);
    std::printf(
        "drive_fs_bench: nfs-cp of %llu MiB: ours %.1f MB/s, nfs_serve %.1f MB/s, ratio "
        "%.2f (aim >= 0.9)\n",
        static_cast<unsigned long long>(big >> 20), read[0], read[1], read[0] / read[1]);
    std::printf(
        "drive_fs_bench: write of %llu MiB: ours %.1f MB/s, nfs_serve %.1f MB/s, ratio "
        "%.2f (aim >= 0.8)\n",
        static_cast<unsigned long long>(write_size >> 20), write[0], write[1], write[0] / write[1]);
    serving.request_stop();
    return 0;
}
