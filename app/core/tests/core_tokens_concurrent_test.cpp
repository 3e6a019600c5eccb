#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "app/core/tests/core_tokens_fixture.h"
#include "app/core/tokens.h"

namespace tundro {
namespace {

using ConcurrentTokens = testing::TokenStandin;

// Eight calls meet a 401 for the same token; one WorkOS refresh serves all of them.
TEST_F(ConcurrentTokens, OneRefreshForManyRefusals) {
    sign_in();
    ASSERT_EQ(refreshes(), 1);
    const SendApi api(endpoints(), std::make_shared<KeychainToken>(slot_, context_));
    standin().state().revoke(slot_->session->access());

    constexpr int kCalls = 8;
    std::barrier start(kCalls);
    std::vector<std::expected<nlohmann::json, SendError>> results(kCalls, nlohmann::json(nullptr));
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kCalls; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[static_cast<std::size_t>(i)] = api.media("x", nlohmann::json::object());
            });
        }
    }
    for (const auto& r : results)
        EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(refreshes(), 2);
}

}  // namespace
}  // namespace tundro
