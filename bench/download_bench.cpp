// Our verified download against aria2c + md5sum, from the same stand-in on loopback into the
// same disk. Prints seconds, MB/s and the ratio ours/peer; then the bytes each requests again
// when resumed after being stopped half-way through the large file.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/download/download.h"
#include "engine/service/keychain.h"
#include "testkit/standin.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace tundro;

constexpr const char* kToken = "BenchLink_0001";

// Runs a program with its standard output thrown away.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Setup {
    std::unique_ptr<testkit::Standin> standin;
    std::vector<std::string> objects;  // store keys, in link order
};

Setup start(const std::string& prefix, std::uint64_t count, std::uint64_t size) {
    json files = json::array();
    json objects = json::array();
    Setup s;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto key = fmt::format("{}/{}", prefix, i);
        objects.push_back({{"key", key}, {"size", size}, {"seed", i + 1}});
        files.push_back({{"revision_id", fmt::format("r{}", i)},
                         {"path", fmt::format("f{:04}.bin", i)},
                         {"name", fmt::format("f{:04}.bin", i)},
                         {"size", size},
                         {"object", key}});
        s.objects.push_back(key);
    }
    testkit::Options options;
    options.seed =
        json{{"review_links",
              json::array({{{"token", kToken}, {"requires_identity", false}, {"files", files}}})},
             {"files", objects}};
    auto standin = testkit::Standin::start(options);
    if (!standin) {
        fmt::print(stderr, "stand-in: {}\n", standin.error().message());
        std::exit(1);
    }
    s.standin = std::move(*standin);
    // Checksums, so that every file is read back and verified.
    std::vector<std::string> md5s;
    for (const auto& key : s.objects)
        md5s.push_back(*s.standin->store().md5(key));
    s.standin->state().write([&](json& state) {
        auto& fs = state["review_links"][0]["files"];
        for (std::size_t i = 0; i < fs.size(); ++i)
            fs[i]["md5"] = md5s[i];
    });
    return s;
}

std::expected<download::Download, Error> ours(const Setup& s, const fs::path& root) {
    const Endpoints endpoints{s.standin->base_url(), "sb_publishable_standin", true};
    auto link = std::make_shared<ReviewLink>(
        endpoints, PastedLink{kToken, std::string("https://share.orvel.io/") + kToken},
        std::make_shared<KeychainSessions>(std::make_shared<MemoryKeychain>()));
    download::DownloadOptions options;
    options.destination = root / "ours";
    options.data_dir = root / "data";
    options.title = "bench";
    options.hostname = "bench";
    return download::Download::create(link, options);
}

// Bytes requested by Range headers of GETs logged after sequence number `after`.
std::uint64_t requested_after(const testkit::Standin& standin, std::uint64_t after) {
    std::uint64_t total = 0;
    for (const auto& e : const_cast<testkit::Standin&>(standin).log().find("GET", "/d1/*")) {
        if (e.seq <= after) continue;
        const auto range = e.header("Range");
        unsigned long long a = 0, b = 0;
        if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b) == 2) total += b - a + 1;
    }
    return total;
}

std::uint64_t last_seq(const testkit::Standin& standin) {
    std::uint64_t seq = 0;
    for (const auto& e : const_cast<testkit::Standin&>(standin).log().entries())
        seq = std::max(seq, e.seq);
    return seq;
}

double peer(const Setup& s, const fs::path& root, bool big) {
    const auto dir = root / "peer";
    fs::create_directories(dir);
    const auto t0 = Clock::now();
    std::vector<std::string> md5_args{"md5sum"};
    if (big) {
        const auto url = s.standin->sign(s.objects[0]);
        if (wait_for(spawn({"aria2c", "-q", "-x16", "-s16", "-k32M", "--allow-overwrite=true", "-d",
                            dir.string(), "-o", "f0000.bin", url})) != 0) {
            fmt::print(stderr, "aria2c failed\n");
        }
        md5_args.push_back((dir / "f0000.bin").string());
    } else {
        const auto list = root / "list.txt";
        {
            std::ofstream out(list);
            for (std::size_t i = 0; i < s.objects.size(); ++i) {
                out << s.standin->sign(s.objects[i]) << "\n  out=" << fmt::format("f{:04}.bin", i)
                    << "\n";
                md5_args.push_back((dir / fmt::format("f{:04}.bin", i)).string());
            }
        }
        if (wait_for(spawn({"aria2c", "-q", "-j16", "--allow-overwrite=true", "-d", dir.string(),
                            "-i", list.string()})) != 0) {
            fmt::print(stderr, "aria2c failed\n");
        }
    }
    wait_for(spawn(md5_args));
    return seconds_since(t0);
}

