// Signing in on a computer where no browser opens pages: "Sign in" says so and points to the
// code, the code screen shows the page's address to open by hand, and once the code is
// confirmed no sign-in failure is left anywhere in the window.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "app/main/wire.h"
#include "app/shell/gui_tests/gui.h"
#include "app/shell/gui_tests/wired.h"
#include "testkit/support.h"

namespace tundro::shell {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kNoBrowser = "The browser didn't open. Use a code instead.";

// Whether the page shows an error notice with `text`.
bool notice_reads(App& app, const std::string& text) {
    return wired::shows(app, ".notice .notice-text", text);
}

TEST(SignIn, WithNoBrowserTheWindowPointsToTheCodeAndShowsThePagesAddress) {
    // A computer with a browser would open it: this path is the one without.
    if (GAppInfo* browser = g_app_info_get_default_for_uri_scheme("http")) {
        g_object_unref(browser);
        GTEST_SKIP() << "a browser opens web pages here";
    }
    const auto standin = testkit::start_standin(wired::demo_seed());
    ASSERT_NE(standin, nullptr);
    auto overrides = wired::overrides_for(*standin, std::make_shared<MemoryKeychain>());
    overrides.executable = std::filesystem::path("/nonexistent/orvel-transfer");

    gui::run_app(app::wire({}, overrides), [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(wired::click_when_shown(app, "button", "Sign in"));
        ASSERT_TRUE(gui::wait_for([&] { return notice_reads(app, kNoBrowser); }));
        gui::save_snapshot(app, "main", "signin-01-no-browser");

        ASSERT_TRUE(wired::click_when_shown(app, "button", "Use a code instead"));
        const auto asked = wired::view_when(app, [](const ojson& v) {
            return v["signing_in"].is_object() && v["signing_in"]["flow"] == "device";
        });
        ASSERT_TRUE(asked);
        const auto& signing = (*asked)["signing_in"];
        EXPECT_EQ(signing["browser_opened"], false);
        const auto uri = signing["verification_uri"].get<std::string>();
        EXPECT_EQ(uri, standin->base_url() + "/device");
        ASSERT_TRUE(gui::wait_for([&] { return wired::shows(app, ".verify-uri .uri", uri); }));
        EXPECT_TRUE(wired::shows(app, ".first-run .lede",
                                 "The browser didn't open. Open this page in your browser and "
                                 "enter this code:"));
        // The advice was followed: it is gone.
        EXPECT_FALSE(notice_reads(app, kNoBrowser));
        ASSERT_TRUE(gui::drawn(app, "main", ".first-run .code"));
        gui::save_snapshot(app, "main", "signin-02-address");

        // The user opens the address and types the code there.
        const auto code = signing["user_code"].get<std::string>();
        httplib::Client web(standin->base_url());
        const auto typed = web.Post("/device", httplib::Params{{"user_code", code}});
        ASSERT_TRUE(typed && typed->status == 200);
        ASSERT_TRUE(wired::view_when(app, [](const ojson& v) { return v["account"].is_object(); }));
        ASSERT_TRUE(wired::click_when_shown(app, "button.nav-item", "Settings"));
        ASSERT_TRUE(gui::wait_for([&] { return wired::shows(app, ".crumb-current", "Settings"); }));
        EXPECT_FALSE(notice_reads(app, kNoBrowser));
        EXPECT_FALSE(notice_reads(app, "Sign-in didn't finish"));
        gui::save_snapshot(app, "main", "signin-03-settings");
    });
}

}  // namespace
}  // namespace tundro::shell
