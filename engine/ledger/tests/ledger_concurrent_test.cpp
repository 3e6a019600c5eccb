// Several connections of one process on one ledger file, as downloads, sends and watch folders
// use it: the first opens race through the integrity check, and writers wait for each other.
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/ledger/ledger.h"
#include "engine/ledger/tests/ledger_testing.h"

namespace tundro {
namespace {

// Six threads, each with its own connection, write 60 parts and 60 finished ranges under their own
// key, so 360 of each must survive.
TEST(LedgerConcurrent, ConnectionsOfManyThreadsLoseNoWrite) {
    testing_ledger::ScratchDir scratch;
    constexpr int threads = 6;
    constexpr std::uint64_t writes = 60;
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed.
    std::vector<std::string> failures(threads);
    {
        // The jthreads join when this block ends, so the failures are read only after every worker
        // is done.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                auto ledger = Ledger::open(scratch.path());
                if (!ledger) {
                    failures[t] = ledger.error().message();
                    return;
                }
                const std::string key = "f" + std::to_string(t);
                for (std::uint64_t i = 0; i < writes; ++i) {
                    const std::uint64_t done[] = {i};
                    // Each round finishes range i and begins i + 1 with 7 bytes, which the next
                    // round then finishes. After i = 59 only range 60 is left begun.
                    const std::pair<std::uint64_t, std::uint64_t> begun[] = {{i + 1, 7}};
                    auto written = ledger->add_send_part("s", key, i, "etag", 1024);
                    if (written) written = ledger->add_ranges("t", key, done, begun);
                    if (!written) {
                        failures[t] = written.error().message();
                        return;
                    }
                }
            });
        }
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;

    // A fresh connection, so the counts come from the ledger file and not from a writer's own
    // state.
    auto ledger = Ledger::open(scratch.path());
    ASSERT_TRUE(ledger) << ledger.error().message();
    for (int t = 0; t < threads; ++t) {
        const std::string key = "f" + std::to_string(t);
        auto parts = ledger->send_parts("s", key);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->size(), writes);
        auto finished = ledger->finished_ranges("t", key);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->size(), writes);
        auto partial = ledger->partial_ranges("t", key);
        ASSERT_TRUE(partial);
        EXPECT_EQ(*partial, (std::map<std::uint64_t, std::uint64_t>{{writes, 7}}));
    }
}

}  // namespace
}  // namespace tundro
