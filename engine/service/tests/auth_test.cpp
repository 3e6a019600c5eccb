#include "engine/service/auth.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/hash.h"
#include "base/http.h"
#include "testkit/http_server.h"
#include "testkit/support.h"

namespace tundro::auth {
namespace {

using json = nlohmann::json;

// Addresses are only built from or compared with this value. The tests that send requests take
// just its redirect_uri and use a local base address.
const WorkOs kApp{"https://api.workos.test", "client_123", "io.orvel.tundro://auth/callback"};

// Accepts the base64url alphabet without "=" padding. The cast is needed because isalnum is
// undefined for a negative char.
bool url_safe(std::string_view s) {
    return std::ranges::all_of(s, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

TEST(Pkce, VerifierStateAndAuthorizeAddress) {
    // The argument counts random bytes, not characters. Unpadded base64 carries 6 bits per
    // character: 64 bytes are 512 bits and need 86 characters, 24 bytes are 192 bits and need
    // exactly 32.
    EXPECT_EQ(random_b64(64).size(), 86u);
    EXPECT_EQ(random_b64(24).size(), 32u);
    const auto a = start_pkce(kApp);
    const auto b = start_pkce(kApp);
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_NE(a.state, b.state);
    ASSERT_EQ(a.verifier.size(), 86u);
    ASSERT_EQ(a.state.size(), 32u);
    EXPECT_TRUE(url_safe(a.verifier));
    EXPECT_TRUE(url_safe(a.state));

    // The hash is taken over the 86-character verifier text, not over the random bytes behind it.
    // Its 32 bytes give 43 characters.
    const std::string challenge = base::base64url(base::sha256(a.verifier));
    ASSERT_EQ(challenge.size(), 43u);
    // Comparing the whole address also fixes the parameter order and the escaping of the redirect
    // address. It carries the challenge but not the verifier, which is first sent with the code
    // exchange.
    EXPECT_EQ(a.url,
              "https://api.workos.test/user_management/authorize?client_id=client_123"
              "&redirect_uri=io.orvel.tundro%3A%2F%2Fauth%2Fcallback&response_type=code"
              "&provider=authkit&code_challenge=" +
                  challenge + "&code_challenge_method=S256&state=" + a.state);
}

TEST(Callback, Checks) {
    const std::string base = "io.orvel.tundro://auth/callback";
    struct Case {
        std::string url;
        std::string expected;  // the code, or the Error text
        bool ok;
    };
    // Each case is parsed against the state "S1". Of two codes the first wins, the scheme is
    // matched without regard to case, and the query is form-decoded: in "a%2Bb+c" the "%2B"
    // becomes a plus and the bare "+" a space, giving "a+b c".
    const std::vector<Case> cases = {
        {base + "?code=abc&state=S1", "abc", true},
        {base + "?code=first&code=second&state=S1", "first", true},
        {base + "?state=S1&code=a%2Bb+c", "a+b c", true},
        {"IO.ORVEL.TUNDRO://auth/callback?code=x&state=S1", "x", true},
        {"not a url", "sign-in callback: not a URL", false},
        {"io.orvel.tundro://auth/elsewhere?code=x&state=S1",
         "sign-in callback: unexpected callback /elsewhere", false},
        {"io.orvel.tundro://other/callback?code=x&state=S1",
         "sign-in callback: unexpected callback /callback", false},
        {base + "?error=access_denied&state=S1", "sign-in callback: access_denied: ", false},
        {base + "?error=access_denied&error_description=No+way&state=S1",
         "sign-in callback: access_denied: No way", false},
        // Another sign-in's callback never ends this one, not even with its error.
        {base + "?error=access_denied&state=OTHER",
         "sign-in callback: state does not match this sign-in", false},
        {base + "?code=x&state=OTHER", "sign-in callback: state does not match this sign-in",
         false},
        {base + "?code=x", "sign-in callback: state does not match this sign-in", false},
        {base + "?state=S1", "sign-in callback: no code", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto got = parse_callback(kApp, c.url, "S1");
        // This has to be an ASSERT: the next line reads the value or the error according to c.ok,
        // and reading the side that is not there would be undefined.
        ASSERT_EQ(got.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *got : got.error().message(), c.expected);
    }
    // A callback with another state is foreign even when it carries an error. One with the right
    // state but no code is this sign-in's own failure, so a caller can tell the two apart.
    EXPECT_TRUE(is_foreign_callback(parse_callback(kApp, base + "?error=x&state=Z", "S1").error()));
    EXPECT_FALSE(is_foreign_callback(parse_callback(kApp, base + "?state=S1", "S1").error()));
}

TEST(AccessTokenClaims, Payloads) {
    // Encodes a payload as the middle segment of a token. The "h" and "sig" around it are not real
    // segments, so these cases also show that neither header nor signature is examined.
    const auto seg = [](std::string_view s) { return base::base64url(s); };
    EXPECT_EQ(access_token_claims("h." + seg(R"({"exp":5})") + ".sig"), json({{"exp", 5}}));
    // Two segments are enough; the signature may be missing.
    EXPECT_EQ(access_token_claims("h." + seg(R"({"exp":5})")), json({{"exp", 5}}));
    // The 7 bytes of this payload encode to 12 characters, the last two of them "=".
    EXPECT_EQ(access_token_claims("h." + base::base64(std::string_view(R"({"a":1})")) + ".s"),
              json({{"a", 1}}));  // "=" padding is dropped first
    // Three ways to get nothing: no payload segment, a payload that decodes but is not JSON, and
    // one that is not base64url.
    EXPECT_FALSE(access_token_claims("no-dots-at-all"));
    EXPECT_FALSE(access_token_claims("h." + seg("not json") + ".s"));
    EXPECT_FALSE(access_token_claims("h.***.s"));
}

class WorkOsStandin : public testkit::StandinTest {
  protected:
    json seed() const override {
        return {{"free",
                 {{"workos",
                   {{"client_id", "client_standin"},
                    {"device",
                     {{"expires_in", 60},
                      {"interval", 5},
                      {"script", {"authorization_pending", "slow_down", "slow_down"}}}}}}}}};
    }
    // The client id must stay the same as the one in seed().
    WorkOs workos() { return {standin().base_url(), "client_standin", kApp.redirect_uri}; }
    int count(const char* grant) {
        return standin().state().read([&](const json& m) {
            return m["free"].value("workos_counts", json::object()).value(grant, 0);
        });
    }
};

TEST_F(WorkOsStandin, PkceEndToEnd) {
    const auto attempt = start_pkce(workos());
    // The browser's part: the authorize address redirects to the app's callback.
    base::HttpClient browser(base::HttpOptions{});
    // The client must hand back the 302 itself. Its Location has the app's own scheme, which an
    // HTTP client could not follow.
    const auto answer = browser.send(base::HttpRequest{"GET", attempt.url, {}, {}});
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ(answer->status, 302);
    const auto location = answer->headers.get("Location");
    ASSERT_TRUE(location);

    const auto code = parse_callback(workos(), *location, attempt.state);
    ASSERT_TRUE(code) << code.error().message();
    // A verifier from another attempt is refused. The refusal must not use up the code, since the
    // same code is exchanged successfully below.
    const auto wrong = exchange_code(workos(), *code, start_pkce(workos()).verifier);
    ASSERT_FALSE(wrong);
    ASSERT_TRUE(wrong.error().is<Error::WorkOs>());
    EXPECT_EQ(wrong.error().get<Error::WorkOs>()->status, 400);

    const auto done = exchange_code(workos(), *code, attempt.verifier);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->user.email, "ana@example.com");
    EXPECT_EQ(done->user.first_name, "Ana");
    EXPECT_FALSE(done->refresh_token.empty());
    EXPECT_TRUE(access_token_claims(done->access_token)->contains("exp"));
    // A code works once.
    EXPECT_FALSE(exchange_code(workos(), *code, attempt.verifier));
}

// Signs in through the browser flow to get a first refresh token, trades it once, then tries it a
// second time. The second try must fail because rotation has spent it.
TEST_F(WorkOsStandin, RefreshRotates) {
    const auto attempt = start_pkce(workos());
    base::HttpClient browser(base::HttpOptions{});
    const auto answer = browser.send(base::HttpRequest{"GET", attempt.url, {}, {}});
    ASSERT_TRUE(answer);
    const auto code = parse_callback(workos(), *answer->headers.get("Location"), attempt.state);
    const auto first = exchange_code(workos(), *code, attempt.verifier);
    ASSERT_TRUE(first);
    const auto second = refresh(workos(), first->refresh_token);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE(second->refresh_token, first->refresh_token);
    const auto again = refresh(workos(), first->refresh_token);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().get<Error::WorkOs>()->status, 400);
    EXPECT_NE(again.error().message().find("invalid_grant"), std::string::npos);
    // The message includes the server's answer but must not contain the refresh token that was
    // sent.
    EXPECT_EQ(again.error().message().find(first->refresh_token), std::string::npos);
}

// A fake clock: sleeps advance it and are recorded; no real waiting.
struct FakeClock {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{};
    std::vector<int> sleeps;
    // Both functions capture this, so the FakeClock has to outlive the DeviceClock and stay where
    // it is. A sleep moves the time that the first function reports, which is how a wait reaches
    // its deadline.
    DeviceClock clock() {
        return {[this] { return now; },
                [this](std::chrono::seconds d) {
                    sleeps.push_back(static_cast<int>(d.count()));
                    now += d;
                    return true;
                }};
    }
};

TEST_F(WorkOsStandin, DeviceFlowWaitsPendingAndSlowsDown) {
    const auto start = start_device(workos());
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(start->interval, 5u);
    FakeClock clock;
    // The wait sleeps before each poll, the first included. Four polls therefore take 5 + 5 + 10 +
    // 15 = 35 fake seconds, within the 60 of the seed.
    const auto done = wait_for_device(workos(), *start, {}, clock.clock());
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->user.email, "ana@example.com");
    // pending, slow_down, slow_down, then tokens: the interval grows by 5 s per slow_down.
    EXPECT_EQ(clock.sleeps, (std::vector<int>{5, 5, 10, 15}));
    // Four polls leave the count at 1, so it does not stand for the number of polls.
    EXPECT_EQ(count("device"), 1);
}

TEST_F(WorkOsStandin, DeviceCodeExpires) {
    // Replaces the whole device record from seed(). The script holds 13 pending answers, more than
    // the 12 polls that fit, so the wait ends by time and not by receiving tokens.
    standin().state().write([](json& m) {
        m["free"]["workos"]["device"] = {
            {"expires_in", 12},
            {"interval", 0},
            {"script",
             json::array({"authorization_pending", "authorization_pending", "authorization_pending",
                          "authorization_pending", "authorization_pending", "authorization_pending",
                          "authorization_pending", "authorization_pending", "authorization_pending",
                          "authorization_pending", "authorization_pending", "authorization_pending",
                          "authorization_pending"})}};
    });
    const auto start = start_device(workos());
    ASSERT_TRUE(start);
    FakeClock clock;
    const auto done = wait_for_device(workos(), *start, {}, clock.clock());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "sign-in callback: the code expired; sign in again");
    // An interval of 0 polls every second; 12 polls fit before the deadline.
    EXPECT_EQ(clock.sleeps.size(), 13u);
    EXPECT_TRUE(std::ranges::all_of(clock.sleeps, [](int s) { return s == 1; }));
}

TEST_F(WorkOsStandin, DeviceNumbersAreClamped) {
    struct Case {
        json expires_in, interval;
        std::vector<int> sleeps;
    };
    // The script below has one pending and one slow_down answer, so each case sleeps three times.
    // With an interval of 298 the first two sleeps are 298; slow_down would make it 303, which is
    // held at 300. Even 900 s in total stays within the 3600 s lifetime.
    const Case cases[] = {
        // 2^63 and 2^64 - 1: neither a negative wait nor an overflowing deadline.
        {json(18446744073709551615ULL), json(9223372036854775808ULL), {300, 300, 300}},
        {json(3600), json(18446744073709551615ULL), {300, 300, 300}},
        // A slow_down never takes the wait past the bound either.
        {json(3600), json(298), {298, 298, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval.dump());
        // Each case writes a fresh script, since the case before has already used up its own.
        standin().state().write([&](json& m) {
            m["free"]["workos"]["device"] = {{"expires_in", c.expires_in},
                                             {"interval", c.interval},
                                             {"script", {"authorization_pending", "slow_down"}}};
        });
        const auto start = start_device(workos());
        ASSERT_TRUE(start) << start.error().message();
        // A new clock for each case keeps the recorded sleeps apart.
        FakeClock clock;
        const auto done = wait_for_device(workos(), *start, {}, clock.clock());
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(clock.sleeps, c.sleeps);
    }
}

// Unlike authorization_pending and slow_down, a refusal is final: it comes back as the WorkOS
// error instead of leading to another poll.
TEST_F(WorkOsStandin, DeviceRefusalEndsTheWait) {
    standin().state().write([](json& m) {
        m["free"]["workos"]["device"] = {{"interval", 1}, {"script", {"access_denied"}}};
    });
    const auto start = start_device(workos());
    ASSERT_TRUE(start);
    FakeClock clock;
    const auto done = wait_for_device(workos(), *start, {}, clock.clock());
    ASSERT_FALSE(done);
    // The body is compared as text, so the order of its keys and the absence of spaces count too.
    EXPECT_EQ(done.error(),
              Error(Error::WorkOs{
                  400, R"({"error":"access_denied","error_description":"access_denied"})"}));
}

// WorkOS answers that the stand-in never gives: a local server with fixed replies.
class OddWorkOs : public ::testing::Test {
  protected:
    // Static because server_ is given it in its own initializer, and the replies need nothing from
    // the fixture.
    static void routes(httplib::Server& s, testkit::TestServer&) {
        s.Post("/user_management/authenticate",
               [](const httplib::Request&, httplib::Response& res) {
                   res.status = 400;
                   res.set_content("<html>bad gateway</html>", "text/html");
               });
        s.Post("/user_management/authorize/device",
               [](const httplib::Request&, httplib::Response& res) {
                   // No status is set, so httplib answers 200. The JSON itself is well formed, but
                   // user_code is a number and the other fields of a device start are missing.
                   res.set_content(R"({"device_code":"d","user_code":3})", "application/json");
               });
    }
    WorkOs workos() const { return {server_.origin(), "c", kApp.redirect_uri}; }
    testkit::TestServer server_{routes, 1};
};

TEST_F(OddWorkOs, PollRefusalThatIsNotJsonReadsAsNull) {
    const auto poll = poll_device(workos(), "d");
    ASSERT_FALSE(poll);
    // The status is kept, while a body that does not parse becomes JSON null, written "null". The
    // HTML does not reach the error.
    EXPECT_EQ(poll.error(), Error(Error::WorkOs{400, "null"}));
}

TEST_F(OddWorkOs, UnreadableRecordIsANetworkFailure) {
    const auto start = start_device(workos());
    ASSERT_FALSE(start);
    // The server did answer, with success, yet a record that cannot be read is reported as Network
    // and not as a WorkOs refusal.
    EXPECT_TRUE(start.error().is<Error::Network>()) << start.error().message();
}

TEST(WorkOsUnreachable, IsANetworkFailure) {
    // Port 1 on the local machine is expected to have no listener, so the connection fails without
    // leaving the machine.
    const WorkOs nowhere{"http://127.0.0.1:1", "c", kApp.redirect_uri};
    const auto done = refresh(nowhere, "rt_secret");
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is<Error::Network>());
    // The token was part of the request that failed, and the failure text must not repeat it.
    EXPECT_EQ(done.error().message().find("rt_secret"), std::string::npos);
}

}  // namespace
}  // namespace tundro::auth
