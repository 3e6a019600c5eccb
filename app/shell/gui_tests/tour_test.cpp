// The demo as scripts/run shows it on a machine without a display: the application built for
// the demo service, signed in through the code flow, the code typed at the service's device
// page, then screenshots of the project browser, a folder, Activity after a download (into the
// folder typed into the app's picker) and the Live drive page with the project mounted, each copied
// to $TUNDRO_TOUR_SHOTS and its path printed. Runs only when scripts/run sets TUNDRO_TOUR_SHOTS and
// TUNDRO_TOUR_SERVICE.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <set>

#include "app/shell/gui_tests/wired.h"

namespace tundro::shell {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The screenshot, copied where scripts/run said, its path printed.
void shot(App& app, const fs::path& to, const std::string& name) {
    const auto taken = gui::save_snapshot(app, "main", "tour-" + name);
    ASSERT_FALSE(taken.empty()) << name;
    const auto path = to / (name + ".png");
    fs::copy_file(taken, path, fs::copy_options::overwrite_existing);
    std::cout << "run: screenshot of " << name << ": " << path.string() << std::endl;
}

TEST(Tour, TheDemoSignedInWithACode) {
    const char* shots = std::getenv("TUNDRO_TOUR_SHOTS");
    const char* service = std::getenv("TUNDRO_TOUR_SERVICE");
    if (shots == nullptr || service == nullptr) GTEST_SKIP() << "scripts/run's tour of the demo";
    const fs::path to(shots);
    const auto downloads = to / "Downloads";
    fs::create_directories(downloads);
    app::Overrides overrides;
    // The demo service for the service and WorkOS (as the demo build's settings say), the
    // session's Secret Service for the keychain, the helper built beside orvel-transfer.
    overrides.endpoints = Endpoints{
        .base_url = service, .publishable_key = "sb_publishable_standin", .allow_local_http = true};
    overrides.workos = auth::WorkOs{service, "client_standin", "io.orvel.tundro://auth/callback"};
    overrides.executable = fs::path(ORVEL_TRANSFER);

    gui::run_app(app::wire({}, overrides), [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        // Signed in already by an earlier run, or now with a code.
        bool signed_in = false;
        ASSERT_TRUE(gui::wait_for(
            [&] {
                const auto v = wired::call(app, "main", "state");
                signed_in = v.contains("ok") && v["ok"]["account"].is_object();
                return signed_in || wired::shows(app, "button", "Use a code instead");
            },
            std::chrono::seconds(120)));
        if (signed_in) std::cout << "run: the session of the last run came back" << std::endl;
        if (!signed_in) {
            ASSERT_TRUE(wired::click_when_shown(app, "button", "Use a code instead"));
            const auto asked = wired::view_when(app, [](const ojson& v) {
                return v["signing_in"].is_object() && v["signing_in"]["flow"] == "device";
            });
            ASSERT_TRUE(asked);
            const auto code = (*asked)["signing_in"]["user_code"].get<std::string>();
            std::cout << "run: the code " << code << " typed at " << service << "/device"
                      << std::endl;
            httplib::Client web(service);
            const auto typed = web.Post("/device", httplib::Params{{"user_code", code}});
            ASSERT_TRUE(typed && typed->status == 200);
        }
        const auto in = wired::view_when(app, [](const ojson& v) {
            return v["account"].is_object() && v["projects"].is_array() && !v["projects"].empty();
        });
        ASSERT_TRUE(in);
        std::cout << "run: signed in as " << (*in)["account"]["email"].get<std::string>()
                  << std::endl;
        ASSERT_TRUE(gui::drawn(app, "main", ".tile[title=\"Harbour Lights\"]"));
        shot(app, to, "projects");

        ASSERT_TRUE(wired::click_when_shown(app, ".tile[title=\"Harbour Lights\"]"));
        ASSERT_TRUE(wired::click_when_shown(app, ".tile .tile-name", "Dailies", false, "dblclick"));
        ASSERT_TRUE(
            gui::wait_for([&] { return wired::shows(app, ".tile .tile-name", "notes.txt"); }));
        ASSERT_TRUE(gui::drawn(app, "main", ".tile"));
        shot(app, to, "folder");

        // Two files downloaded; Activity shows them.
        ASSERT_TRUE(wired::click_when_shown(app, ".tile .tile-name", "A001_C002.mov"));
        ASSERT_TRUE(wired::click_when_shown(app, ".tile .tile-name", "notes.txt", true));
        // Downloads of an earlier run are listed too: this one is a download not seen before,
        // or the one an earlier run finished (the same files saved into the same folder are one
        // download, which starts nothing new once done).
        const auto before = wired::call(app, "main", "state")["ok"];
        std::set<std::string> earlier;
        for (const auto& t : before["transfers"]) {
            if (t["kind"] == "download" && t["state"] != "done")
                earlier.insert(t["id"].get<std::string>());
        }
        ASSERT_TRUE(wired::click_when_shown(app, "button", "Download"));
        // With no default folder in Settings the app asks where to save, and the tour's folder
        // is typed into its picker.
        if (before["settings"]["default_folder"].is_null()) {
            GtkWindow* picker = nullptr;
            ASSERT_TRUE(gui::wait_for([&] { return (picker = gui::shown_chooser()) != nullptr; }))
                << "no folder picker showed";
            const auto typed = gui::type_into_folder_picker(picker, downloads, "tour-save-to");
            ASSERT_TRUE(typed) << typed.error();
            std::cout << "run: " << downloads.string() << " typed into the folder picker"
                      << std::endl;
        }
        ASSERT_TRUE(wired::view_when(app, [&](const ojson& v) {
            for (const auto& t : v["transfers"]) {
                if (t["kind"] == "download" && t["destination"] == downloads.string() &&
                    !earlier.contains(t["id"].get<std::string>()) &&
                    (t["state"] == "done" || t["state"] == "failed"))
                    return true;
            }
            return false;
        }));
        gui::wait_for([&] { return gui::drawn(app, "main", ".panel"); });
        // The View says done before the page has drawn the row's last figures.
        ASSERT_TRUE(gui::wait_for([&] {
            const auto r = gui::eval(app, "main",
                                     "return String(/Verified \\d+ of [1-9]/.test("
                                     "document.querySelector('.panel')?.innerText ?? ''));");
            return r && *r == "\"true\"";
        })) << "Activity never showed the finished download";
        shot(app, to, "activity");

        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            std::cout << "run: no /dev/fuse here: the Live drive cannot mount" << std::endl;
            return;
        }
        ASSERT_TRUE(wired::click_when_shown(app, ".panel-head button[title^=\"Hide \"]"));
        // An earlier run may have turned it Live already: the switch would then ask to turn it off.
        const auto now = wired::call(app, "main", "state");
        bool live = false;
        for (const auto& p : now["ok"]["projects"]) {
            if (p["name"] == "Harbour Lights" && p["live"].is_object())
                live = p["live"]["state"] != "off" && p["live"]["state"] != "error";
        }
        if (!live) {
            ASSERT_TRUE(wired::click_when_shown(app, "#live-switch"));
        }
        ASSERT_TRUE(wired::view_when(app, [](const ojson& v) {
            for (const auto& p : v["projects"]) {
                if (p["name"] == "Harbour Lights" && p["live"].is_object() &&
                    p["live"]["mounted"] == true)
                    return true;
            }
            return false;
        }));
        ASSERT_TRUE(wired::click_when_shown(app, "button.nav-item", "Live drive"));
        gui::wait_for([&] { return wired::shows(app, ".d-row", "Harbour Lights"); });
        gui::wait_for([&] { return gui::drawn(app, "main", ".d-row"); });
        shot(app, to, "live-drive");
        const char* home = std::getenv("HOME");
        std::cout << "run: the project is mounted at " << (home ? home : "~")
                  << "/ORVEL/Harbour Lights" << std::endl;
    });
}

}  // namespace
}  // namespace tundro::shell
