#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "drive/helper/link.h"

namespace tundro::helper {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Many askers at once get distinct numbers, and each gets its own answer.
TEST(LinkConcurrent, ConcurrentAskersGetDistinctNumbersAndTheirOwnAnswers) {
    base::Queue<std::uint64_t> asked;
    Link link([&](const json& e) { asked.push(e["req"].get<std::uint64_t>()); });
    constexpr int kAskers = 16;
    std::vector<std::uint64_t> got(kAskers);
    {
        std::vector<std::jthread> askers;
        for (int i = 0; i < kAskers; ++i) {
            askers.emplace_back([&, i] {
                auto request = link.ask({{"event", "need_url"}});
                auto answer = request.next({}, 10s);
                got[i] = answer ? answer.value()["echo"].get<std::uint64_t>() : 0;
                EXPECT_EQ(got[i], request.number());
            });
        }
        for (int i = 0; i < kAskers; ++i) {
            const auto number = asked.pop({}).value();
            EXPECT_TRUE(link.answer(number, {{"op", "url"}, {"echo", number}}));
        }
    }
    EXPECT_EQ(std::set<std::uint64_t>(got.begin(), got.end()).size(), std::size_t{kAskers});
}

// Limits armed and dropped from many threads on the one timer thread: each wait ends as it
// should, answered or timed out.
TEST(ClockConcurrent, LimitsFromManyThreadsEachEndTheirOwnWait) {
    Link link([](const json&) {});
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                auto request = link.ask({{"event", "need_url"}});
                if ((i + t) % 2 == 0) {
                    EXPECT_TRUE(link.answer(request.number(), {{"op", "url"}}));
                    EXPECT_TRUE(request.next({}, 10s));
                } else {
                    EXPECT_EQ(request.next({}, std::chrono::milliseconds(1 + i % 3)).error(),
                              WaitEnd::timed_out);
                }
            }
        });
    }
}

}  // namespace
}  // namespace tundro::helper
