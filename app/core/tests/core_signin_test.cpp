// Signing in against the stand-in's WorkOS: the device code's polling (its interval, WorkOS's
// answers, cancel) and the browser flow's callback (state, errors, late callbacks).
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/core/tests/core_fixture.h"

namespace tundro::core::testing {
namespace {

class SignInTest : public CoreTest {
  protected:
    // Replaces the whole WorkOS entry, so a case inherits nothing from the one before. device
    // holds interval, expires_in and script, the answers to successive polls; an empty object is
    // enough for the browser flow. Call it before the sign-in starts.
    void workos(json device) {
        standin().state().write([&](json& m) {
            m["free"]["workos"] = {{"user",
                                    {{"id", testkit::kUser},
                                     {"email", "ana@example.com"},
                                     {"first_name", "Ana"},
                                     {"last_name", "Lind"}}},
                                   {"device", std::move(device)}};
        });
    }
    // Device polls and browser code exchanges are POSTs to the same path, so the body tells them
    // apart. A request counts once however often it names device_code, and the count runs from the
    // last clear of the log.
    std::size_t polls() {
        std::size_t n = 0;
        for (const auto& e : standin().log().find("POST", "/user_management/authenticate")) {
            if (e.body.find("device_code") != std::string::npos) ++n;
        }
        return n;
    }
    bool settled() {
        return eventually([&] { return !core_->st()->signing_in.has_value(); });
    }
    std::optional<Notice> notice() { return core_->st()->notice; }
    bool has_session() {
        // The core's tasks can change the session while a test looks at it, hence the lock.
        const std::scoped_lock held(core_->session()->lock);
        return core_->session()->session.has_value();
    }
    // What the browser does with the attempt's address: WorkOS redirects to the callback.
    std::string callback_of(const auth::PkceAttempt& attempt) {
        httplib::Client client(standin().base_url());
        const auto at = attempt.url.find("/user_management/authorize");
        auto answer = client.Get(attempt.url.substr(at));
        EXPECT_TRUE(answer);
        if (!answer) return {};
        EXPECT_EQ(answer->status, 302);
        return answer->get_header_value("Location");
    }
    // The counterpart of polls() for the browser flow. A count of zero proves that a refused
    // callback sent no code to WorkOS.
    std::size_t exchanges() {
        std::size_t n = 0;
        for (const auto& e : standin().log().find("POST", "/user_management/authenticate")) {
            if (e.body.find("authorization_code") != std::string::npos) ++n;
        }
        return n;
    }
};

TEST_F(SignInTest, DevicePollingFollowsWorkOsAnswers) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        json device;
        // The waits asked of the fake clock, in order. One comes before each poll, and one more is
        // recorded when the code runs out during it.
        std::vector<seconds> sleeps;
        std::size_t polls;
        bool signed_in;
    };
    // The wait comes first and expiry is checked after it. With interval 4 and expires_in 10 the
    // waits end at 4, 8 and 12 s: polls go out at 4 and 8, the third wait passes 10 and no poll
    // follows, so three sleeps but two polls. In the same way expires_in 0 sleeps once and polls
    // zero times. A slow_down lasts for the rest of the attempt: 5, then 10, then 15 s.
    const std::vector<Case> cases{
        {"an interval of 0 polls every second",
         {{"interval", 0}, {"expires_in", 600}, {"script", {"authorization_pending", "ok"}}},
         {seconds(1), seconds(1)},
         2,
         true},
        {"each slow_down adds 5 s",
         {{"interval", 5}, {"expires_in", 600}, {"script", {"slow_down", "slow_down", "ok"}}},
         {seconds(5), seconds(10), seconds(15)},
         3,
         true},
        {"pending until the code expires",
         {{"interval", 4},
          {"expires_in", 10},
          {"script", {"authorization_pending", "authorization_pending", "authorization_pending"}}},
         {seconds(4), seconds(4), seconds(4)},
         2,
         false},
        {"expires_in 0 sends no poll",
         {{"interval", 5}, {"expires_in", 0}},
         {seconds(5)},
         0,
         false},
        {"a refusal ends the attempt",
         {{"interval", 1}, {"expires_in", 600}, {"script", {"access_denied"}}},
         {seconds(1)},
         1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old core stops before its clock is swapped. A new FakeClock has no sleeps recorded
        // and a cleared log restarts polls(), so both counts belong to this case alone.
        shut_down(core_);
        clock_ = std::make_shared<FakeClock>();
        core_ = make_core();
        standin().log().clear();
        workos(c.device);

        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(core_->sign_in_with_code().has_value());
        EXPECT_EQ(core_->st()->signing_in->user_code, "ABCD-EFGH");
        // Waits for the end of the attempt and for an outcome as well, since the checks below read
        // account or notice, and an empty signing_in alone doesn't say that either has come.
        ASSERT_TRUE(eventually([&] {
            const auto s = core_->st();
            return !s->signing_in.has_value() && (s->account || s->notice);
        }));
        const std::string log = ::testing::internal::GetCapturedStderr();

        std::vector<seconds> slept;
        for (const auto d : clock_->sleeps())
            slept.push_back(std::chrono::duration_cast<seconds>(d));
        EXPECT_EQ(slept, c.sleeps);
        EXPECT_EQ(polls(), c.polls);
        EXPECT_EQ(has_session(), c.signed_in);
        if (c.signed_in) {
            EXPECT_EQ(core_->st()->account->email, "ana@example.com");
            EXPECT_TRUE(keychain_->contains(session::kAccount));
            EXPECT_NE(log.find("signed in by Device; the refresh token is in the Keychain"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(notice(), (Notice{"error", "Sign-in didn't finish. Try again.", {}}));
            EXPECT_NE(log.find("Device sign-in didn't finish: "), std::string::npos) << log;
        }
        // An expired code is logged with its own reason, while the notice stays the general one. A
        // case without expires_in would count as 1 and skip this.
        if (c.device.value("expires_in", 1) == 0) {
            EXPECT_NE(log.find("Device sign-in didn't finish: sign-in callback: the code expired; "
                               "sign in again"),
                      std::string::npos)
                << log;
        }
    }
}

TEST_F(SignInTest, DevicePollAnswersThatAreNotWorkOsCodes) {
    struct Case {
        const char* name;
        testkit::Fault fault;
    };
    // Both faults answer the poll's path and leave the request for the device code alone, so the
    // attempt starts normally and fails while polling. The 400 carries HTML where JSON is
    // expected, the 503 an error string that isn't one of the device flow's codes; both are logged
    // as a refusal.
    auto not_json = fault(testkit::FaultKind::Status, "POST", "/user_management/authenticate");
    not_json.status = 400;
    not_json.body = "<html>oops</html>";
    not_json.content_type = "text/html";
    testkit::Fault trouble = not_json;
    trouble.status = 503;
    trouble.body = R"({"error":"temporarily_unavailable"})";
    trouble.content_type = "application/json";
    for (const auto& c :
         {Case{"a body that is not JSON", not_json}, Case{"service trouble", trouble}}) {
        SCOPED_TRACE(c.name);
        relaunch();
        workos({{"interval", 1}, {"expires_in", 600}});
        standin().add_fault(c.fault);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(core_->sign_in_with_code().has_value());
        ASSERT_TRUE(eventually([&] { return notice().has_value(); }));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(has_session());
        EXPECT_FALSE(core_->st()->signing_in.has_value());
        EXPECT_NE(log.find("Device sign-in didn't finish: WorkOS refused"), std::string::npos)
            << log;
        standin().clear_faults();
        core_->dismiss_notice();
    }
}

TEST_F(SignInTest, ASignInThatSucceedsClearsOnlyTheEarlierFailure) {
    workos(json::object());
    const auth::Authenticated ok{
        session_token(), "rt_new", testkit::kOrg, {testkit::kUser, "ana@example.com", "Ana", {}}};
    struct Case {
        const char* name;
        std::optional<Notice> earlier;  // set by hand; the failed attempt's otherwise
        std::optional<Notice> after;
        Flow failed;
        Flow succeeds;
    };
    const Notice other{"error", "Files didn't open.", std::nullopt};
    // The sign-in failure notice goes whichever flow raised it and whichever then succeeds, but a
    // notice about something else survives. The last case sets earlier, so its failed flow isn't
    // used.
    for (const auto& c : {Case{"a failed code, then the browser", std::nullopt, std::nullopt,
                               Flow::Device, Flow::Browser},
                          Case{"a failed browser attempt, then a code", std::nullopt, std::nullopt,
                               Flow::Browser, Flow::Device},
                          Case{"another notice", other, other, Flow::Device, Flow::Browser}}) {
        SCOPED_TRACE(c.name);
        relaunch();
        if (c.earlier) {
            core_->set_notice(*c.earlier);
        } else {
            core_->signed_in(std::unexpected(Error(Error::Message{"refused"})), c.failed);
            ASSERT_EQ(notice(), (Notice{"error", "Sign-in didn't finish. Try again.", {}}));
        }
        core_->signed_in(ok, c.succeeds);
        EXPECT_TRUE(has_session());
        EXPECT_EQ(notice(), c.after);
    }
}

TEST_F(SignInTest, CancelStopsThePolling) {
    json script = json::array();
    for (int i = 0; i < 100000; ++i)
        script.push_back("authorization_pending");
    // One poll a second for 86400 s makes at most 86400 polls, fewer than the 100000 scripted
    // answers, so neither the script nor the expiry ends this attempt before the cancel does.
    workos({{"interval", 1}, {"expires_in", 86400}, {"script", script}});
    ASSERT_TRUE(core_->sign_in_with_code().has_value());
    ASSERT_TRUE(eventually([&] { return polls() >= 2; }));
    core_->cancel_sign_in();
    EXPECT_FALSE(core_->st()->signing_in.has_value());
    // The task ends: only the core's own tasks are left.
    ASSERT_TRUE(eventually([&] { return core_->tasks()->running() == 0; }));
    // Counted after the tasks have ended, so a poll already under way at the cancel isn't mistaken
    // for a new one. The pause below is real time, not the fake clock's.
    const auto after = polls();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(polls(), after);
    EXPECT_FALSE(has_session());
    EXPECT_FALSE(notice().has_value());
}

TEST_F(SignInTest, TheDeviceFlowStartsOnlyOnWorkOsPages) {
    workos({{"interval", 1}, {"expires_in", 600}, {"script", {"authorization_pending"}}});
    const std::string own = standin().base_url() + "/device";
    // WorkOS's answer with the two addresses replaced.
    const auto answer = [&](const std::string& uri, const std::string& complete) {
        auto f = fault(testkit::FaultKind::Status, "POST", "/user_management/authorize/device");
        f.status = 200;
        f.body = json{{"device_code", "dc"},     {"user_code", "ABCD-EFGH"},
                      {"verification_uri", uri}, {"verification_uri_complete", complete},
                      {"expires_in", 600},       {"interval", 1}}
                     .dump();
        return f;
    };
    struct Case {
        const char* name;
        bool local_http;  // the build allows plain http to this computer
        std::optional<testkit::Fault> answer;
        bool starts;
    };
    const std::vector<Case> cases{
        {"the stand-in's own pages in a build pointed at it", true, std::nullopt, true},
        {"plain http where the build allows none", false, std::nullopt, false},
        {"the shown address elsewhere", true, answer("https://evil.example/device", own), false},
        {"the opened address elsewhere", true,
         answer(own, "https://evil.example/device?user_code=ABCD-EFGH"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shut_down(core_);
        shell_->opened.lock()->clear();
        standin().clear_faults();
        if (c.answer) standin().add_fault(*c.answer);
        // Without this-> the name would mean the variable being declared here, not the fixture's
        // method.
        auto config = this->config();
        config.endpoints->allow_local_http = c.local_http;
        core_ = Core::create(std::move(config));

        ::testing::internal::CaptureStderr();
        const auto started = core_->sign_in_with_code();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(started.has_value(), c.starts) << log;
        if (c.starts) {
            const std::string code = core_->st()->signing_in->user_code;
            EXPECT_EQ(*shell_->opened.lock(), std::vector<std::string>{own + "?user_code=" + code});
            EXPECT_TRUE(core_->st()->signing_in->device);
            core_->cancel_sign_in();
        } else {
            EXPECT_EQ(started.error(), "Sign-in didn't finish. Try again.");
            // A refused address leaves no trace: no page opened, no pending attempt and no task.
            EXPECT_TRUE(shell_->opened.lock()->empty());
            EXPECT_FALSE(core_->st()->signing_in.has_value());
            EXPECT_FALSE(core_->st()->sign_in_task.has_value());
            EXPECT_NE(log.find("is not a WorkOS page"), std::string::npos) << log;
        }
    }
    standin().clear_faults();

    struct Address {
        const char* address;
        const char* workos;
        bool local_http;
        bool opens;
    };
    const char* workos_url = "https://api.workos.com";
    const char* local = "http://127.0.0.1:8787";
    for (const auto& c : {
             Address{"https://api.workos.com/device?user_code=ABCD-EFGH", workos_url, false, true},
             Address{"https://API.workos.com/device", workos_url, false, true},
             Address{"https://api.workos.com:443/device", workos_url, false, true},
             Address{"https://api.workos.com:8443/device", workos_url, false, false},
             Address{"http://api.workos.com/device", workos_url, true, false},
             Address{"https://evil.example/device", workos_url, false, false},
             Address{"https://api.workos.com@evil.example/device", workos_url, false, false},
             Address{"https://api.workos.com.evil.example/device", workos_url, false, false},
             Address{"javascript:alert(1)", workos_url, false, false},
             Address{"file:///etc/passwd", workos_url, false, false},
             Address{"https://api.workos.com/device\n--help", workos_url, false, false},
             Address{"-https://api.workos.com/", workos_url, false, false},
             Address{"", workos_url, false, false},
             Address{"http://127.0.0.1:8787/device", local, true, true},
             Address{"http://127.0.0.1:8787/device", local, false, false},
             Address{"http://127.0.0.1:8788/device", local, true, false},
             Address{"http://localhost:8787/device", local, true, false},
         }) {
        SCOPED_TRACE(std::string(c.address) + " on " + c.workos);
        EXPECT_EQ(opens_on_workos(c.address, c.workos, c.local_http), c.opens);
    }
}

TEST_F(SignInTest, BrowserCallbackIsExchangedOnlyForItsOwnAttempt) {
    workos(json::object());
    // Its own callback signs in.
    {
        const auto attempt = core_->start_browser_sign_in();
        EXPECT_EQ(core_->st()->signing_in, SigningIn{});
        const std::string callback = callback_of(attempt);
        ::testing::internal::CaptureStderr();
        core_->on_callback(callback);
        ASSERT_TRUE(eventually([&] { return core_->st()->account.has_value(); }));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("signed in by Browser"), std::string::npos) << log;
        EXPECT_FALSE(core_->st()->signing_in.has_value());
        EXPECT_EQ(shell_->shows, 1);
        EXPECT_EQ(exchanges(), 1u);
    }
    // A callback whose state differs is refused without an exchange, even with a code.
    struct Case {
        const char* name;
        std::function<std::string(const std::string& callback)> change;
        const char* logged;
    };
    // The first change cuts at &state= and keeps the code before it, so just the state is wrong.
    // The error case replaces the whole callback and ends with an empty state, filled in below. In
    // the last one 9 is the length of /callback; auth is the host, so the path alone changes and
    // code and state stay as they were.
    const std::vector<Case> cases{
        {"another state",
         [](const std::string& cb) { return cb.substr(0, cb.find("&state=")) + "&state=other"; },
         "Browser sign-in didn't finish: sign-in callback: state does not match this sign-in"},
        {"an error with a description",
         [](const std::string&) {
             return std::string(
                 "io.orvel.tundro://auth/callback?error=access_denied"
                 "&error_description=User%20said%20no&state=");
         },
         "Browser sign-in didn't finish: sign-in callback: access_denied: User said no"},
        {"another path",
         [](const std::string& cb) {
             std::string other = cb;
             other.replace(other.find("/callback"), 9, "/elsewhere");
             return other;
         },
         "sign-in callback: unexpected callback /elsewhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The wait below ends at any notice, so the previous case's has to go first. Clearing the
        // log drops the successful exchange above from exchanges().
        core_->dismiss_notice();
        standin().log().clear();
        const auto attempt = core_->start_browser_sign_in();
        std::string callback = c.change(callback_of(attempt));
        // The change doesn't see the attempt, so its state is added here. With the state right,
        // the logged reason is WorkOS's error and not a mismatch.
        if (callback.ends_with("&state=")) callback += attempt.state;
        ::testing::internal::CaptureStderr();
        core_->on_callback(callback);
        ASSERT_TRUE(eventually([&] { return notice().has_value(); }));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(exchanges(), 0u);
        // A refused callback uses up the attempt as well, so the user has to start again.
        EXPECT_FALSE(core_->st()->pkce.has_value());
    }
}

TEST_F(SignInTest, LateCallbackOfAnEarlierAttempt) {
    workos(json::object());
    // Starting again replaces the pending attempt, so from the next line on only the second one's
    // state matches. Both callbacks are fetched before either is delivered.
    const auto first = core_->start_browser_sign_in();
    const auto second = core_->start_browser_sign_in();
    const std::string late = callback_of(first);
    const std::string own = callback_of(second);

    // The first attempt's callback is refused for its state and uses up the pending attempt.
    core_->on_callback(late);
    ASSERT_TRUE(eventually([&] { return notice().has_value(); }));
    ::testing::internal::CaptureStderr();
    // This callback is genuine, but the late one has already used up its attempt. The log is read
    // without waiting, so the callback has to be dropped within this call.
    core_->on_callback(own);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("a sign-in callback arrived with no browser sign-in in flight; ignored"),
              std::string::npos)
        << log;
    EXPECT_EQ(exchanges(), 0u);
    EXPECT_FALSE(has_session());

    // After a cancel a callback is ignored too.
    const auto third = core_->start_browser_sign_in();
    core_->cancel_sign_in();
    // Cancelling dropped the attempt this callback would be matched with. The count covers the
    // whole test: none of the three callbacks led to an exchange.
    core_->on_callback(callback_of(third));
    EXPECT_EQ(exchanges(), 0u);
    EXPECT_FALSE(core_->st()->signing_in.has_value());
}

}  // namespace
}  // namespace tundro::core::testing
