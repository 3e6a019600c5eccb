// A user's crash: a process sending a 256 MiB video in 8 MiB parts is killed at random points;
// each time the send is reopened from the ledger in a new process. No part the ledger had
// recorded goes out again, and the object the service assembles is the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <set>
#include <thread>

#include "engine/send/tests/send_engine_support.h"

extern char** environ;

namespace tundro::send {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The upload the ledger records for the file and its recorded parts.
std::pair<std::string, std::set<std::uint64_t>> recorded(const fs::path& ledger_dir,
                                                         const std::string& id) {
    auto l = Ledger::open(ledger_dir);
    if (!l) return {};
    const auto files = l->send_files(id);
    std::set<std::uint64_t> parts;
    const auto held = l->send_parts(id, "f0");
    if (held) {
        for (const auto& [n, p] : *held)
            parts.insert(n);
    }
    return {(*files)[0].upload_id.value_or(""), parts};
}

TEST(SendCrash, KilledAtRandomAndResumedFromTheLedger) {
    constexpr std::uint64_t kSize = 256ull << 20;
    auto standin = testkit::start_standin(
        seed_with({{"send_status", {{{"organization_id", kOrg}, {"remaining_bytes", 1ull << 40}}}},
                   {"review_links", {{{"id", "link"}, {"name", "Dailies"}}}},
                   {"free", {{"part_size", 8ull << 20}}}}));
    ASSERT_NE(standin, nullptr);
    testkit::TempDir dir;
    write_file(dir / "take.mov", kSize);
    std::string id;
    {
        auto job =
            SendJob::create(api_of(*standin), SendOptions{.link = {LinkChoice::Existing{"link"}},
                                                          .ledger_dir = dir / "data",
                                                          .paths = {dir / "take.mov"},
                                                          .org_id = kOrg,
                                                          .project_id = "p"});
        ASSERT_TRUE(job.has_value());
        id = job->id();
    }
    const std::vector<std::string> args = {SEND_CRASH_DRIVER, standin->base_url(),
                                           (dir / "data").string(), id};

    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> after_ms(20, 700);
    std::size_t seen = 0;
    for (int run = 0; run < 24; ++run) {
        const auto [upload, before] = recorded(dir / "data", id);
        const pid_t pid = spawn(args);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Requests whose bodies had arrived are still answered and logged: let them settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto all = puts(*standin);
        for (std::size_t i = seen; i < all.size(); ++i) {
            const auto& [put_upload, n] = all[i];
            EXPECT_FALSE(put_upload == upload && before.contains(n))
                << "run " << run << " sent recorded part " << n << " again";
        }
        seen = all.size();
    }

    const pid_t pid = spawn(args);
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto [upload, parts] = recorded(dir / "data", id);
    const auto row = standin->state().row("send_uploads", "id", upload);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->value("completed", false), true);
    EXPECT_EQ(row->value("md5", ""), file_md5(dir / "take.mov"));
    auto l = Ledger::open(dir / "data");
    EXPECT_EQ((**l->send(id)).state, "done");
}

}  // namespace
}  // namespace tundro::send
