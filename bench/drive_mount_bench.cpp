// drive_mount_bench [--short] [--runs N] [--only WHAT,...]: the real tundro-drive mounting a
// project of the stand-in's files through tundro-mount (FUSE), measured with the system's tools
// against peers side by side, in one run:
//   cached read  `cat` of a 1 GiB file already in the block cache, against `nfs-cp` of it from
//                the helper's own NFS port and against `cat` of a page-cached local copy;
//   cold read    `cat` of a 1 GiB file fetched from the stand-in (20 ms latency and a rate cap
//                on every request), against `aria2c -x16 -s16 -k8M` of the same address;
//   listing      `ls -lR` of 10,000 files in 100 folders, against a local folder of that tree;
//   write        `dd bs=1M conv=fsync` of 256 MiB into the mount, against the same to local disk;
//   small files  `cp -r` of 2,000 files of 4 KiB in 20 folders into the mount, against the same
//                copy to local disk ended by `sync` (each save is on disk when its close
//                returns, journaled and sent to the stand-in); aim: at least a tenth of local.
// Prints MB/s, entries/s and the ratios (best of the runs, medians beside them) with the load
// average. --short: 128 MiB files, 1,000 entries, 32 MiB written, 200 small files, one run.
// --only: some of "cached", "cold", "list", "write", "small".
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include "drive/mounts/tests/scripted_app.h"
#include "drive/mounts/tools.h"
#include "testkit/fake_app.h"
#include "testkit/standin.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kSmall = 1000;                // bytes of each listed file
constexpr std::uint64_t kCapPerRequest = 25'000'000;  // bytes/s of each ranged read
constexpr std::int64_t kLatencyMs = 20;
constexpr const char* kDownloadRoute = "GET /d1/([A-Za-z0-9._-]+)/?";

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

// Runs argv with its output thrown away; its seconds, or nothing when it failed.
std::optional<double> timed(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "drive_mount_bench: failed: {}\n", fmt::join(argv, " "));
        return std::nullopt;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Drops a file's pages from the page cache, so that the next read goes through its file system.
