// The demo stopped and started again as scripts/run does it: the stand-in keeps its state in
// its folder, so the relaunched app comes back signed in, a download cut off by the quit goes on
// by itself to the last byte, and a file dropped in the first session is still in its folder.
// On the way, the dropped clip_upload.mov downloads under its own name, extension and all.
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/shell/gui_tests/wired.h"
#include "base/build_settings.h"
#include "testkit/scratch.h"
#include "testkit/store.h"
#include "testkit/support.h"

namespace tundro::shell::relaunch_tests {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr const char* kUploadTitle = "clip_upload.mov";
constexpr const char* kSlowTitle = "A001_C002 (relaunch)";

constexpr const char* kHearDrops = R"js(
window.heard = [];
for (const name of ['drag-over', 'dropped'])
  await window.__TUNDRO__.listen(name, (e) => window.heard.push(name));
return true;)js";

bool page_heard(App& app, const std::string& name) {
    const auto r = gui::eval(app, "main",
                             "return window.heard.includes(" + nlohmann::json(name).dump() + ");");
    return r && *r == "true";
}

class Relaunch : public ::testing::Test {
  protected:
    // The stand-in as scripts/run starts it: the shipped seed, its state kept in a folder, on
    // the port the app was pointed at.
    void start_service(int port) {
        std::ifstream in(TUNDRO_STANDIN_DEFAULT_SEED);
        testkit::Options options;
        options.seed = nlohmann::json::parse(in);
        options.state_dir = dir_ / "service";
        options.port = port;
        standin_ = testkit::start_standin(std::move(options));
        ASSERT_NE(standin_, nullptr);
    }

    testkit::TempDir dir_;
    fs::path downloads_ = dir_ / "Media";
    std::unique_ptr<testkit::Standin> standin_;
};

