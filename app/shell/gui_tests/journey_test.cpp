// A newcomer's first sessions in the assembled application, on the demo seed as shipped and
// driven as a user drives it: real pointer clicks where a user could click, the download
// folder typed into the app's folder picker, the review link pasted. Sign in with a code typed
// at the stand-in's device page, open the demo project and a folder, download two of its
// assets, drop a video and see it in the folder, open a review link and download it, quit and
// come back signed in with the transfers listed; then, where FUSE is available, turn the
// project Live, read and save files through ~/ORVEL and turn it off again. Each step leaves a
// screenshot in shell-screenshots/.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/shell/gui_tests/wired.h"
#include "base/build_settings.h"
#include "testkit/scratch.h"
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

// The value of a Settings row, as the page shows it; "?" when the row is not drawn.
std::string settings_value(App& app, const std::string& label) {
    const auto r = gui::eval(app, "main",
                             "const row = [...document.querySelectorAll('.page-col > .kv')]"
                             ".find((k) => k.firstChild && k.firstChild.textContent === " +
                                 nlohmann::json(label).dump() +
                                 ");"
                                 "return row ? row.querySelector('.kv-value').textContent : '?';");
    if (!r) return "?";
    const auto text = nlohmann::json::parse(*r, nullptr, false);
    return text.is_string() ? text.get<std::string>() : "?";
}

// Whether any cached block lies under the folder: a set bit in a cache file's bitmap.
bool holds_cached_blocks(const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".bits") continue;
        const auto bits = wired::file_bytes(it->path());
        if (bits.find_first_not_of('\0') != std::string::npos) return true;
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

// The demo seed as scripts/run serves it.
nlohmann::json shipped_seed() {
    std::ifstream in(TUNDRO_STANDIN_DEFAULT_SEED);
    return nlohmann::json::parse(in);
}

// Types the code at the device page the sign-in flow handed out, as a person in a browser.
int enter_code(const testkit::Standin& standin, const std::string& code) {
    httplib::Client cli(standin.base_url());
    const auto page = cli.Get("/device?user_code=" + code);
    if (!page || page->status != 200) return page ? page->status : -1;
    const auto done = cli.Post("/device", httplib::Params{{"user_code", code}});
    return done ? done->status : -1;
}

// Records the shell's drag events as the page hears them.
constexpr const char* kHearDrops = R"js(
window.heard = [];
for (const name of ['drag-over', 'dropped'])
  await window.__TUNDRO__.listen(name, (e) => window.heard.push(name + ' ' + JSON.stringify(e.payload)));
return true;)js";

bool page_heard(App& app, const std::string& name) {
    const auto r = gui::eval(app, "main",
                             "return window.heard.some((h) => h.startsWith(" +
                                 nlohmann::json(name + " ").dump() + "));");
    return r && *r == "true";
}

// Signs in through the code flow: the page's own button, the code it shows, typed at the
// device page.
void sign_in_with_a_code(App& app, testkit::Standin& standin) {
    ASSERT_TRUE(wired::click_when_shown(app, "button", "Use a code instead"));
    const auto asked = wired::view_when(app, [](const ojson& v) {
        return v["signing_in"].is_object() && v["signing_in"]["flow"] == "device";
    });
    ASSERT_TRUE(asked);
    const auto user_code = (*asked)["signing_in"]["user_code"].get<std::string>();
    ASSERT_FALSE(user_code.empty());
    ASSERT_TRUE(gui::drawn(app, "main", ".first-run .code"));
    const auto shown =
        gui::eval(app, "main", "return document.querySelector('.first-run .code').textContent;");
    EXPECT_EQ(shown.value_or(""), nlohmann::json(user_code).dump());
    gui::save_snapshot(app, "main", "journey-02-code");
    // Nobody has typed the code yet: the sign-in waits.
    EXPECT_FALSE(
        (*wired::view_when(app, [](const ojson&) { return true; }))["account"].is_object());
    EXPECT_EQ(enter_code(standin, user_code), 200);
}

// Answers the "Save to" picker the app shows with `folder`, typed as a user does.
void answer_save_to(const fs::path& folder, const std::string& shot) {
    GtkWindow* picker = nullptr;
    ASSERT_TRUE(gui::wait_for([&] { return (picker = gui::shown_chooser()) != nullptr; }))
        << "no folder picker showed";
    EXPECT_STREQ(gtk_window_get_title(picker), "Save to");
    const auto typed = gui::type_into_folder_picker(picker, folder, shot);
    ASSERT_TRUE(typed) << typed.error();
}

