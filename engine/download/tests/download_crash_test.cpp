// A user's crash: a process downloading a large file and 200 small ones is killed with SIGKILL
// at random points, and started again each time. After every kill the ledger claims no byte the
// partial files do not hold; the last run finishes every file with its MD5 and a hash list that
// names each file once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>

#include "engine/download/download.h"
#include "engine/download/tests/child_process.h"
#include "engine/reviewlink/address.h"
#include "testkit/support.h"

namespace tundro::download {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::spawn;
using testing::wait_for;

// Where the file's bytes [offset, offset + n) first differ from the generated ones, compared a
// chunk at a time (the ranges checked after every run add up to gigabytes); nullopt when they
// all match.
std::optional<std::uint64_t> first_difference(const fs::path& p, std::uint64_t seed,
                                              std::uint64_t offset, std::uint64_t n) {
    constexpr std::uint64_t kChunk = 1 << 20;
    std::ifstream in(p, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string have(std::min(n, kChunk), '\0');
    std::string want(have.size(), '\0');
    for (std::uint64_t at = 0; at < n;) {
        const auto len = static_cast<std::size_t>(std::min(n - at, kChunk));
        in.read(have.data(), static_cast<std::streamsize>(len));
        const auto got = static_cast<std::size_t>(in.gcount());
        testkit::generate(seed, offset + at, std::span<char>(want.data(), len));
        if (got < len || std::memcmp(have.data(), want.data(), len) != 0) {
            const auto [mismatch, _] = std::mismatch(have.data(), have.data() + got, want.data());
            return offset + at + static_cast<std::uint64_t>(mismatch - have.data());
        }
        at += len;
    }
    return std::nullopt;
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
    std::uint64_t total = 0;
    for (const auto& f : files)
        total += f.size;
    // Each run is killed once it has put a random share of the bytes on disk (up to a tenth of
    // the whole), wherever that falls: planning, a write, before a flush, a read-back, a rename.
    std::uniform_int_distribution<std::uint64_t> share(0, total / 10);
    // Starts the driver and kills it `after` bytes past where it began; false when it ended first.
    const auto run_and_kill = [&](std::uint64_t after) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        const auto pid = spawn(args, fds[1]);
        ::close(fds[1]);
        std::unique_ptr<FILE, int (*)(FILE*)> in(::fdopen(fds[0], "r"), &std::fclose);
        std::optional<std::uint64_t> first;
        unsigned long long bytes = 0;
        bool killed = false;
        while (!killed && std::fscanf(in.get(), "%llu", &bytes) == 1) {
            if (!first) first = bytes;
            if (bytes >= *first + after) killed = ::kill(pid, SIGKILL) == 0;
        }
        return wait_for(pid) != 0 && killed;
    };

    // Every byte the ledger claims for an unfinished file is in its partial file. Counts the
    // kills that came between a write and the flush that would have recorded it: the partial
    // file then holds bytes past what the ledger claims.
    int unrecorded_kills = 0;
    const auto check_ledger = [&](int run) {
        bool unrecorded = false;
        auto ledger = Ledger::open(data);
        ASSERT_TRUE(ledger) << ledger.error().message();
        auto rows = ledger->files(id);
        ASSERT_TRUE(rows);
        for (const auto& row : *rows) {
            SCOPED_TRACE(::testing::Message() << "run " << run << " " << row.path);
            const auto& f = *std::find_if(files.begin(), files.end(),
                                          [&](const File& x) { return x.path == row.path; });
            if (row.state == "verified") {
                EXPECT_EQ(fs::file_size(dest / row.path), f.size);
                continue;
            }
            const auto part = dest / (row.path + ".orvelpart");
            // Killed between the rename into place and the clearing of its ranges, a file holds
            // its bytes under its final name; the next run reads it back there.
            const auto holder = fs::exists(part) ? part : dest / row.path;
            const auto r = static_cast<std::uint64_t>(row.range_bytes);
            const auto finished = ledger->finished_ranges(id, row.file_key);
            const auto partial = ledger->partial_ranges(id, row.file_key);
            ASSERT_TRUE(finished && partial);
            for (const auto i : *finished) {
                const auto n = std::min(r, f.size - i * r);
                ASSERT_EQ(first_difference(holder, f.seed, i * r, n), std::nullopt)
                    << "range " << i;
            }
            for (const auto& [i, n] : *partial) {
                ASSERT_EQ(first_difference(holder, f.seed, i * r, n), std::nullopt)
                    << "partial " << i;
            }
            for (std::uint64_t i = 0; r > 0 && i * r < f.size && fs::exists(part); ++i) {
                if (finished->contains(i)) continue;
                const auto it = partial->find(i);
                const auto from = i * r + (it == partial->end() ? 0 : it->second);
                const auto end = std::min(f.size, (i + 1) * r);
                if (from >= end) continue;
                const auto n = std::min<std::uint64_t>(4096, end - from);
                if (!first_difference(part, f.seed, from, n)) unrecorded = true;
            }
        }
        if (unrecorded) ++unrecorded_kills;
    };

    int killed = 0;
    for (int run = 0; run < 20; ++run) {
        if (run_and_kill(share(rng))) ++killed;
        check_ledger(run);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(killed, 0);
    EXPECT_GT(unrecorded_kills, 0);

    ASSERT_EQ(wait_for(spawn(args)), 0);
    for (const auto& f : files) {
        EXPECT_EQ(fs::file_size(dest / f.path), f.size) << f.path;
        EXPECT_EQ(testkit::file_md5(dest / f.path), md5s.at(f.path)) << f.path;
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
