#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace tundro