void line(const char* what, std::uint64_t bytes, double ours_s, double peer_s) {
    const auto mb = static_cast<double>(bytes) / 1e6;
    fmt::print(
        "{:<28} ours {:7.2f} s {:8.1f} MB/s | aria2c+md5sum {:7.2f} s {:8.1f} MB/s | ratio "
        "{:.2f}\n",
        what, ours_s, mb / ours_s, peer_s, mb / peer_s, ours_s / peer_s);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    fs::path base = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") quick = true;
        if (a == "--dir" && i + 1 < argc) base = argv[++i];
    }
    const std::uint64_t big = quick ? (256ull << 20) : (2ull << 30);
    const std::uint64_t many = quick ? 100 : 1000;
    const auto root = base / fmt::format("download-bench-{}", ::getpid());
    fs::create_directories(root);

    {  // (a) one large file
        auto s = start("big", 1, big);
        auto d = ours(s, root / "a");
        if (!d) return 1;
        auto t0 = Clock::now();
        const auto outcome = d->run();
        const auto ours_s = seconds_since(t0);
        if (outcome.kind != download::Outcome::Kind::done) {
            const auto t = d->snapshot();
            fmt::print(stderr, "ours did not finish: {}\n", t.error.value_or(""));
            for (const auto& f : t.files) {
                if (f.error) fmt::print(stderr, "  {}: {}\n", f.path, *f.error);
            }
        }
        const auto peer_s = peer(s, root / "a", true);
        line("one large file", big, ours_s, peer_s);
    }
    {  // (b) many 1 MiB files
        auto s = start("many", many, 1 << 20);
        auto d = ours(s, root / "b");
        if (!d) return 1;
        auto t0 = Clock::now();
        d->run();
        const auto ours_s = seconds_since(t0);
        const auto peer_s = peer(s, root / "b", false);
        line(fmt::format("{} files of 1 MiB", many).c_str(), many << 20, ours_s, peer_s);
    }
    {  // (c) requested again after a stop half-way through the large file
        auto s = start("cut", 1, big);
        auto d = ours(s, root / "c");
        if (!d) return 1;
        auto sub = d->subscribe();
        std::jthread stopper([&] {
            while (auto t = sub.next({})) {
                if (t->bytes_done >= big / 2) break;
            }
            d->pause();
        });
        d->run();
        stopper.join();
        const auto present = d->snapshot().bytes_done;
        auto again = ours(s, root / "c");
        const auto mark = last_seq(*s.standin);
        again->run();
        const auto ours_again = requested_after(*s.standin, mark);
        const auto ours_refetched = ours_again > big - present ? ours_again - (big - present) : 0;

        // aria2c killed at the same share of its own run, then resumed with -c.
        const auto dir = root / "c" / "peer";
        fs::create_directories(dir);
        const auto url = s.standin->sign(s.objects[0]);
        const std::vector<std::string> args{"aria2c", "-q",         "-c", "-x16",  "-s16", "-k32M",
                                            "-d",     dir.string(), "-o", "f.bin", url};
        auto t0 = Clock::now();
        wait_for(spawn(args));
        const auto full_s = seconds_since(t0);
        fs::remove_all(dir);
        fs::create_directories(dir);
        const auto pid = spawn(args);
        std::this_thread::sleep_for(std::chrono::duration<double>(full_s / 2));
        ::kill(pid, SIGKILL);
        wait_for(pid);
        const auto peer_mark = last_seq(*s.standin);
        wait_for(spawn(args));
        const auto peer_again = requested_after(*s.standin, peer_mark);
        fmt::print(
            "{:<28} ours requested {:.1f} MB of which {:.1f} MB again (range {} MiB) | "
            "aria2c requested {:.1f} MB on resume\n",
            "resume after a stop", static_cast<double>(ours_again) / 1e6,
            static_cast<double>(ours_refetched) / 1e6, 32, static_cast<double>(peer_again) / 1e6);
    }
    fs::remove_all(root);
    return 0;
}