TEST(Journey, SignInWithACodeDownloadUploadOpenALinkAndComeBackSignedIn) {
    testkit::TempDir dir;
    const auto downloads = dir / "Media";
    fs::create_directories(downloads);
    const auto standin = testkit::start_standin(shipped_seed());
    ASSERT_NE(standin, nullptr);
    auto keychain = std::make_shared<MemoryKeychain>();
    const auto overrides = wired::overrides_for(*standin, keychain);
    // A video as a camera card holds it.
    fs::create_directories(dir / "card");
    const auto take = dir / "card" / "A003_C004.mov";
    std::string take_bytes(3u << 20, '\0');
    testkit::generate(77, 0, take_bytes);
    testkit::write_file(take, take_bytes);

    gui::run_app(app::wire({}, overrides), [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(gui::drawn(app, "main", ".first-run"));
        gui::save_snapshot(app, "main", "journey-01-signed-out");

        sign_in_with_a_code(app, *standin);
        if (HasFatalFailure()) return;
        const auto in = wired::view_when(app, [](const ojson& v) {
            return v["account"].is_object() && v["projects"].is_array() && !v["projects"].empty();
        });
        ASSERT_TRUE(in);
        EXPECT_EQ((*in)["account"]["email"], "ada@example.com");
        EXPECT_EQ((*in)["workspace_id"], wired::kWorkspace);
        EXPECT_GE(keychain->writes(), 1u);
        ASSERT_TRUE(gui::drawn(app, "main", ".tile[title=\"Harbour Lights\"]"));
        gui::save_snapshot(app, "main", "journey-03-signed-in");

        // The project, then its folder.
        ASSERT_TRUE(wired::click_when_shown(app, ".tile[title=\"Harbour Lights\"]"));
        ASSERT_TRUE(wired::click_when_shown(app, ".tile .tile-name", "Dailies", false, "dblclick"));
        ASSERT_TRUE(gui::wait_for([&] {
            return wired::shows(app, ".tile .tile-name", wired::kClip.name) &&
                   wired::shows(app, ".tile .tile-name", wired::kNotes.name);
        }));
        ASSERT_TRUE(gui::drawn(app, "main", ".tile"));
        gui::save_snapshot(app, "main", "journey-04-folder");

        // Both assets selected, the second with Ctrl held, then Download.
        ASSERT_TRUE(wired::click_when_shown(app, ".tile .tile-name", wired::kClip.name));
        ASSERT_TRUE(wired::click_when_shown(app, ".tile .tile-name", wired::kNotes.name, true));
        ASSERT_TRUE(gui::wait_for([&] {
            const auto n = gui::eval(app, "main",
                                     "return document.querySelectorAll('.tile.selected').length;");
            return n && *n == "2";
        }));
        gui::save_snapshot(app, "main", "journey-05-selected");
        ASSERT_TRUE(wired::click_when_shown(app, "button", "Download"));
        // No folder chosen yet: the app asks where to save, and the folder is typed into its
        // picker.
        answer_save_to(downloads, "journey-05-save-to");
        if (HasFatalFailure()) return;
        const auto done = wired::view_when(
            app, [](const ojson& v) { return wired::ended(wired::titled(v, "Dailies")); });
        ASSERT_TRUE(done);
        const auto t = *wired::titled(*done, "Dailies");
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
        // Activity names the folder the files went to.
        EXPECT_TRUE(gui::wait_for([&] { return wired::shows(app, ".panel", "Media"); }));
        gui::wait_for([&] { return gui::drawn(app, "main", ".panel"); });
        gui::save_snapshot(app, "main", "journey-06-downloaded");

        // A video dragged from the card onto the open folder goes up and shows in it.
        ASSERT_EQ(gui::eval(app, "main", kHearDrops).value_or(""), "true");
        {
            // The source offers the files until the drop has taken them.
            gui::DragSource source({take});
            GtkWidget* target = GTK_WIDGET(app.window_handle("main"));
            ASSERT_TRUE(source.drop_on(target, [&] { return page_heard(app, "drag-over"); }));
            ASSERT_TRUE(gui::wait_for([&] { return page_heard(app, "dropped"); }));
        }

        const auto up = wired::view_when(app, [&](const ojson& v) {
            return wired::ended(wired::titled(v, take.filename().string()));
        });
        if (!up) {
            std::string asked;
            for (const auto& r : standin->requests())
                asked += r.method + " " + r.path + " " + r.body.substr(0, 200) + "\n";
            FAIL() << "no upload; the page heard "
                   << gui::eval(app, "main", "return JSON.stringify(window.heard);").value_or("")
                   << "; the page says: "
                   << gui::eval(app, "main", "return document.body.innerText;").value_or("")
                   << "\nthe service was asked:\n"
                   << asked;
        }
        EXPECT_EQ((*wired::titled(*up, take.filename().string()))["state"], "done") << up->dump();
        EXPECT_TRUE(gui::wait_for([&] {
            return wired::shows(app, ".tile .tile-name", take.stem().string());
        })) << "the uploaded video never showed in its folder";
        // The page hears of the end a little after the View has it: its row says so before the
        // screenshot.
        EXPECT_TRUE(gui::wait_for([&] { return wired::shows(app, ".panel", "Uploaded 1 of 1"); }));
        gui::wait_for([&] { return gui::drawn(app, "main", ".tile"); });
        gui::save_snapshot(app, "main", "journey-07-uploaded");
        const auto asset = standin->state().row("review_assets", "name", take.stem().string());
        ASSERT_TRUE(asset);
        EXPECT_EQ((*asset)["folder_id"], wired::kDailies);
        const auto version =
            standin->state().row("deliverable_revisions", "asset_id", (*asset)["id"]);
        ASSERT_TRUE(version);
        const auto media = standin->state().row("assets", "id", (*version)["media_asset_id"]);
        ASSERT_TRUE(media);
        EXPECT_EQ(standin->store().md5((*media)["file_key"].get<std::string>()),
                  testkit::md5_hex(take_bytes));

        // The two downloaded files hold the seeded bytes (before the review link's download
        // adds copies of its own).
        for (const auto& a : {wired::kClip, wired::kNotes}) {
            SCOPED_TRACE(a.name);
            const auto found = wired::files_named(downloads, a.name);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(testkit::md5_hex(wired::file_bytes(found[0])),
                      standin->store().md5(a.object));
        }

        // A review link pasted into the transfers list opens and downloads, checked file by
        // file against the link's MD5s. Builds without the transfer screens have no links.
        if (!base::settings::transfer_ui) return;
        // The link, copied elsewhere, pasted into the panel's link bar: the paste opens it.
        ASSERT_TRUE(wired::click_when_shown(app, "#link-input"));
        gui::paste_text(GTK_WINDOW(app.window_handle("main")),
                        "https://share.orvel.io/demo-link-token");
        ASSERT_TRUE(wired::view_when(app, [](const ojson& v) {
            return v["links"].is_array() && !v["links"].empty() &&
                   v["links"][0]["state"] == "ready";
        }));
        ASSERT_TRUE(wired::click_when_shown(app, "button", "Download all"));
        // Still no default folder: the picker asks again.
        answer_save_to(downloads, "journey-08-save-to");
        if (HasFatalFailure()) return;
        const auto link_done = wired::view_when(app, [](const ojson& v) {
            for (const auto& t : v["transfers"]) {
                if (t["kind"] == "download" && t["title"] != "Dailies" &&
                    (t["state"] == "done" || t["state"] == "failed"))
                    return true;
            }
            return false;
        });
        ASSERT_TRUE(link_done);
        for (const auto& t : (*link_done)["transfers"]) {
            if (t["kind"] != "download" || t["title"] == "Dailies") continue;
            EXPECT_EQ(t["state"], "done") << t.dump();
            EXPECT_EQ(t["files_verified"], 2) << t.dump();
        }
        gui::wait_for([&] { return gui::drawn(app, "main", ".panel"); });
        gui::save_snapshot(app, "main", "journey-08-review-link");
    });

    // Quit and launch again: signed in, the transfers of the last session listed.
    gui::run_app(app::wire({}, overrides), [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        const auto upload_title = take.filename().string();
        const auto back = wired::view_when(app, [&](const ojson& v) {
            return v["account"].is_object() && v["projects"].is_array() && !v["projects"].empty() &&
                   wired::titled(v, "Dailies") && wired::titled(v, upload_title);
        });
        ASSERT_TRUE(back);
        EXPECT_EQ((*back)["account"]["email"], "ada@example.com");
        EXPECT_EQ((*wired::titled(*back, "Dailies"))["state"], "done");
        EXPECT_EQ((*wired::titled(*back, upload_title))["state"], "done");
        ASSERT_TRUE(wired::click_when_shown(
            app, "button.nav-item", base::settings::transfer_ui ? "Transfers" : "Activity"));
        EXPECT_TRUE(gui::wait_for([&] {
            return wired::shows(app, ".panel", take.filename().string()) &&
                   wired::shows(app, ".panel", "Dailies");
        }));
        gui::wait_for([&] { return gui::drawn(app, "main", ".panel"); });
        gui::save_snapshot(app, "main", "journey-09-relaunched");
    });
}

