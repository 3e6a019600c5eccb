/*
 * Checks how access tokens are given out and renewed, and how failed renewals turn into the errors
 * a send reports. The KeychainToken cases work on the fixture's shared slot_, which holds the live
 * session, and context_, which reaches the keychain, WorkOS and the clock. They compare
 * refreshes() before and after a call to tell a renewal from a reused token. The last cases put a
 * token source behind SendApi and behind LinkToken, whose source can be swapped while in use.
 */
#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

#include "app/core/tests/tokens_fixture.h"
#include "app/core/tokens.h"

namespace tundro {
namespace {

using json = nlohmann::json;

// WorkOS answers from 400 to 499 mean the user must sign in again. The rows for 399 and 500 sit
// just outside that range and fall back to service trouble, as keychain and plain message errors
// do.
TEST(TokenError, Table) {
    const std::vector<std::pair<Error, SendError>> cases = {
        {Error::Network{"x"}, SendError::NoConnection{"could not connect"}},
        {Error::WorkOs{400, "{}"}, SendError::SignInNeeded{}},
        {Error::WorkOs{499, ""}, SendError::SignInNeeded{}},
        {Error::WorkOs{500, ""}, SendError::ServiceTrouble{0, "session"}},
        {Error::WorkOs{399, ""}, SendError::ServiceTrouble{0, "session"}},
        {Error::SessionEnded{"x"}, SendError::SignInNeeded{}},
        {Error::Keychain{"locked"}, SendError::ServiceTrouble{0, "session"}},
        {Error::Message{"m"}, SendError::ServiceTrouble{0, "session"}},
    };
    for (const auto& [error, expected] : cases) {
        EXPECT_EQ(core::token_error(error), expected) << error.message();
    }
    // The detail "could not connect" stays in the error value; the text for the user is the
    // shorter one.
    EXPECT_EQ(core::token_error(Error::Network{"x"}).message(), "No connection.");
}

using KeychainTokenTest = testing::TokenStandin;

TEST_F(KeychainTokenTest, NoSessionNeedsSignIn) {
    KeychainToken token(slot_, context_);
    EXPECT_EQ(token.token().error(), SendError(SendError::SignInNeeded{}));
    EXPECT_EQ(token.token().error().message(), "Sign in to keep going.");
}

// With the clock fixed at 50,000, a token expiring at 50,061 has 61 seconds left and is reused,
// while one expiring at 50,060 has exactly 60 left and is renewed. The limit itself counts as too
// close.
TEST_F(KeychainTokenTest, RenewsWithinSixtySecondsOnly) {
    const std::uint64_t now = 50'000;
    context_.now = [now] { return now; };
    KeychainToken token(slot_, context_);
    for (const auto& [exp, renews] : {std::pair{now + 61, false}, std::pair{now + 60, true}}) {
        SCOPED_TRACE(exp - now);
        // Read again each round, so the session is built on the refresh token the keychain holds
        // now; a renewal rotates it.
        const Stored stored = *session::load(context_).value();
        slot_->session = Session::with_access(stored, testing::jwt_expiring(exp));
        const auto before = refreshes();
        const auto got = token.token();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(refreshes() - before, renews ? 1 : 0);
        // Getting the same token back must go with no renewal: true equals true for 61 seconds,
        // false equals false for 60.
        EXPECT_EQ(*got == testing::jwt_expiring(exp), !renews);
    }
}

TEST_F(KeychainTokenTest, RefusalRenewsOnceEvenAValidToken) {
    sign_in();
    KeychainToken token(slot_, context_);
    const std::string first = token.token().value();
    EXPECT_EQ(refreshes(), 1);

    token.refused(first);
    const std::string second = token.token().value();
    EXPECT_NE(second, first);
    EXPECT_EQ(refreshes(), 2);
    EXPECT_EQ(token.token().value(), second);  // no renewal after that
    EXPECT_EQ(refreshes(), 2);

    // A refusal of a token already replaced changes nothing.
    token.refused(first);
    EXPECT_EQ(token.token().value(), second);
    EXPECT_EQ(refreshes(), 2);
}

// If the late report of the first token replaced the refusal of the second, token() would hand out
// the refused second token again and the count would stay at 2.
TEST_F(KeychainTokenTest, ALateRefusalOfAnOlderTokenCannotHideTheCurrentOnes) {
    sign_in();
    KeychainToken token(slot_, context_);
    const std::string first = token.token().value();
    token.refused(first);
    const std::string second = token.token().value();
    EXPECT_EQ(refreshes(), 2);

    // The current token is refused, then a slow call reports the older one.
    token.refused(second);
    token.refused(first);
    const auto third = token.token();
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_NE(*third, second);
    EXPECT_EQ(refreshes(), 3);
}

TEST_F(KeychainTokenTest, AStoppedCallDoesNotWaitBehindARefresh) {
    sign_in();
    KeychainToken token(slot_, context_);
    // Another caller holds the session, as during an exchange with WorkOS.
    std::promise<void> held;
    // held tells the test that the lock is taken, and release lets the holder go. Without the wait
    // on held, token_for could run before the lock is busy and prove nothing.
    std::promise<void> release;
    std::jthread holder([&] {
        const std::scoped_lock busy(slot_->lock);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    std::stop_source stop;
    stop.request_stop();
    // The lock is freed only after this returns, so a call that waited for it despite the stop
    // would hang the test.
    const auto got = token.token_for(stop.get_token());
    release.set_value();
    holder.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<SendError::NoConnection>());
    EXPECT_TRUE(token.token_for(std::stop_source().get_token()).has_value());
}

TEST_F(KeychainTokenTest, ARotatedRecordTheKeychainRefusedIsSavedAtTheNextUseAndAtQuit) {
    sign_in();
    for (const bool at_quit : {false, true}) {
        SCOPED_TRACE(at_quit ? "at quit" : "next use");
        KeychainToken token(slot_, context_);
        keychain_->fail_writes(true);
        // The access token is still valid, so only this refusal brings on the renewal that rotates
        // the refresh token while writes fail.
        token.refused(slot_->session->access());
        EXPECT_FALSE(token.token().has_value());  // renewed, but the keychain said no
        ASSERT_TRUE(slot_->session->unsaved());
        const std::string rotated = slot_->session->stored().refresh_token;
        // The new refresh token lives only in memory here; the keychain still has the old one.
        EXPECT_NE(session::load(context_).value()->refresh_token, rotated);

        keychain_->fail_writes(false);
        if (at_quit) {
            EXPECT_TRUE(token.save_pending().has_value());
        } else {
            EXPECT_TRUE(token.token().has_value());
        }
        EXPECT_FALSE(slot_->session->unsaved());
        EXPECT_EQ(session::load(context_).value()->refresh_token, rotated);
    }
}

TEST_F(KeychainTokenTest, RenewalFailuresBecomeRefusals) {
    sign_in();
    KeychainToken token(slot_, context_);
    // The session put in below keeps this same access token, so the refusal still applies to it
    // and token() has to try the spent refresh token.
    token.refused(slot_->session->access());
    // The spent refresh token makes WorkOS refuse: sign in again.
    slot_->session = Session::with_access({"rt_1", {"u", "e", {}, {}}, Flow::Browser, 0, 0},
                                          slot_->session->access());
    EXPECT_EQ(token.token().error(), SendError(SendError::SignInNeeded{}));

    KeychainToken offline(slot_, {{"http://127.0.0.1:1", "c", "x"}, keychain_, {}});
    offline.refused(slot_->session->access());
    EXPECT_EQ(offline.token().error(), SendError(SendError::NoConnection{"could not connect"}));
}

TEST_F(KeychainTokenTest, SendApiRetriesWithARenewedToken) {
    sign_in();
    auto token = std::make_shared<KeychainToken>(slot_, context_);
    const SendApi api(endpoints(), token);
    standin().state().revoke(slot_->session->access());
    const auto got = api.media("x", json::object());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(refreshes(), 2);
}

TEST(LinkToken, ForwardsToTheCurrentSource) {
    struct Fixed : AccessToken {
        explicit Fixed(std::string t) : text(std::move(t)) {}
        std::expected<std::string, SendError> token() override { return text; }
        void refused(std::string_view t) override { refusals.emplace_back(t); }
        std::string text;
        std::vector<std::string> refusals;
    };
    const auto a = std::make_shared<Fixed>("A");
    const auto b = std::make_shared<Fixed>("B");
    LinkToken link(a);
    EXPECT_EQ(link.token().value(), "A");
    link.refused("A");
    link.replace(b);
    EXPECT_EQ(link.token().value(), "B");
    link.refused("B");
    EXPECT_EQ(a->refusals, std::vector<std::string>{"A"});
    EXPECT_EQ(b->refusals, std::vector<std::string>{"B"});
    // A null source is allowed and reads as signed out.
    link.replace(nullptr);
    EXPECT_EQ(link.token().error(), SendError(SendError::SignInNeeded{}));
}

}  // namespace
}  // namespace tundro
