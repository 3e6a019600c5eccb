/*
 * Checks that threads sharing one token slot cause a single WorkOS refresh, both when a token is
 * refused and when it is about to expire. A barrier releases the threads together, each writes its
 * own element of a presized vector, and the jthreads join at the end of their block, before the
 * results are read.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "app/core/tests/tokens_fixture.h"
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

// Ten callers find a token about to expire; one renewal serves them all.
TEST_F(ConcurrentTokens, OneRenewalForManyCallers) {
    const auto now = session::now();
    const Stored stored = *session::load(context_).value();
    // With 30 s left the token is still valid but already due for renewal. No sign-in came before,
    // so the expected count is 1.
    slot_->session = Session::with_access(stored, testing::jwt_expiring(now + 30));
    KeychainToken token(slot_, context_);

    constexpr int kCalls = 10;
    std::barrier start(kCalls);
    std::vector<std::expected<std::string, SendError>> results(kCalls, std::string());
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kCalls; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[static_cast<std::size_t>(i)] = token.token();
            });
        }
    }
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, results[0].value());
    }
    EXPECT_EQ(refreshes(), 1);
}

}  // namespace
}  // namespace tundro