TEST(Journey, LiveOnReadsAndSavesThroughTheDriveAndLiveOffLeavesNothingMounted) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    OwnHome home;
    // The drive reads the project's files over https from the service's object store.
    testkit::Options options;
    options.seed = shipped_seed();
    options.https_dir = home.root() / "tls";
    const auto standin = testkit::start_standin(std::move(options));
    ASSERT_NE(standin, nullptr);
    ::setenv("TUNDRO_DRIVE_CA_FILE", standin->ca_file().c_str(), 1);
    auto overrides = wired::overrides_for(*standin, std::make_shared<MemoryKeychain>());
    wired::save_session(*standin, overrides);
    const auto folder = home.home() / "ORVEL" / wired::kProjectName;
    std::string saved(2u << 20, '\0');
    testkit::generate(91, 0, saved);

    gui::run_app(app::wire({}, overrides), [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(wired::click_when_shown(app, ".tile[title=\"Harbour Lights\"]"));

        // Live on: the service is told, then the drive mounts the project in ~/ORVEL.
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
        ASSERT_TRUE(gui::wait_for([&] { return mounted_at(folder); }));
        EXPECT_EQ(standin->state().row("projects", "id", wired::kProject).value()["live_storage"],
                  true);
        gui::wait_for(
            [&] { return gui::drawn(app, "main", "#live-switch[aria-checked=\"true\"]"); });
        gui::save_snapshot(app, "main", "journey-10-live");

        // A file of the project read through the drive, byte for byte.
        const auto clip = folder / "Dailies" / wired::kClip.name;
        EXPECT_EQ(testkit::file_md5(clip), standin->store().md5(wired::kClip.object));

        // A video saved into the drive's folder arrives at the service as the asset's version.
        testkit::write_file(folder / "Dailies" / "A001_C002_grade.mov", saved);
        std::optional<nlohmann::json> made;
        EXPECT_TRUE(gui::wait_for(
            [&] {
                made = standin->state().row("review_assets", "name", "A001_C002_grade");
                return made.has_value();
            },
            std::chrono::seconds(240)));
        if (!made) {
            std::string asked;
            for (const auto& r : standin->requests()) {
                if (r.path == "/functions/v1/media" || r.path.starts_with("/rest/v1/"))
                    asked += r.method + " " + r.path + " " + r.body.substr(0, 300) + "\n";
            }
            ADD_FAILURE() << "the service was asked:\n" << asked;
        }
        if (made) {
            const auto version =
                standin->state().row("deliverable_revisions", "asset_id", (*made)["id"]);
            ASSERT_TRUE(version);
            EXPECT_EQ((*version)["version_number"], 1);
            const auto media = standin->state().row("assets", "id", (*version)["media_asset_id"]);
            ASSERT_TRUE(media);
            EXPECT_EQ(standin->store().md5((*media)["file_key"].get<std::string>()),
                      testkit::md5_hex(saved));
            EXPECT_EQ((*made)["folder_id"], wired::kDailies);
        }

        // The Live drive page lists the project as mounted (the activity panel put away).
        if (gui::eval(app, "main", "return !!document.querySelector('.panel');").value_or("") ==
            "true") {
            ASSERT_TRUE(wired::click_when_shown(app, ".panel-head button[title^=\"Hide \"]"));
        }
        ASSERT_TRUE(wired::click_when_shown(app, "button.nav-item", "Live drive"));
        EXPECT_TRUE(
            gui::wait_for([&] { return wired::shows(app, ".d-row", wired::kProjectName); }));
        gui::wait_for([&] { return gui::drawn(app, "main", ".d-row"); });
        gui::save_snapshot(app, "main", "journey-11-drive");

        // Live off, once the saved video is up (before, the app refuses it), confirmed in its
        // dialog: the service is told and nothing stays mounted.
        ASSERT_TRUE(wired::view_when(app, [](const ojson& v) {
            for (const auto& p : v["projects"]) {
                if (p["id"] == wired::kProject)
                    return p["live"].is_object() && p["live"]["pending_changes"] == 0;
            }
            return false;
        }));

        // What the drive keeps of the project on this computer: Settings and the Live off
        // dialog give the one figure, the project's own.
        const auto measured = wired::view_when(app, [](const ojson& v) {
            const auto& used = v["drive"]["cache"]["used_bytes"];
            for (const auto& p : v["projects"]) {
                if (p["id"] == wired::kProject && p["live"].is_object())
                    return p["live"]["cached_bytes"] != 0 && used == p["live"]["cached_bytes"];
            }
            return false;
        });
        ASSERT_TRUE(measured);
        const fs::path chunks =
            fs::path((*measured)["drive"]["cache"]["path"].get<std::string>()) / "chunks";
        EXPECT_TRUE(holds_cached_blocks(chunks));
        ASSERT_TRUE(wired::click_when_shown(app, "button.nav-item", "Settings"));
        ASSERT_TRUE(gui::wait_for([&] { return settings_value(app, "On this computer") != "?"; }));
        const auto kept = settings_value(app, "On this computer");
        EXPECT_TRUE(kept.ends_with(" MB")) << kept;
        gui::save_snapshot(app, "main", "journey-12-settings-live");

        ASSERT_TRUE(wired::click_when_shown(app, "button.nav-item", "Projects"));
        ASSERT_TRUE(wired::click_when_shown(app, ".tile[title=\"Harbour Lights\"]"));
        ASSERT_TRUE(wired::click_when_shown(app, "#live-switch"));
        ASSERT_TRUE(gui::wait_for([&] { return wired::shows(app, "#live-dlg-line", "Harbour"); }));
        EXPECT_TRUE(wired::shows(app, "#live-dlg-line",
                                 "Harbour Lights leaves Files and the " + kept +
                                     " it keeps on this computer is cleared."));
        gui::save_snapshot(app, "main", "journey-13-live-off-dialog");
        ASSERT_TRUE(wired::click_when_shown(app, ".dialog button", "Turn off"));
        ASSERT_TRUE(wired::view_when(app, [](const ojson& v) {
            for (const auto& p : v["projects"]) {
                if (p["id"] == wired::kProject)
                    return !p["live"].is_object() || p["live"]["state"] == "off";
            }
            return false;
        }));
        EXPECT_TRUE(gui::wait_for([&] { return !mounted_at(folder); }, std::chrono::seconds(120)));
        EXPECT_EQ(standin->state().row("projects", "id", wired::kProject).value()["live_storage"],
                  false);
        gui::save_snapshot(app, "main", "journey-14-live-off");

        // As the dialog said: nothing of it stays in the drive's cache, and Settings say so.
        EXPECT_TRUE(gui::wait_for([&] { return !holds_cached_blocks(chunks); }));
        ASSERT_TRUE(wired::click_when_shown(app, "button.nav-item", "Settings"));
        EXPECT_TRUE(gui::wait_for([&] {
            return settings_value(app, "On this computer") == "0 bytes";
        })) << settings_value(app, "On this computer");
        EXPECT_EQ(gui::eval(app, "main",
                            "return [...document.querySelectorAll('.kv button')]"
                            ".find((b) => b.textContent === 'Clear').disabled;")
                      .value_or("?"),
                  "true");

        // Settings for the next launch: 250 GB kept, the drive left unmounted at login.
        ASSERT_TRUE(wired::click_when_shown(app, ".seg button", "250 GB"));
        ASSERT_TRUE(wired::click_when_shown(app, "#mount-switch[aria-checked=\"true\"]"));
        EXPECT_TRUE(gui::wait_for([&] {
            return wired::shows(app, ".seg button[aria-pressed=\"true\"]", "250 GB") &&
                   wired::shows(app, "#mount-switch[aria-checked=\"false\"]", "");
        }));
        gui::drawn(app, "main", "#mount-switch[aria-checked=\"false\"]");
        gui::save_snapshot(app, "main", "journey-15-settings-live-off");
    });

    // Launched again, the helper not running: Settings show the saved folder and limit, and no
    // size the helper has not measured.
    gui::run_app(app::wire({}, overrides), [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(wired::click_when_shown(app, "button.nav-item", "Settings"));
        ASSERT_TRUE(gui::wait_for([&] { return settings_value(app, "Cache") != "?"; }));
        EXPECT_EQ(settings_value(app, "Cache"), "Live cache");
        EXPECT_EQ(settings_value(app, "On this computer"), "Not measured yet");
        EXPECT_EQ(gui::eval(app, "main",
                            "return [...document.querySelectorAll("
                            "'.seg button[aria-pressed=\"true\"]')].map((b) => b.textContent)"
                            ".join();")
                      .value_or("?"),
                  "\"250 GB\"");
        const auto view = wired::call(app, "main", "state");
        EXPECT_TRUE(view["ok"]["drive"]["cache"]["used_bytes"].is_null()) << view.dump();
        gui::wait_for([&] { return gui::drawn(app, "main", ".page-col"); });
        gui::save_snapshot(app, "main", "journey-16-relaunched-settings");
    });
    ::unsetenv("TUNDRO_DRIVE_CA_FILE");
    EXPECT_FALSE(mounted_at(folder));
}

}  // namespace
}  // namespace tundro::shell