void drop_pages(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

struct Sizes {
    std::uint64_t hot = 1ULL << 30;
    std::uint64_t cold = 1ULL << 30;
    std::size_t folders = 100;
    std::size_t per_folder = 100;
    std::uint64_t write_mib = 256;
    std::size_t small_files = 2000;  // copied in, 100 a folder
    int runs = 3;
};

// Which measurements a run makes.
struct Chosen {
    bool cached = true, cold = true, list = true, write = true, small = true;
    // "a,b,...": only those; none for an unknown name.
    static std::optional<Chosen> parse(std::string_view text) {
        constexpr std::array<std::pair<std::string_view, bool Chosen::*>, 5> names{
            {{"cached", &Chosen::cached},
             {"cold", &Chosen::cold},
             {"list", &Chosen::list},
             {"write", &Chosen::write},
             {"small", &Chosen::small}}};
        Chosen c{false, false, false, false, false};
        for (const auto piece : std::views::split(text, ',')) {
            const std::string_view name(piece.begin(), piece.end());
            const auto it = std::ranges::find(names, name, &decltype(names)::value_type::first);
            if (it == names.end()) return std::nullopt;
            c.*(it->second) = true;
        }
        return c;
    }
};

// Seconds of each run of one measurement.
struct Series {
    std::vector<double> s;
    double best() const { return *std::ranges::min_element(s); }
    double median() const {
        auto sorted = s;
        std::ranges::sort(sorted);
        return sorted[sorted.size() / 2];
    }
};

// The project: hot.bin, one cold file per run, and tree/dNNN/fNNN.mov.
json project(testkit::Standin& standin, const Sizes& z) {
    json folders = json::array({{{"id", "t"}, {"parent_id", nullptr}, {"name", "tree"}}});
    json files = json::array();
    const auto add = [&](const std::string& id, json folder, const std::string& name,
                         std::uint64_t size, std::uint64_t seed) {
        standin.store().put_generated(id, size, seed);
        files.push_back(
            {{"id", id}, {"folder_id", folder}, {"name", name}, {"size", size}, {"version", "v1"}});
    };
    add("hot", nullptr, "hot.bin", z.hot, 1);
    for (int r = 0; r < z.runs; ++r)
        add(fmt::format("cold{}", r), nullptr, fmt::format("cold-{}.bin", r), z.cold, 2 + r);
    for (std::size_t d = 0; d < z.folders; ++d) {
        const auto folder = fmt::format("t{}", d);
        folders.push_back({{"id", folder}, {"parent_id", "t"}, {"name", fmt::format("d{:03}", d)}});
        for (std::size_t f = 0; f < z.per_folder; ++f)
            add(fmt::format("s{}-{}", d, f), folder, fmt::format("f{:03}.mov", f), kSmall, 100);
    }
    return json{{"folders", folders}, {"files", files}};
}

// The same tree and hot file on local disk.
void local_copy(testkit::Standin& standin, const fs::path& local, const Sizes& z) {
    const auto object = standin.store().object("hot");
    std::ofstream hot(local / "hot.bin", std::ios::binary);
    std::string chunk(8 << 20, '\0');
    for (std::uint64_t at = 0; at < z.hot; at += chunk.size()) {
        const auto n = std::min<std::uint64_t>(chunk.size(), z.hot - at);
        object->read(at, std::span(chunk.data(), n));
        hot.write(chunk.data(), static_cast<std::streamsize>(n));
    }
    const std::string small(kSmall, 's');
    for (std::size_t d = 0; d < z.folders; ++d) {
        const auto dir = local / "tree" / fmt::format("d{:03}", d);
        fs::create_directories(dir);
        for (std::size_t f = 0; f < z.per_folder; ++f)
            std::ofstream(dir / fmt::format("f{:03}.mov", f)) << small;
    }
}

// Unmounts `folder` if it is still mounted, the lazy way when the plain one fails.
struct MountGuard {
    fs::path folder;
    ~MountGuard() {
        if (folder.empty() || !tundro::mounts::is_mounted(folder)) return;
        if (!timed({"fusermount3", "-u", folder.string()}))
            (void)timed({"fusermount3", "-u", "-z", folder.string()});
    }
};

struct Removed {
    fs::path root;
    ~Removed() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

double mb(std::uint64_t bytes, double s) {
    return static_cast<double>(bytes) / 1e6 / s;
}

void report(const char* what, const char* unit, double amount, const char* ours_name,
            const Series& ours, const char* peer_name, const Series& peer, double aim,
            bool higher) {
    const double r = (amount / ours.best()) / (amount / peer.best());
    const bool met = aim == 0 || (higher ? r >= aim : r >= 1 / aim);
    fmt::print(
        "{:<13} {} {:9.1f} {} (median {:9.1f}) | {} {:9.1f} {} (median {:9.1f}) | ratio {:5.2f}",
        what, ours_name, amount / ours.best(), unit, amount / ours.median(), peer_name,
        amount / peer.best(), unit, amount / peer.median(), r);
    const auto each = [&](const Series& x) {
        std::vector<std::string> out;
        for (const double t : x.s)
            out.push_back(fmt::format("{:.0f}", amount / t));
        return fmt::format("{}", fmt::join(out, " "));
    };
    fmt::print(stderr, "drive_mount_bench: {} runs: {} [{}], {} [{}]\n", what, ours_name,
               each(ours), peer_name, each(peer));
    if (aim == 0) {
        fmt::print("\n");
    } else if (higher) {
        fmt::print("  aim >= {:.2f}: {}\n", aim, met ? "met" : "NOT met");
    } else {
        fmt::print("  aim within {:.1f}x: {}\n", aim, met ? "met" : "NOT met");
    }
}

int fail(const std::string& what) {
    fmt::print(stderr, "drive_mount_bench: {}\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Sizes z;
    Chosen chosen;
    bool short_run = false;
    bool runs_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--short") {
            short_run = true;
        } else if (arg == "--runs" && i + 1 < argc) {
            z.runs = std::max(1, std::atoi(argv[++i]));
            runs_given = true;
        } else if (arg == "--only" && i + 1 < argc) {
            const auto parsed = Chosen::parse(argv[++i]);
            if (!parsed) return fail("--only takes some of cached,cold,list,write,small");
            chosen = *parsed;
        } else {
            return fail("usage: drive_mount_bench [--short] [--runs N] [--only WHAT,...]");
        }
    }
    if (short_run) {
        z.hot = z.cold = 128ULL << 20;
        z.folders = 10;
        z.write_mib = 32;
        z.small_files = 200;
        if (!runs_given) z.runs = 1;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return fail("no /dev/fuse here");
    const fs::path root = fs::path("/var/tmp") / fmt::format("drive-mount-bench-{}", ::getpid());
    const Removed removed{root};
    fs::create_directories(root / "home");
    fs::create_directories(root / "local");
    fs::create_directories(root / "peer");

    auto standin = testkit::Standin::start({});
    if (!standin) return fail("stand-in: " + standin.error().text);
    fmt::print(stderr, "drive_mount_bench: preparing the local copy\n");
    (void)project(**standin, z);  // the stand-in's objects
    local_copy(**standin, root / "local", z);
    // The small files copied in: random bytes, so that no two look alike.
    if (chosen.small) {
        std::string bytes(4096, '\0');
        std::uint64_t x = 88172645463325252ULL;
        for (std::size_t i = 0; i < z.small_files; ++i) {
            const auto dir = root / "small" / fmt::format("s{:02}", i / 100);
            fs::create_directories(dir);
            for (auto& c : bytes) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                c = static_cast<char>(x);
            }
            std::ofstream(dir / fmt::format("c{:04}.txt", i), std::ios::binary) << bytes;
        }
    }

    // Mounts the project; a machine whose open-file limit is below two descriptors per file
    // (the cache's need) gets 90 files a folder instead of 100.
    MountGuard guard;  // after the helper is gone (it ejects at its end), nothing stays mounted
    std::unique_ptr<testkit::FakeApp> program;
    std::unique_ptr<tundro::mounts::testing::ScriptedApp> app;
    std::uint16_t port = 0;
    for (const std::size_t per_folder : {z.per_folder, std::size_t{90}}) {
        z.per_folder = per_folder;
        app.reset();
        program.reset();
        auto started =
            testkit::FakeApp::start(TUNDRO_DRIVE_PROGRAM, {}, {{"HOME", (root / "home").string()}});
        if (!started) return fail("tundro-drive: " + started.error());
        program = std::move(*started);
        app = std::make_unique<tundro::mounts::testing::ScriptedApp>(*program, **standin,
                                                                     project(**standin, z), true);
        app->send({{"op", "start"},
                   {"req", 1},
                   {"cache_dir", (root / fmt::format("cache{}", per_folder)).string()},
                   {"cache_limit_bytes", 64ULL << 30}});
        if (!app->next("started", {}, 30s)) return fail("tundro-drive did not start");
        // Known before the answer, so that a mount left behind by a failed try is undone.
        guard.folder = root / "home" / "ORVEL" / "Bench";
        app->send({{"op", "mount"}, {"req", 2}, {"project_id", "bench"}, {"name", "Bench"}});
        const auto mounted = app->next_of({"mounted", "error"}, 600s);
        if (mounted && mounted->value("event", "") == "mounted") {
            guard.folder = (*mounted)["path"].get<std::string>();
            port = (*mounted)["port"].get<std::uint16_t>();
            break;
        }
        const auto text = mounted ? mounted->dump() : std::string("no answer");
        if (text.find("open files") == std::string::npos || per_folder == 90)
            return fail("mount: " + text);
        fmt::print(stderr, "drive_mount_bench: {}; listing 90 files a folder instead\n", text);
        // The old local tree has 100 a folder: keep its first 90.
        for (std::size_t d = 0; d < z.folders; ++d)
            for (std::size_t f = 90; f < 100; ++f)
                fs::remove(root / "local" / "tree" / fmt::format("d{:03}", d) /
                           fmt::format("f{:03}.mov", f));
    }
    if (port == 0) return fail("not mounted");
    const auto& mount = guard.folder;
    fmt::print(stderr, "drive_mount_bench: mounted on {} (NFS port {}), {} entries\n",
               mount.string(), port, z.folders * (z.per_folder + 1));

    // The hot file into the block cache, the local copy into the page cache.
    if (chosen.cached && (!timed({"cat", (mount / "hot.bin").string()}) ||
                          !timed({"cat", (root / "local" / "hot.bin").string()})))
        return 1;
    const auto nfs_url = fmt::format(
        "nfs://127.0.0.1/hot.bin?version=3&auto-traverse-mounts=0&nfsport={}&mountport={}", port,
        port);

    const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") : root;
    const auto nfs_copy = shm / fmt::format("drive-mount-bench-{}.bin", ::getpid());
    const struct Unlink {
        fs::path file;
        ~Unlink() {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    } unlink_copy{nfs_copy};
    Series hot, nfs_cp, local_read, cold, aria, list, list_local, write, write_local, small,
        small_local;
    const auto add = [](Series& s, std::optional<double> t) {
        if (!t) return false;
        s.s.push_back(*t);
        return true;
    };
    const auto dd = [&](const fs::path& to, std::uint64_t mib) {
        const auto t = timed({"dd", "if=/dev/zero", "of=" + to.string(), "bs=1M",
                              fmt::format("count={}", mib), "conv=fsync", "status=none"});
        fs::remove(to);
        return t;
    };
    // A read of a cold file through the mount against aria2c, both with the stand-in's faults.
    const auto cold_read = [&](int r) {
        testkit::Fault latency;
        latency.kind = testkit::FaultKind::Latency;
        latency.path = "/d1/*";
        latency.times = 0;
        latency.ms = kLatencyMs;
        testkit::Fault cap = latency;
        cap.kind = testkit::FaultKind::Bandwidth;
        cap.bytes_per_second = kCapPerRequest;
        (*standin)->add_fault(latency);
        (*standin)->add_fault(cap);
        const auto cold_name = fmt::format("cold-{}.bin", r);
        // How many ranged reads each side had at once, and in all: what bounds a capped read.
        const auto requests = [&](const char* who) {
            auto& log = (*standin)->log();
            fmt::print(stderr, "drive_mount_bench: {}: {} ranged reads, at most {} at once\n", who,
                       log.find("GET", "/d1/*").size(), log.max_in_flight(kDownloadRoute));
            log.clear();
            log.reset_in_flight();
        };
        (*standin)->log().clear();
        (*standin)->log().reset_in_flight();
        if (!add(cold, timed({"cat", (mount / cold_name).string()}))) return false;
        requests("cold read through the mount");
        if (!add(aria, timed({"aria2c", "-q", "-x16", "-s16", "-k8M", "--allow-overwrite=true",
                              "-d", (root / "peer").string(), "-o", cold_name,
                              (*standin)->sign(fmt::format("cold{}", r))})))
            return false;
        requests("aria2c");
        (*standin)->clear_faults();
        fs::remove(root / "peer" / cold_name);

        return true;
    };
    for (int r = 0; r < z.runs; ++r) {
        fmt::print(stderr, "drive_mount_bench: run {} (load {})\n", r + 1, load_average());
        if (chosen.cached) {
            drop_pages(mount / "hot.bin");
            if (!add(hot, timed({"cat", (mount / "hot.bin").string()}))) return 1;
            // nfs-cp cannot write to /dev/null: its copy goes to memory (tmpfs) and is removed.
            if (!add(nfs_cp, timed({"nfs-cp", nfs_url, nfs_copy.string()}))) return 1;
            fs::remove(nfs_copy);
            if (!add(local_read, timed({"cat", (root / "local" / "hot.bin").string()}))) return 1;
        }
        if (chosen.cold && !cold_read(r)) return 1;
        if (chosen.list) {
            if (!add(list, timed({"ls", "-lR", (mount / "tree").string()}))) return 1;
            if (!add(list_local, timed({"ls", "-lR", (root / "local" / "tree").string()})))
                return 1;
        }
        if (chosen.write) {
            // Whichever write comes first after the reads pays for memory this machine has not
            // touched yet (a virtual machine's pages are backed on first use: seen as 2-3x
            // slower, on either side): an untimed write of twice the size goes first.
            if (!dd(root / "local" / "warm.bin", 2 * z.write_mib)) return 1;
            if (!add(write, dd(mount / fmt::format("w-{}.bin", r), z.write_mib))) return 1;
            if (!add(write_local, dd(root / "local" / fmt::format("w-{}.bin", r), z.write_mib)))
                return 1;
        }
        if (chosen.small) {
            // The local copy ends with a sync, as the mount's copy ends with its saves on disk.
            const auto copy = [&](const fs::path& to, bool sync) -> std::optional<double> {
                const auto t0 = std::chrono::steady_clock::now();
                if (!timed({"cp", "-r", (root / "small").string(), to.string()}))
                    return std::nullopt;
                if (sync && !timed({"sync", "-f", to.string()})) return std::nullopt;
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            };
            if (!add(small, copy(mount / fmt::format("small-{}", r), false))) return 1;
            if (!add(small_local, copy(root / "local" / fmt::format("small-{}", r), true)))
                return 1;
        }
    }
    const auto load_after = load_average();

    const double entries = static_cast<double>(z.folders * (z.per_folder + 1));
    const double write_bytes = static_cast<double>(z.write_mib << 20);
    fmt::print("drive_mount_bench: {} run(s), {} MiB files, {} entries, {} MiB written; load {}\n",
               z.runs, z.hot >> 20, entries, z.write_mib, load_after);
    if (chosen.cached) {
        report("cached read", "MB/s", mb(z.hot, 1), "mount", hot, "nfs-cp", nfs_cp, 1.2, true);
        report("cached read", "MB/s", mb(z.hot, 1), "mount", hot, "local ", local_read, 0.25, true);
    }
    if (chosen.cold)
        report("cold read", "MB/s", mb(z.cold, 1), "mount", cold, "aria2c", aria, 0.9, true);
    if (chosen.list)
        report("ls -lR", "ent/s", entries, "mount", list, "local ", list_local, 3, false);
    if (chosen.write)
        report("dd fsync", "MB/s", write_bytes / 1e6, "mount", write, "local ", write_local, 1.5,
               false);
    if (chosen.small)
        report("small files", "files/s", static_cast<double>(z.small_files), "mount", small,
               "local ", small_local, 0.1, true);

    app->send({{"op", "unmount"}, {"req", 3}, {"project_id", "bench"}, {"force", true}});
    (void)app->next_of({"unmounted", "error"}, 60s);
    app->send({{"op", "stop"}});
    (void)program->wait_exit(30s);
    return 0;
}