TEST_F(Relaunch, TheDemoStartedAgainKeepsTheSessionTheUploadAndResumesTheDownload) {
    fs::create_directories(downloads_ / "slow");
    start_service(0);
    if (HasFatalFailure()) return;
    const int port = standin_->port();
    auto keychain = std::make_shared<MemoryKeychain>();
    const auto overrides = wired::overrides_for(*standin_, keychain);
    fs::create_directories(dir_ / "card");
    const auto clip = dir_ / "card" / kUploadTitle;
    std::string clip_bytes(2u << 20, '\0');
    testkit::generate(52, 0, clip_bytes);
    testkit::write_file(clip, clip_bytes);
    std::string slow_id;

    const int code = gui::run_app(app::wire({}, overrides), [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(wired::click_when_shown(app, "button", "Use a code instead"));
        const auto asked = wired::view_when(app, [](const ojson& v) {
            return v["signing_in"].is_object() && v["signing_in"]["flow"] == "device";
        });
        ASSERT_TRUE(asked);
        httplib::Client web(standin_->base_url());
        const auto typed = web.Post(
            "/device", httplib::Params{{"user_code", (*asked)["signing_in"]["user_code"]}});
        ASSERT_TRUE(typed && typed->status == 200);
        ASSERT_TRUE(wired::view_when(app, [](const ojson& v) {
            return v["account"].is_object() && v["projects"].is_array() && !v["projects"].empty();
        }));

        ASSERT_TRUE(wired::click_when_shown(app, ".tile[title=\"Harbour Lights\"]"));
        ASSERT_TRUE(wired::click_when_shown(app, ".tile .tile-name", "Dailies", false, "dblclick"));
        ASSERT_TRUE(
            gui::wait_for([&] { return wired::shows(app, ".tile .tile-name", "notes.txt"); }));
        ASSERT_TRUE(wired::call(app, "main", "set_default_folder", {{"path", downloads_.string()}})
                        .contains("ok"));

        // clip_upload.mov dropped on Dailies becomes the asset "clip_upload".
        ASSERT_EQ(gui::eval(app, "main", kHearDrops).value_or(""), "true");
        {
            gui::DragSource source({clip});
            GtkWidget* target = GTK_WIDGET(app.window_handle("main"));
            ASSERT_TRUE(source.drop_on(target, [&] { return page_heard(app, "drag-over"); }));
            ASSERT_TRUE(gui::wait_for([&] { return page_heard(app, "dropped"); }));
        }
        const auto up = wired::view_when(
            app, [](const ojson& v) { return wired::ended(wired::titled(v, kUploadTitle)); });
        ASSERT_TRUE(up);
        EXPECT_EQ((*wired::titled(*up, kUploadTitle))["state"], "done") << up->dump();
        ASSERT_TRUE(
            gui::wait_for([&] { return wired::shows(app, ".tile .tile-name", "clip_upload"); }));

        // Downloaded, it is clip_upload.mov again.
        ASSERT_TRUE(wired::click_when_shown(app, ".tile .tile-name", "clip_upload"));
        ASSERT_TRUE(wired::click_when_shown(app, "button", "Download"));
        const auto down = wired::view_when(app, [](const ojson& v) {
            for (const auto& t : v["transfers"]) {
                if (t["kind"] == "download" && wired::ended(t)) return true;
            }
            return false;
        });
        ASSERT_TRUE(down);
        gui::wait_for([&] { return gui::drawn(app, "main", ".panel"); });
        gui::save_snapshot(app, "main", "relaunch-01-downloaded");
        const auto named = wired::files_named(downloads_, kUploadTitle);
        ASSERT_EQ(named.size(), 1u) << "no clip_upload.mov under " << downloads_;
        EXPECT_EQ(testkit::md5_hex(wired::file_bytes(named[0])), testkit::md5_hex(clip_bytes));
        EXPECT_TRUE(wired::files_named(downloads_, "clip_upload").empty());

        // A download slow enough to be cut off by the quit.
        testkit::Fault slow;
        slow.kind = testkit::FaultKind::Bandwidth;
        slow.method = "GET";
        slow.path = "/d1/*";
        slow.times = 0;
        slow.bytes_per_second = 256 * 1024;
        standin_->add_fault(slow);
        const auto started = wired::call(app, "main", "download_assets",
                                         {{"project_id", wired::kProject},
                                          {"asset_ids", {wired::kClip.review_id}},
                                          {"folder_ids", ojson::array()},
                                          {"title", kSlowTitle},
                                          {"folder", (downloads_ / "slow").string()}});
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        const auto running = wired::view_when(app, [](const ojson& v) {
            const auto t = wired::titled(v, kSlowTitle);
            return t && (*t)["state"] == "running" && (*t)["bytes_done"].get<std::uint64_t>() > 0;
        });
        ASSERT_TRUE(running);
        slow_id = (*wired::titled(*running, kSlowTitle))["id"].get<std::string>();
        // Quit at once, as a second Ctrl-C does.
        app.request_exit(0);
        app.request_exit(4);
    });
    EXPECT_EQ(code, 4);
    ASSERT_FALSE(slow_id.empty());

    // scripts/run stopped and started again: a new stand-in on the kept folder.
    standin_.reset();
    start_service(port);
    if (HasFatalFailure()) return;
    gui::run_app(app::wire({}, overrides), [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        // Signed in with no click, and the cut-off download goes on by itself.
        const auto back = wired::view_when(app, [](const ojson& v) {
            return v["account"].is_object() && wired::ended(wired::titled(v, kSlowTitle));
        });
        ASSERT_TRUE(back);
        EXPECT_EQ((*back)["account"]["email"], "ada@example.com");
        const auto t = *wired::titled(*back, kSlowTitle);
        EXPECT_EQ(t["id"], slow_id);
        EXPECT_EQ(t["state"], "done") << t.dump();
        const auto found = wired::files_named(downloads_ / "slow", wired::kClip.name);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(testkit::md5_hex(wired::file_bytes(found[0])),
                  standin_->store().md5(wired::kClip.object));

        // The dropped file is still in its folder.
        ASSERT_TRUE(wired::click_when_shown(app, ".tile[title=\"Harbour Lights\"]"));
        ASSERT_TRUE(wired::click_when_shown(app, ".tile .tile-name", "Dailies", false, "dblclick"));
        EXPECT_TRUE(
            gui::wait_for([&] { return wired::shows(app, ".tile .tile-name", "clip_upload"); }));
        gui::wait_for([&] { return gui::drawn(app, "main", ".tile"); });
        gui::save_snapshot(app, "main", "relaunch-02-back");
    });
}

