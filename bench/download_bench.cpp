// Our verified download against aria2c + md5sum, from the same stand-in on loopback into the
// same disk. Prints seconds, MB/s and the ratio ours/peer; then, for each side killed half-way
// through the large file, what its resume requests again.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/download/download.h"
#include "engine/download/tests/child_process.h"
#include "engine/service/keychain.h"
#include "testkit/standin.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace tundro;
using download::testing::spawn;
using download::testing::wait_for;

constexpr const char* kToken = "BenchLink_0001";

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
        // The seed differs per file, so the objects do not share one generated content.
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

// Creates the download but does not run it. Destination and data directory both derive from root,
// so a second call with the same root finds what an earlier, killed process left there. The resume
// case depends on this.
std::expected<download::Download, Error> ours(const std::string& base_url, const fs::path& root) {
    const Endpoints endpoints{base_url, "sb_publishable_standin", true};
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

// Runs ours to its end and notes when all bytes were on disk (the rest is flush, read-back and
// rename); prints why when it did not end done.
bool finished(const download::Download& d, double* fetch_s = nullptr) {
    // Subscribed before run() starts, so that the watcher can follow the progress from the
    // beginning.
    auto sub = d.subscribe();
    std::stop_source ended;
    const auto t0 = Clock::now();
    std::jthread watch([&] {
        while (auto t = sub.next(ended.get_token())) {
            // Without the check for a total above zero, a first report of 0 of 0 bytes would count
            // as complete.
            if (t->bytes_total > 0 && t->bytes_done >= t->bytes_total) {
                if (fetch_s) *fetch_s = seconds_since(t0);
                return;
            }
        }
    });
    const auto outcome = d.run();
    // Releases a watcher still waiting for progress, as after a failed run. The join then makes
    // sure that fetch_s is no longer written when the caller reads it. If the full byte count was
    // never seen, fetch_s keeps the caller's value.
    ended.request_stop();
    watch.join();
    if (outcome.kind == download::Outcome::Kind::done) return true;
    const auto t = d.snapshot();
    fmt::print(stderr, "ours did not finish: {}\n", t.error.value_or("(no sentence)"));
    int shown = 0;
    for (const auto& f : t.files) {
        // Prints at most five file errors, so that a failure across many files stays readable.
        if (f.error && ++shown <= 5) fmt::print(stderr, "  {}: {}\n", f.path, *f.error);
    }
    return false;
}

// Bytes requested by Range headers of GETs logged after sequence number `after`.
std::uint64_t requested_after(const testkit::Standin& standin, std::uint64_t after) {
    std::uint64_t total = 0;
    for (const auto& e : const_cast<testkit::Standin&>(standin).log().find("GET", "/d1/*")) {
        // Requests up to and including the mark belong to the time before the resume.
        if (e.seq <= after) continue;
        const auto range = e.header("Range");
        unsigned long long a = 0, b = 0;
        // Both ends of a Range are inclusive: bytes=0-1048575 counts as 1048576. A request without
        // a range, or with an open end, adds nothing.
        if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b) == 2) total += b - a + 1;
    }
    return total;
}

// The highest sequence number logged so far, or 0 for an empty log. Taken just before a resume, it
// is the mark that requested_after counts from.
std::uint64_t last_seq(const testkit::Standin& standin) {
    std::uint64_t seq = 0;
    for (const auto& e : const_cast<testkit::Standin&>(standin).log().entries())
        seq = std::max(seq, e.seq);
    return seq;
}

// Times the whole peer path: signing the addresses, fetching with aria2c and reading the files
// back with md5sum. This matches our side, whose time includes its own verification. A failing
// aria2c is reported, but the timing goes on.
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
            // The inner block closes the stream, so the list is completely written before aria2c
            // opens it. Each address is followed by an indented out= line, which is how aria2c
            // takes options for a single entry.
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

// MB here are 10^6 bytes, and the ratio compares seconds, so below 1 means ours was faster. For 2
// GiB (2147.5 MB), 2.0 s against 2.5 s gives 1073.7 and 859.0 MB/s and a ratio of 0.80.
void line(const char* what, std::uint64_t bytes, double ours_s, double peer_s) {
    const auto mb = static_cast<double>(bytes) / 1e6;
    fmt::print(
        "{:<28} ours {:7.2f} s {:8.1f} MB/s | aria2c+md5sum {:7.2f} s {:8.1f} MB/s | ratio "
        "{:.2f}\n",
        what, ours_s, mb / ours_s, peer_s, mb / peer_s, ours_s / peer_s);
}

