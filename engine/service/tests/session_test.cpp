#include "engine/service/session.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "testkit/support.h"

namespace tundro {
namespace {

using json = nlohmann::json;

// A JWT-shaped token whose payload is `claims`.
std::string jwt(const json& claims) {
    // Only the middle part depends on the claims, so equal claims give equal tokens; the access
    // token test relies on this to tell a kept token from a new one.
    return "eyJhbGciOiJub25lIn0." + base::base64url(std::string_view(claims.dump())) + ".sig";
}

// The user placed in stored records. It differs from the seeded user_2, so a test can see when a
// refresh answer has replaced the user.
auth::User ana() {
    return {"user_1", "ana@example.com", "Ana", "Ruiz"};
}

// A token counts as dead only for a 400 or 401 together with a known code, matched case for case.
// When "error" is present it decides alone, even if it is not a string:
// {"error":7,"code":"invalid_grant"} is not dead, while "code" by itself is enough.
TEST(TokenIsDead, Table) {
    struct Case {
        std::uint16_t status;
        const char* body;
        bool dead;
    };
    const std::vector<Case> cases = {
        {401, R"({"error":"invalid_grant"})", true},
        {400, R"({"code":"session_revoked"})", true},
        {400, R"({"error":"invalid_refresh_token"})", true},
        {400, R"({"error":"session_ended"})", true},
        {500, R"({"error":"invalid_grant"})", false},
        {403, R"({"error":"invalid_grant"})", false},
        {400, R"({"error":7,"code":"invalid_grant"})", false},
        {400, R"({"error":"invalid_client","code":"invalid_grant"})", false},
        {400, R"({"error":"Invalid_Grant"})", false},
        {400, "not json", false},
        {400, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(session::token_is_dead(c.status, c.body), c.dead);
    }
}

TEST(StoredRecord, WritesMembersInOrderAndReadsBack) {
    const Stored s{"rt", {"u", "e@x.com", std::nullopt, "Ruiz"}, Flow::Device, 12, 3};
    // Comparing the whole text pins both the member order and the missing first name being written
    // as null instead of left out.
    const auto text = session::write_stored(s);
    EXPECT_EQ(text, R"({"refresh_token":"rt","user":{"id":"u","email":"e@x.com","first_name":null,)"
                    R"("last_name":"Ruiz"},"flow":"device","saved_at":12,"rotations":3})");
    const auto back = session::read_stored(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->user, s.user);
    EXPECT_EQ(back->flow, Flow::Device);
    EXPECT_EQ(back->rotations, 3u);

    // After an empty object and a text that is not JSON come an unknown flow, a user without an
    // email and a negative saved_at. Each must give no record rather than a partly filled one.
    for (const char* bad :
         {"{}", "not json",
          R"({"refresh_token":"rt","user":{"id":"u","email":"e"},"flow":"sms",)"
          R"("saved_at":1,"rotations":0})",
          R"({"refresh_token":"rt","user":{"id":"u"},"flow":"browser","saved_at":1,"rotations":0})",
          R"({"refresh_token":"rt","user":{"id":"u","email":"e"},"flow":"browser","saved_at":-1,)"
          R"("rotations":0})"}) {
        EXPECT_FALSE(session::read_stored(bad)) << bad;
    }
}

// An expiry of 0 stands for "unknown". A negative or fractional exp, a missing one and a token
// that is not JWT-shaped all end there, and access_token then refreshes.
TEST(SessionWithAccess, ExpiryFromTheTokensExp) {
    const Stored s{"rt", ana(), Flow::Browser, 0, 0};
    EXPECT_EQ(Session::with_access(s, jwt({{"exp", 1234}})).expires_at(), 1234u);
    EXPECT_EQ(Session::with_access(s, jwt({{"exp", -5}})).expires_at(), 0u);
    EXPECT_EQ(Session::with_access(s, jwt({{"exp", 12.5}})).expires_at(), 0u);
    EXPECT_EQ(Session::with_access(s, jwt({{"sub", "x"}})).expires_at(), 0u);
    EXPECT_EQ(Session::with_access(s, "opaque").expires_at(), 0u);
}

TEST(SessionInfo, DisplayName) {
    const auto name = [](std::optional<std::string> first, std::optional<std::string> last) {
        const Stored s{
            "rt", {"u", "e@x.com", std::move(first), std::move(last)}, Flow::Browser, 0, 0};
        return Session::with_access(s, "t").info().name;
    };
    EXPECT_EQ(name("Ana", "Ruiz"), "Ana Ruiz");
    EXPECT_EQ(name("Ana", std::nullopt), "Ana");
    // A last name alone gives no display name, whereas a first name alone is enough.
    EXPECT_EQ(name(std::nullopt, "Ruiz"), std::nullopt);
}

TEST(SessionKeychain, LoadSaveSignOut) {
    const auto keychain = std::make_shared<MemoryKeychain>();
    // The WorkOS settings stay empty because load and sign_out are expected to work from the
    // keychain alone.
    const session::Context context{{}, keychain, [] { return std::uint64_t{100}; }};
    // A missing item is a successful load that holds nothing, not an error.
    EXPECT_EQ(session::load(context).value(), std::nullopt);
    EXPECT_TRUE(session::sign_out(context));  // no item is fine

    // The item can be fetched but is not a valid record, which load reports as no session.
    ASSERT_TRUE(keychain->set(session::kAccount, "{}"));
    EXPECT_EQ(session::load(context).value(), std::nullopt);
    EXPECT_TRUE(keychain->contains(session::kAccount));  // an unreadable item stays

    // A keychain that cannot be read must not look like being signed out, so this failure comes
    // back as an error instead of an empty result.
    keychain->fail_reads(true);
    const auto failed = session::load(context);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<Error::Keychain>());
    keychain->fail_reads(false);

    // A failed removal is reported, and calling sign_out again finishes the job once the keychain
    // allows it.
    keychain->fail_removes(true);
    EXPECT_TRUE(session::sign_out(context).error().is<Error::Keychain>());
    keychain->fail_removes(false);
    EXPECT_TRUE(session::sign_out(context));
    EXPECT_FALSE(keychain->contains(session::kAccount));
}

class SessionStandin : public testkit::StandinTest {
  protected:
    json seed() const override {
        return {{"free",
                 {{"workos",
                   {{"client_id", "client_standin"},
                    {"user", {{"id", "user_2"}, {"email", "bo@example.com"}, {"first_name", "Bo"}}},
                    {"refresh_tokens", {{{"token", "rt_seeded"}}}}}}}}};
    }
    void SetUp() override {
        StandinTest::SetUp();
        // The clock lambda captures this and reads now_ at each call, so a later assignment to
        // now_ takes effect without rebuilding the context.
        context_ = {{standin().base_url(), "client_standin", "io.orvel.tundro://auth/callback"},
                    keychain_,
                    [this] { return now_; }};
    }
    void store(std::string refresh_token, std::uint64_t rotations = 0) {
        const Stored s{std::move(refresh_token), ana(), Flow::Device, 5, rotations};
        // ASSERT_TRUE returns from the enclosing function, so this helper has to be void, and a
        // failure here ends the helper but not the test that called it.
        ASSERT_TRUE(session::save(context_, s));
    }
    // Use it only while the keychain holds a readable record: both the result and the optional
    // inside it are unwrapped unchecked.
    Stored stored() { return *session::load(context_).value(); }
    int refreshes() {
        return standin().state().read([](const json& m) {
            // The counter may not exist before the first refresh, hence the defaults, which make
            // the count 0.
            return m["free"].value("workos_counts", json::object()).value("refresh", 0);
        });
    }

