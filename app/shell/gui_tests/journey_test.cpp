// A user's first session in the assembled application, driven through the page's own
// elements: sign in with a code at the stand-in, open the demo project's folder, download two
// of its assets into the default folder and, where FUSE is available, turn the project Live
// and see the drive mounted. Each step leaves a screenshot in shell-screenshots/.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/shell/gui_tests/wired.h"
#include "testkit/store.h"
#include "testkit/support.h"

namespace tundro::shell {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// A mount point as mountinfo writes it: space, tab, newline and backslash as octal escapes.
std::string unescaped(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool mounted_at(const fs::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (unescaped(point) == folder.string()) return true;
    }
    return false;
}

// A home folder of the test's own for the Live drive, whose mounts go under ~/ORVEL (a mount
// may not go under /tmp); the old HOME comes back and a mount left behind is taken down.
class OwnHome {
  public:
    OwnHome() : root_(fs::path("/var/tmp") / fmt::format("tundro-journey-{}", ::getpid())) {
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        if (const char* home = std::getenv("HOME")) old_ = home;
        ::setenv("HOME", home().c_str(), 1);
    }
    ~OwnHome() {
        const auto live = home() / "ORVEL" / wired::kProjectName;
        if (mounted_at(live)) {
            const std::string cmd = "/usr/bin/fusermount3 -u -z '" + live.string() + "'";
            if (std::system(cmd.c_str()) != 0) std::cerr << "could not unmount " << live << "\n";
        }
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path home() const { return root_ / "home"; }
    fs::path root() const { return root_; }

  private:
    fs::path root_;
    std::optional<std::string> old_;
};

TEST(Journey, SignInWithACodeDownloadTwoAssetsAndTurnTheProjectLive) {
    const bool fuse = ::access("/dev/fuse", R_OK | W_OK) == 0;
    OwnHome home;
    const auto downloads = home.root() / "Media";
    fs::create_directories(downloads);

    auto seed = wired::demo_seed();
    // The code is accepted once the test has seen it on screen (the script is emptied).
    seed["free"]["workos"] = {
        {"user", wired::demo_user()},
        {"device",
         {{"interval", 1}, {"script", std::vector<std::string>(10'000, "authorization_pending")}}}};
    const auto standin = testkit::start_standin(std::move(seed));
    ASSERT_NE(standin, nullptr);
    auto keychain = std::make_shared<MemoryKeychain>();
    const auto overrides = wired::overrides_for(*standin, keychain);

    bool live_checked = false;
    gui::run_app(app::wire({}, overrides), [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(gui::drawn(app, "main", ".first-run"));
        gui::save_snapshot(app, "main", "journey-1-signed-out");

        // The device flow: the page shows the code the stand-in handed out.
        ASSERT_TRUE(wired::click_when_shown(app, "button", "Use a code instead"));
        const auto asked = wired::view_when(app, [](const ojson& v) {
            return v["signing_in"].is_object() && v["signing_in"]["flow"] == "device";
        });
        ASSERT_TRUE(asked);
        const auto user_code = (*asked)["signing_in"]["user_code"].get<std::string>();
        EXPECT_FALSE(user_code.empty());
        ASSERT_TRUE(gui::drawn(app, "main", ".first-run .code"));
        const auto shown = gui::eval(
            app, "main", "return document.querySelector('.first-run .code').textContent;");
        EXPECT_EQ(shown.value_or(""), nlohmann::json(user_code).dump());
        const auto device = standin->state().rows("workos_devices");
        ASSERT_EQ(device.size(), 1u);
        gui::save_snapshot(app, "main", "journey-2-code");
        standin->state().update("workos_devices", "device_code", device[0]["device_code"],
                                {{"script", nlohmann::json::array()}});

        // Signed in: the workspace's project.
        const auto in = wired::view_when(app, [](const ojson& v) {
            return v["account"].is_object() && v["projects"].is_array() && !v["projects"].empty();
        });
        ASSERT_TRUE(in);
        EXPECT_EQ((*in)["account"]["email"], "ada@example.com");
        EXPECT_EQ((*in)["workspace_id"], wired::kWorkspace);
        EXPECT_GE(keychain->writes(), 1u);
        ASSERT_TRUE(gui::drawn(app, "main", ".tile[title=\"Harbour Lights\"]"));
        gui::save_snapshot(app, "main", "journey-3-signed-in");

        // The project, then its folder.
        ASSERT_TRUE(wired::click_when_shown(app, ".tile[title=\"Harbour Lights\"]"));
        ASSERT_TRUE(wired::click_when_shown(app, ".tile .tile-name", "Dailies", false, "dblclick"));
        ASSERT_TRUE(gui::wait_for([&] {
            return wired::shows(app, ".tile .tile-name", wired::kClip.name) &&
                   wired::shows(app, ".tile .tile-name", wired::kNotes.name);
        }));
        ASSERT_TRUE(gui::drawn(app, "main", ".tile"));
        gui::save_snapshot(app, "main", "journey-4-folder");

        // The default folder takes the download (the folder picker is not driven here).
        const auto set =
            wired::call(app, "main", "set_default_folder", {{"path", downloads.string()}});
        ASSERT_TRUE(set.contains("ok")) << set.dump();

        // Both assets selected, the second with Ctrl held, then Download.
        ASSERT_TRUE(wired::click_when_shown(app, ".tile .tile-name", wired::kClip.name));
        ASSERT_TRUE(wired::click_when_shown(app, ".tile .tile-name", wired::kNotes.name, true));
        ASSERT_TRUE(gui::wait_for([&] {
            const auto n = gui::eval(app, "main",
                                     "return document.querySelectorAll('.tile.selected').length;");
            return n && *n == "2";
        }));
        gui::save_snapshot(app, "main", "journey-5-selected");
        ASSERT_TRUE(wired::click_when_shown(app, "button", "Download"));

        // The transfer runs to its end and the page says so.
        const auto done = wired::view_when(app, [](const ojson& v) {
            const auto t = wired::download_of(v);
            return t && ((*t)["state"] == "done" || (*t)["state"] == "failed");
        });
        ASSERT_TRUE(done);
        const auto t = *wired::download_of(*done);
        EXPECT_EQ(t["state"], "done") << t.dump();
        EXPECT_EQ(t["files_total"], 2);
        EXPECT_EQ(t["files_failed"], 0);
        // The service's download addresses of media assets carry no MD5: the files count as
        // not checked here, and the test checks their bytes itself below.
        const auto verified = t["files_verified"].get<int>();
        const auto unchecked = t["files_unchecked"].get<int>();
        EXPECT_EQ(verified + unchecked, 2);
        const std::string line =
            "Verified " + std::to_string(verified) + " of 2" +
            (unchecked ? " · " + std::to_string(unchecked) + " not checked" : "");
        EXPECT_TRUE(gui::wait_for([&] { return wired::shows(app, ".panel", line); })) << line;
        gui::wait_for([&] { return gui::drawn(app, "main", ".panel"); });
        gui::save_snapshot(app, "main", "journey-6-downloaded");

        if (!fuse) return;
        // Live on: the service is told, then the drive mounts the project in ~/ORVEL.
        const auto folder = home.home() / "ORVEL" / wired::kProjectName;
        ASSERT_TRUE(wired::click_when_shown(app, "#live-switch"));
        const auto live = wired::view_when(app, [](const ojson& v) {
            for (const auto& p : v["projects"]) {
                if (p["id"] == wired::kProject && p["live"].is_object() &&
                    p["live"]["mounted"] == true)
                    return true;
            }
            return false;
        });
        ASSERT_TRUE(live);
        EXPECT_TRUE(gui::wait_for([&] { return mounted_at(folder); }));
        EXPECT_EQ(standin->state().row("projects", "id", wired::kProject).value()["live_storage"],
                  true);
        gui::wait_for(
            [&] { return gui::drawn(app, "main", "#live-switch[aria-checked=\"true\"]"); });
        gui::save_snapshot(app, "main", "journey-7-live");
        // The Live drive page lists the project as mounted (the activity panel put away).
        ASSERT_TRUE(wired::click_when_shown(app, ".panel-head button[title^=\"Hide \"]"));
        ASSERT_TRUE(gui::wait_for([&] {
            const auto r = gui::eval(app, "main", "return !document.querySelector('.panel');");
            return r && *r == "true";
        }));
        ASSERT_TRUE(wired::click_when_shown(app, "button.nav-item", "Live drive"));
        EXPECT_TRUE(
            gui::wait_for([&] { return wired::shows(app, ".d-row", wired::kProjectName); }));
        gui::wait_for([&] { return gui::drawn(app, "main", ".d-row"); });
        gui::save_snapshot(app, "main", "journey-8-drive");
        live_checked = true;
    });

    // The two files hold the seeded bytes.
    for (const auto& a : {wired::kClip, wired::kNotes}) {
        SCOPED_TRACE(a.name);
        const auto found = wired::files_named(downloads, a.name);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(testkit::md5_hex(wired::file_bytes(found[0])), standin->store().md5(a.object));
    }
    if (fuse) {
        EXPECT_TRUE(live_checked);
    }
}

}  // namespace
}  // namespace tundro::shell