// The bench's own download in a process of its own, so that it can be killed (--child). It
// prints the bytes on disk as they grow, one line each.
int child(const std::string& base_url, const fs::path& root) {
    auto d = ours(base_url, root);
    if (!d) return 1;
    auto sub = d->subscribe();
    std::stop_source done;
    // Declared after sub and done, so it is joined before either is destroyed. The stop request
    // after run() ends its wait for the next report.
    std::jthread reporter([&] {
        while (auto t = sub.next(done.get_token())) {
            fmt::print("{}\n", t->bytes_done);
            // main comes here before it sets line buffering, and output to a pipe is buffered in
            // blocks. Without the flush the parent would learn of the progress too late to kill at
            // the right point.
            std::fflush(stdout);
        }
    });
    const auto outcome = d->run();
    done.request_stop();
    return outcome.kind == download::Outcome::Kind::done ? 0 : 1;
}

// Our download of the link into root in a child process; its progress lines come on `out`.
pid_t spawn_child(const std::string& base_url, const fs::path& root, int out) {
    // /proc/self/exe starts this same program, whatever path or working directory it was called
    // with.
    return spawn({"/proc/self/exe", "--child", base_url, root.string()}, out);
}

// Kills our child download once it has `bytes` on disk; the bytes it had then, or none when
// it ended first.
std::optional<std::uint64_t> kill_at_bytes(const std::string& base_url, const fs::path& root,
                                           std::uint64_t bytes) {
    int fds[2];
    // The parent closes its write end after the spawn. Otherwise fscanf would never see the end of
    // the pipe when the child exits by itself.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const auto pid = spawn_child(base_url, root, fds[1]);
    ::close(fds[1]);
    std::unique_ptr<FILE, int (*)(FILE*)> in(::fdopen(fds[0], "r"), &std::fclose);
    unsigned long long n = 0;
    std::optional<std::uint64_t> killed;
    while (std::fscanf(in.get(), "%llu", &n) == 1) {
        // Reports come in steps, so the first one at or above the limit triggers the kill. The
        // value returned is that last report, which can be larger than bytes.
        if (n >= bytes) {
            ::kill(pid, SIGKILL);
            killed = n;
            break;
        }
    }
    // Reaps the child in both cases. After a kill this also means the process is gone before the
    // caller opens the same directories again.
    wait_for(pid);
    return killed;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    fs::path base = fs::temp_directory_path();
    std::optional<std::uint64_t> big_mib;
    std::optional<std::uint64_t> many_files;
    std::string only = "abc";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--child" && i + 2 < argc) return child(argv[i + 1], argv[i + 2]);
        if (a == "--quick") quick = true;
        if (a == "--dir" && i + 1 < argc) base = argv[++i];
        if (a == "--big-mib" && i + 1 < argc) big_mib = std::stoull(argv[++i]);
        if (a == "--files" && i + 1 < argc) many_files = std::stoull(argv[++i]);
        if (a == "--only" && i + 1 < argc) only = argv[++i];
    }
    // Lines appear as each case ends, also when the output is a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // An explicit size wins over --quick, which wins over the default. The shift turns MiB into
    // bytes: 512 becomes 536870912.
    const std::uint64_t big = big_mib ? (*big_mib << 20) : quick ? (256ull << 20) : (2ull << 30);
    const std::uint64_t many = many_files ? *many_files : quick ? 100 : 1000;
    const auto root = base / fmt::format("download-bench-{}", ::getpid());
    fs::create_directories(root);
    int failures = 0;

    if (only.find('a') != std::string::npos) {  // (a) one large file
        auto s = start("big", 1, big);
        auto d = ours(s.standin->base_url(), root / "a");
        if (!d) return 1;
        // The clock starts after the download was created, so the time covers its run alone.
        auto t0 = Clock::now();
        double fetch_s = 0;
        // A failed run is counted and the remaining cases still go on; the count decides the exit
        // code at the end.
        if (!finished(*d, &fetch_s)) ++failures;
        const auto ours_s = seconds_since(t0);
        const auto peer_s = peer(s, root / "a", true);
        line("one large file", big, ours_s, peer_s);
        fmt::print(
            "  ours: all bytes on disk after {:.2f} s, then {:.2f} s to flush, read back "
            "and rename\n",
            fetch_s, ours_s - fetch_s);
        // Frees the disk before the next case, which may write the same amount again.
        fs::remove_all(root / "a");
    }
    if (only.find('b') != std::string::npos) {  // (b) many 1 MiB files
        auto s = start("many", many, 1 << 20);
        auto d = ours(s.standin->base_url(), root / "b");
        if (!d) return 1;
        auto t0 = Clock::now();
        if (!finished(*d)) ++failures;
        const auto ours_s = seconds_since(t0);
        const auto peer_s = peer(s, root / "b", false);
        // Since the files are 1 MiB each, the file count shifted by 20 is the total in bytes.
        line(fmt::format("{} files of 1 MiB", many).c_str(), many << 20, ours_s, peer_s);
        fs::remove_all(root / "b");
    }
    if (only.find('c') != std::string::npos) {  // (c) fetched again after a kill half-way
        auto s = start("cut", 1, big);
        const auto dir = root / "c";
        const auto url = s.standin->base_url();
        // Ours is killed with half of the file on disk, aria2c at half of its own time.
        const auto had = kill_at_bytes(url, dir, big / 2);
        if (!had) fmt::print(stderr, "ours ended before the kill\n");
        auto again = ours(url, dir);
        if (!again) return 1;
        // Read before the run starts, so it shows what the new process recovered from disk. It can
        // be less than the progress last reported before the kill.
        const auto kept = again->snapshot().bytes_done;  // what the ledger holds as durable
        // Has to be taken after the kill and before the resume, so that the first attempt's
        // requests are left out.
        const auto mark = last_seq(*s.standin);
        if (!finished(*again)) ++failures;
        const auto ours_again = requested_after(*s.standin, mark);

        // aria2c writes a sparse file here, so its blocks tell how much it had at the kill.
        const auto pdir = dir / "peer";
        fs::create_directories(pdir);
        // The same arguments serve the first run and the resume: -c continues a partial file.
        // Without preallocation the block count grows with the data written.
        const std::vector<std::string> args{"aria2c",
                                            "-q",
                                            "-c",
                                            "-x16",
                                            "-s16",
                                            "-k32M",
                                            "--file-allocation=none",
                                            "-d",
                                            pdir.string(),
                                            "-o",
                                            "f.bin",
                                            s.standin->sign(s.objects[0])};
        const auto peer_pid = spawn(args);
        const auto peer_had = [&]() -> std::optional<std::uint64_t> {
            for (;;) {
                int status = 0;
                // A return equal to the pid means aria2c has ended and is already reaped, so it
                // must be neither killed nor waited for again.
                if (::waitpid(peer_pid, &status, WNOHANG) == peer_pid) return std::nullopt;
                struct stat st {};
                if (::stat((pdir / "f.bin").c_str(), &st) == 0) {
                    // st_blocks counts units of 512 bytes. The file's length would mislead,
                    // because 16 connections write at distant offsets and a late piece already
                    // extends the file.
                    const auto n = static_cast<std::uint64_t>(st.st_blocks) * 512;
                    if (n >= big / 2) {
                        ::kill(peer_pid, SIGKILL);
                        wait_for(peer_pid);
                        return n;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }();
        if (!peer_had) fmt::print(stderr, "aria2c ended before the kill\n");
        const auto peer_mark = last_seq(*s.standin);
        wait_for(spawn(args));
        const auto peer_again = requested_after(*s.standin, peer_mark);

        const auto mib = [](std::uint64_t n) { return static_cast<double>(n) / (1 << 20); };
        // Whatever was requested beyond the missing bytes was fetched twice. With 2048 MiB in all,
        // 1024 held and 1056 requested, 32 MiB were repeated, which prints as 1.00 ranges. The min
        // keeps the unsigned subtraction from wrapping when allocated blocks exceed the file's
        // size.
        const auto again_of = [&](std::uint64_t requested, std::optional<std::uint64_t> held) {
            const auto missing = big - std::min(big, held.value_or(0));
            return requested > missing ? requested - missing : 0;
        };
        // A side that ended before the kill has no held value and is treated as holding 0 bytes.
        const auto resume = [&](const char* who, std::optional<std::uint64_t> held,
                                std::uint64_t requested) {
            const auto twice = again_of(requested, held);
            fmt::print(
                "  {:<7} had {:7.1f} MiB at the kill, resume requested {:7.1f} MiB: "
                "{:7.1f} MiB again ({:.2f} ranges of 32 MiB)\n",
                who, mib(held.value_or(0)), mib(requested), mib(twice),
                static_cast<double>(twice) / (32 << 20));
        };
        fmt::print("resume after a kill half-way (ours: {:.1f} MiB recorded durable at the kill)\n",
                   mib(kept));
        resume("ours", had, ours_again);
        resume("aria2c", peer_had, peer_again);
    }
    fs::remove_all(root);
    return failures == 0 ? 0 : 1;
}