// A send to a new link for Ben, cut off by the quit after its first part: started again, the
// service still knows the link and the parts it took, so the send goes on from there and Ben
// is emailed.
TEST_F(Relaunch, ASendCutOffByTheQuitGoesOnIntoItsLink) {
    // Builds without the transfer screens keep no link sends.
    if (!base::settings::transfer_ui) GTEST_SKIP() << "no review-link sends in this build";
    start_service(0);
    if (HasFatalFailure()) return;
    const int port = standin_->port();
    auto keychain = std::make_shared<MemoryKeychain>();
    const auto overrides = wired::overrides_for(*standin_, keychain);
    wired::save_session(*standin_, overrides);
    const auto video = dir_ / "For Ben.mov";
    std::string bytes(24u << 20, '\0');  // three parts of the service's 8 MiB
    testkit::generate(53, 0, bytes);
    testkit::write_file(video, bytes);
    // The first part goes through; the others wait until the stand-in stops.
    testkit::Fault held;
    held.kind = testkit::FaultKind::Latency;
    held.method = "PUT";
    held.path = "/u1/*";
    held.nth = 2;
    held.times = 0;
    held.ms = 600'000;
    standin_->add_fault(held);
    const auto parts_taken = [&] {
        std::size_t n = 0;
        for (const auto& u : standin_->state().rows("send_uploads"))
            n += standin_->store().parts(u["id"].get<std::string>()).size();
        return n;
    };

    const int code = gui::run_app(app::wire({}, overrides), [&](App& app) {
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(wired::view_when(app, [](const ojson& v) {
            return v["account"].is_object() && v["projects"].is_array() && !v["projects"].empty();
        }));
        ASSERT_TRUE(wired::call(app, "main", "send_targets", {{"workspace_id", wired::kWorkspace}})
                        .contains("ok"));
        const auto sent = wired::call(app, "main", "send",
                                      {{"paths", {video.string()}},
                                       {"link_id", nullptr},
                                       {"project_id", wired::kProject},
                                       {"new_link_title", "For Ben"},
                                       {"to", {{{"email", "ben@example.com"}}}}});
        ASSERT_TRUE(sent.contains("ok")) << sent.dump();
        ASSERT_TRUE(gui::wait_for([&] { return parts_taken() >= 1; }, std::chrono::seconds(120)));
        app.request_exit(0);
        app.request_exit(4);
    });
    EXPECT_EQ(code, 4);

    standin_.reset();
    start_service(port);
    if (HasFatalFailure()) return;
    gui::run_app(app::wire({}, overrides), [&](App& app) {
        ASSERT_TRUE(gui::page_ready(app, "main"));
        const auto back = wired::view_when(app, [](const ojson& v) {
            for (const auto& t : v["transfers"]) {
                if (t["kind"] == "send" && wired::ended(t)) return true;
            }
            return false;
        });
        ASSERT_TRUE(back);
        for (const auto& t : (*back)["transfers"]) {
            if (t["kind"] != "send") continue;
            EXPECT_EQ(t["state"], "done") << t.dump();
            EXPECT_TRUE(t["error"].is_null()) << t.dump();
        }
    });
    // Only the parts the first run had not sent went up again.
    std::size_t puts = 0;
    for (const auto& r : standin_->requests())
        puts += r.method == "PUT" && r.path.starts_with("/u1/");
    EXPECT_EQ(puts, 2u);
    const auto link = standin_->state().row("review_links", "name", "For Ben");
    ASSERT_TRUE(link);
    const auto emailed = standin_->state().row("review_link_recipients", "link_id", (*link)["id"]);
    ASSERT_TRUE(emailed);
    EXPECT_EQ((*emailed)["email"], "ben@example.com");
}

}  // namespace
}  // namespace tundro::shell::relaunch_tests