    // Shared with context_, so a test can make it fail or look inside while the session is using
    // it.
    std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
    std::uint64_t now_ = 1'000;
    session::Context context_;
};

TEST_F(SessionStandin, SignInThenRefreshRotates) {
    auth::Authenticated answer{jwt({{"exp", 5'000}}), "rt_seeded", std::nullopt, ana()};
    auto session = Session::from_sign_in(context_, answer, Flow::Browser);
    ASSERT_TRUE(session);
    EXPECT_EQ(stored().rotations, 0u);
    EXPECT_EQ(stored().saved_at, 1'000u);

    // refresh is called directly and goes ahead although the token, with its exp of 5'000, is
    // still good at 2'000.
    now_ = 2'000;
    ASSERT_TRUE(session->refresh(context_));
    const auto after = stored();
    EXPECT_EQ(after.rotations, 1u);
    EXPECT_EQ(after.saved_at, 2'000u);
    EXPECT_EQ(after.flow, Flow::Browser);           // the flow of the first sign-in
    EXPECT_EQ(after.user.email, "bo@example.com");  // the user of the refresh answer
    EXPECT_NE(after.refresh_token, "rt_seeded");
    EXPECT_EQ(session->stored().refresh_token, after.refresh_token);

    // The spent token no longer works; a failed refresh leaves memory and keychain alone.
    Session stale = Session::with_access({"rt_seeded", ana(), Flow::Browser, 1, 7}, "t");
    // The rotation counts 7 and 1 differ on purpose, so a mix-up between memory and keychain would
    // show. A plain refresh hands back the WorkOS refusal itself, while restore reports a dead
    // token as SessionEnded.
    const auto refused = stale.refresh(context_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<Error::WorkOs>());
    EXPECT_EQ(stale.stored().rotations, 7u);
    EXPECT_EQ(stored().rotations, 1u);
}

TEST_F(SessionStandin, AccessTokenRefreshesWithinSixtySeconds) {
    struct Case {
        std::int64_t exp_from_now;
        bool refreshes;
    };
    // The cases sit on both sides of the limit: with now_ at 1'000, an exp of 1'061 keeps the
    // token and 1'060 already refreshes it.
    for (const Case c : {Case{100, false}, Case{61, false}, Case{60, true}, Case{10, true}}) {
        SCOPED_TRACE(c.exp_from_now);
        // Stored anew each round, because a case that refreshes leaves a rotated token in the
        // keychain.
        store("rt_seeded");
        auto session = Session::with_access(stored(), jwt({{"exp", now_ + c.exp_from_now}}));
        const auto before = refreshes();
        const auto token = session.access_token(context_);
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(refreshes() - before, c.refreshes ? 1 : 0);
        EXPECT_EQ(*token == jwt({{"exp", now_ + c.exp_from_now}}), !c.refreshes);
        // Reset the seeded token for the next case.
        standin().state().update("workos_refresh", "token", "rt_seeded", {{"live", true}});
    }
}

TEST_F(SessionStandin, UnknownExpiryAlwaysRefreshes) {
    store("rt_seeded");
    // This token has no readable exp, so expires_at is 0 and the first access_token call has to
    // refresh.
    auto session = Session::with_access(stored(), "opaque-token");
    ASSERT_TRUE(session.access_token(context_));
    EXPECT_EQ(refreshes(), 1);
    EXPECT_GT(session.expires_at(), now_);  // the stand-in's token carries an exp
}

TEST_F(SessionStandin, RestoreRefreshes) {
    store("rt_seeded", 4);
    const auto restored = Session::restore(context_);
    ASSERT_TRUE(restored) << restored.error().message();
    ASSERT_TRUE(*restored);
    // Restoring refreshes straight away, which takes the stored count from 4 to 5.
    EXPECT_EQ((*restored)->stored().rotations, 5u);
    EXPECT_FALSE((*restored)->access().empty());
    // With an empty keychain restore succeeds with no session. The clock is left empty too, so
    // this path must return before asking for the time.
    EXPECT_EQ(Session::restore({context_.workos, std::make_shared<MemoryKeychain>(), {}}).value(),
              std::nullopt);
}

TEST_F(SessionStandin, RestoreWithADeadTokenDeletesTheItem) {
    store("rt_dead");
    const auto restored = Session::restore(context_);
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().is<Error::SessionEnded>());
    EXPECT_TRUE(restored.error().message().starts_with("the session ended; sign in again ({"));
    EXPECT_NE(restored.error().message().find("invalid_grant"), std::string::npos);
    EXPECT_TRUE(restored.error().message().ends_with("})"));
    EXPECT_FALSE(keychain_->contains(session::kAccount));
}

TEST_F(SessionStandin, RestoreWithoutNetworkKeepsTheItem) {
    store("rt_seeded");
    // Nothing is expected to listen on port 1. Failing to connect says nothing about the token, so
    // the item has to stay for a later try.
    context_.workos.api_url = "http://127.0.0.1:1";
    const auto restored = Session::restore(context_);
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().is<Error::Network>());
    EXPECT_TRUE(keychain_->contains(session::kAccount));
}

// WorkOS has rotated the refresh token, so the new tokens must survive a keychain that
// refuses to save them; the next refresh saves them.
TEST_F(SessionStandin, UnsavedRefreshKeepsTheNewTokens) {
    store("rt_seeded", 2);
    auto session = Session::with_access(stored(), "opaque");
    // Switched on only after store(), which itself has to write to the keychain.
    keychain_->fail_writes(true);
    const auto failed = session.refresh(context_);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<Error::Keychain>());
    EXPECT_TRUE(session.unsaved());
    EXPECT_NE(session.stored().refresh_token, "rt_seeded");
    EXPECT_EQ(session.stored().rotations, 3u);
    EXPECT_FALSE(session.access().empty());
    EXPECT_EQ(stored().refresh_token, "rt_seeded");  // the keychain still has the old one

    keychain_->fail_writes(false);
    // rt_seeded is spent by now, so this succeeds only if the session sends the new token it kept
    // in memory. The count goes from 3 to 4, and 3 never reaches the keychain.
    ASSERT_TRUE(session.refresh(context_));
    EXPECT_FALSE(session.unsaved());
    EXPECT_EQ(stored().refresh_token, session.stored().refresh_token);
    EXPECT_EQ(stored().rotations, 4u);
}

TEST_F(SessionStandin, RestoreKeepsASessionItCouldNotSave) {
    store("rt_seeded");
    // Unlike refresh, which returns the Keychain error, restore hands over the working session and
    // leaves the failed save to be seen through unsaved().
    keychain_->fail_writes(true);
    const auto restored = Session::restore(context_);
    ASSERT_TRUE(restored) << restored.error().message();
    ASSERT_TRUE(*restored);
    EXPECT_TRUE((*restored)->unsaved());
}

}  // namespace
}  // namespace tundro
