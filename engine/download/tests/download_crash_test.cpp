// A user's crash: a process downloading a large file and 200 small ones is killed with SIGKILL
// at random points, and started again each time. After every kill the ledger claims no byte the
// partial files do not hold; the last run finishes every file with its MD5 and a hash list that
// names each file once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "engine/download/download.h"
#include "engine/reviewlink/address.h"
#include "testkit/support.h"

extern char** environ;

namespace tundro::download {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_range(const fs::path& p, std::uint64_t offset, std::uint64_t n) {
    std::ifstream in(p, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(n, '\0');
    in.read(out.data(), static_cast<std::streamsize>(n));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

std::string generated(std::uint64_t seed, std::uint64_t offset, std::uint64_t n) {
    std::string out(n, '\0');
    testkit::generate(seed, offset, out);
    return out;
}

struct File {
    std::string revision;
    std::string path;
    std::uint64_t size;
    std::uint64_t seed;
};

TEST(DownloadCrash, KilledAtRandomAndResumedToVerifiedFiles) {
    const bool full = std::getenv("TUNDRO_CRASH_FULL") != nullptr;
    const std::uint64_t big = full ? (1ull << 30) : (256ull << 20);
    std::vector<File> files{{"big", "big.mov", big, 1}};
    for (int i = 0; i < 200; ++i) {
        files.push_back({"s" + std::to_string(i), "small/s" + std::to_string(i) + ".bin",
                         1000 + static_cast<std::uint64_t>(i) * 3713,
                         100 + static_cast<std::uint64_t>(i)});
    }
    json link_files = json::array();
    json objects = json::array();
    for (const auto& f : files) {
        objects.push_back({{"key", "obj/" + f.revision}, {"size", f.size}, {"seed", f.seed}});
        link_files.push_back({{"revision_id", f.revision},
                              {"path", f.path},
                              {"name", f.path},
                              {"size", f.size},
                              {"object", "obj/" + f.revision}});
    }
    auto standin = testkit::start_standin(json{
        {"review_links",
         json::array(
             {{{"token", "CrashLink_0001"}, {"requires_identity", false}, {"files", link_files}}})},
        {"files", objects}});
    ASSERT_NE(standin, nullptr);
    std::map<std::string, std::string> md5s;
    for (const auto& f : files)
        md5s[f.path] = *standin->store().md5("obj/" + f.revision);
    standin->state().write([&](json& state) {
        for (auto& f : state["review_links"][0]["files"])
            f["md5"] = md5s.at(f["path"]);
    });

    testkit::TempDir dir;
    const auto data = dir / "data";
    const auto dest = dir / "dest";
    const std::vector<std::string> args{TUNDRO_DOWNLOAD_CRASH_DRIVER, standin->base_url(),
                                        data.string(), dest.string()};
    const auto id = transfer_id(reviewlink::link_id("CrashLink_0001"), dest);
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> delay_ms(30, full ? 4000 : 900);

    // Every byte the ledger claims for an unfinished file is in its partial file.
    const auto check_ledger = [&](int run) {
        auto ledger = Ledger::open(data);
        ASSERT_TRUE(ledger) << ledger.error().message();
        auto rows = ledger->files(id);
        ASSERT_TRUE(rows);
        for (const auto& row : *rows) {
            SCOPED_TRACE(testing::Message() << "run " << run << " " << row.path);
            const auto& f = *std::find_if(files.begin(), files.end(),
                                          [&](const File& x) { return x.path == row.path; });
            if (row.state == "verified") {
                EXPECT_EQ(fs::file_size(dest / row.path), f.size);
                continue;
            }
            const auto part = dest / (row.path + ".orvelpart");
            const auto r = static_cast<std::uint64_t>(row.range_bytes);
            const auto finished = ledger->finished_ranges(id, row.file_key);
            const auto partial = ledger->partial_ranges(id, row.file_key);
            ASSERT_TRUE(finished && partial);
            for (const auto i : *finished) {
                const auto n = std::min(r, f.size - i * r);
                ASSERT_EQ(read_range(part, i * r, n), generated(f.seed, i * r, n)) << "range " << i;
            }
            for (const auto& [i, n] : *partial) {
                ASSERT_EQ(read_range(part, i * r, n), generated(f.seed, i * r, n))
                    << "partial " << i;
            }
        }
    };

    int killed = 0;
    for (int run = 0; run < 20; ++run) {
        const auto pid = spawn(args);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        ::kill(pid, SIGKILL);
        if (wait_for(pid) != 0) ++killed;
        check_ledger(run);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(killed, 0);

    ASSERT_EQ(wait_for(spawn(args)), 0);
    for (const auto& f : files) {
        EXPECT_EQ(testkit::md5_hex(read_range(dest / f.path, 0, f.size + 1)), md5s.at(f.path))
            << f.path;
        EXPECT_FALSE(fs::exists(dest / (f.path + ".orvelpart")));
    }
    // The newest hash list names every file once.
    fs::path newest;
    for (const auto& e : fs::directory_iterator(dest / "ascmhl")) {
        if (e.path().extension() == ".mhl" && e.path().filename() > newest.filename())
            newest = e.path();
    }
    ASSERT_FALSE(newest.empty());
    std::ifstream in(newest);
    const std::string mhl{std::istreambuf_iterator<char>(in), {}};
    for (const auto& f : files) {
        const auto tag = ">" + f.path + "</path>";
        const auto first = mhl.find(tag);
        EXPECT_NE(first, std::string::npos) << f.path;
        EXPECT_EQ(mhl.find(tag, first + 1), std::string::npos) << f.path;
    }
}

}  // namespace
}  // namespace tundro::download
