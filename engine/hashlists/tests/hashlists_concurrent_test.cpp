#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "engine/hashlists/mhl.h"
#include "engine/hashlists/mhl_chain.h"
#include "engine/hashlists/tests/hashlists_fixture.h"
#include "engine/paths/paths.h"

namespace tundro {
namespace {

constexpr int thread_count = 8;

// The chain reader compiles its patterns on first use, from whichever thread comes first.
TEST(HashlistsConcurrent, ChainReadersShareThePatterns) {
    const std::vector<mhl::MhlChainEntry> entries = {{1, "a.mhl", "c4a"}, {2, "b.mhl", "c4b"}};
    const std::string text = mhl::build_chain(entries);
    std::barrier start(thread_count);
    std::vector<std::vector<mhl::MhlChainEntry>> results(thread_count);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < thread_count; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                for (int round = 0; round < 50; ++round)
                    results[i] = mhl::parse_chain(text);
            });
        }
    }
    for (const auto& result : results)
        EXPECT_EQ(result, entries);
}

// Folders that another task creates at the same moment count as created.
TEST(HashlistsConcurrent, CreatingTheSameFoldersAtOnce) {
    const hashlists_test::TempDir dir;
    const std::vector<std::string> segments = {"a", "b", "c", "d", "file.mov"};
    std::barrier start(thread_count);
    std::vector<char> ok(thread_count, 0);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < thread_count; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                ok[i] = paths::create_dirs_inside(dir.path(), segments).has_value();
            });
        }
    }
    for (const char created : ok)
        EXPECT_TRUE(created);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "c" / "d"));
}

// Two downloads that finish into one folder at once each add their generation: the writers take
// turns, so none replaces another's file or takes its number, and each chain record's C4 is
// that of its own file. All write in the same second, so a shared number means a shared name.
TEST(HashlistsConcurrent, WritersOfOneFolderKeepEveryGeneration) {
    constexpr int rounds = 12;
    const hashlists_test::TempDir dir;
    const auto root = dir.path() / "Dailies";
    std::filesystem::create_directory(root);
    const base::SysTime now{std::chrono::sys_days{std::chrono::year_month_day{
        std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{7}}}};
    const auto creator = mhl::Creator::tundro("host", now, 0);
    std::barrier start(thread_count);
    std::vector<int> failures(thread_count, 0);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < thread_count; ++i) {
            threads.emplace_back([&, i] {
                // Each writer lists a file of its own, so the generations differ.
                const std::vector<mhl::MhlEntry> entries = {{"clip " + std::to_string(i) + ".mov",
                                                             std::string(32, 'a'), std::nullopt,
                                                             static_cast<std::uint64_t>(i)}};
                for (int round = 0; round < rounds; ++round) {
                    start.arrive_and_wait();
                    const auto written = mhl::write_generation(root, entries, now, creator);
                    if (!written || !*written) ++failures[i];
                }
            });
        }
    }
    for (const int failed : failures)
        EXPECT_EQ(failed, 0);
    hashlists_test::expect_whole_history(root / "ascmhl", thread_count * rounds);
}

}  // namespace
}  // namespace tundro
