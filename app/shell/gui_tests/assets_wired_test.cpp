// The Assets window of the assembled application over the real core and the stand-in: opened
// for the demo project from the main window, its page lists the project's files and hands a
// download to the core, which fetches the seeded bytes into the default folder; files dropped
// on it go up as one upload, and the page hears when it has ended.
#include <gtest/gtest.h>

#include "app/shell/gui_tests/wired.h"
#include "testkit/scratch.h"
#include "testkit/store.h"
#include "testkit/support.h"
#include "testkit/webapp.h"

namespace tundro::shell {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The app's web application is the test's HTTPS page, trusted for this run only.
RunOptions at_origin(const std::string& origin, const fs::path& cert) {
    RunOptions o;
    // The origin is captured by value because this function has returned by the time the callback
    // runs; a reference to the parameter could dangle.
    o.build_context = [origin] {
        auto c = build_context();
        c.web_app_origin = origin;
        // The command table takes the same origin as web_app_origin. If one changed without the
        // other, the page's address and the commands meant for it would no longer agree.
        c.commands = command_table(origin);
        return std::expected<Context, std::string>(std::move(c));
    };
    o.trusted_certificates = {{cert, "localhost"}};
    return o;
}

// Waits until the Assets window's page at `address` has loaded with its bridge.
bool assets_at(App& app, const std::string& address) {
    // Polls for up to two minutes with at most five seconds for one evaluation. The whole href
    // must match, so a blank or half-loaded page, or one at another address, does not count.
    return gui::wait_for(
        [&] {
            const auto r = gui::eval(app, "assets",
                                     "return location.href === " + nlohmann::json(address).dump() +
                                         " && document.readyState === 'complete' &&"
                                         " !!window.__TUNDRO__;",
                                     std::chrono::seconds(5));
            // The script's answer comes back as JSON text, so a true boolean is the four letters
            // "true". A failed evaluation counts as "not yet" and the polling goes on.
            return r && *r == "true";
        },
        std::chrono::seconds(120));
}

TEST(WiredAssets, APageDownloadOfTheProjectsFilesEndsWithTheSeededBytes) {
    testkit::TempDir dir;
    const auto downloads = dir / "Media";
    fs::create_directories(downloads);
    testkit::WebAppServer page(dir / "tls");
    ASSERT_TRUE(page.valid());
    const std::string origin = "https://localhost:" + std::to_string(page.port());
    const auto standin = testkit::start_standin(wired::demo_seed());
    ASSERT_NE(standin, nullptr);
    // The web application lists the project's media assets as the service holds them.
    page.set_listing([&](const std::string& project) {
        // Starting from an array makes a project without assets answer "[]", which the page can
        // still parse as a list.
        nlohmann::json items = nlohmann::json::array();
        for (const auto& a : standin->state().rows("assets")) {
            // The rows are read afresh at each request. One without a project_id reads as "" and
            // so matches no named project.
            if (a.value("project_id", "") != project) continue;
            items.push_back(nlohmann::json{
                {"kind", "media"}, {"media_asset_id", a["id"]}, {"name", a["name"]}});
        }
        return items.dump();
    });

    auto overrides = wired::overrides_for(*standin, std::make_shared<MemoryKeychain>());
    // The session is stored before the app starts, so it comes up signed in; the first wait inside
    // the callback relies on that to see an account and its projects.
    wired::save_session(*standin, overrides);

    std::string started, url;
    // These outlive the app for the checks that follow it. A fatal assertion inside the callback
    // leaves only the callback, so an empty `done` is what stops the test before it is
    // dereferenced.
    std::optional<ojson> done;
    gui::run_app(app::wire(at_origin(origin, page.cert()), overrides), [&](App& app) {
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(wired::view_when(app, [](const ojson& v) {
            return v["account"].is_object() && v["projects"].is_array() && !v["projects"].empty();
        }));
        // Set before the download starts, since the page's tundro_download names no folder and the
        // files are later looked for under this one.
        ASSERT_TRUE(wired::call(app, "main", "set_default_folder", {{"path", downloads.string()}})
                        .contains("ok"));
        // Opened from the project browser for one of the project's assets.
        const auto opened =
            wired::call(app, "main", "open_in_orvel",
                        {{"project_id", wired::kProject}, {"asset_id", wired::kClip.review_id}});
        ASSERT_TRUE(opened.contains("ok")) << opened.dump();
        // The project and asset ids given to open_in_orvel must come back in this path: origin,
        // /projects/, project, /assets/, asset.
        const std::string at =
            origin + "/projects/" + wired::kProject + "/assets/" + wired::kClip.review_id;
        ASSERT_TRUE(assets_at(app, at));
        url = app.page_url("assets");
        // The relative fetch resolves against the page's own origin, so it reaches the listing set
        // above. The items go to tundro_download unchanged, and the answer is the new transfer's
        // id.
        const auto r = gui::eval(
            app, "assets",
            "const listed = await fetch('/webapp/projects/" + std::string(wired::kProject) +
                "/listing');"
                "const items = await listed.json();"
                "return await window.__TUNDRO__.invoke('tundro_download', {items});");
        // On failure this holds the error text. The parse below does not throw, so such text
        // becomes a discarded value, fails the string check and is printed.
        started = r ? *r : r.error();
        gui::save_snapshot(app, "assets", "assets-wired");
        const auto id = nlohmann::json::parse(started, nullptr, false);
        ASSERT_TRUE(id.is_string()) << started;
        // Either ending stops the wait. A failed transfer is then reported at once by the state
        // check below, with its contents, rather than by a timeout.
        done = wired::view_when(app, [&](const ojson& v) {
            for (const auto& t : v["transfers"]) {
                if (t["id"] == id && (t["state"] == "done" || t["state"] == "failed")) return true;
            }
            return false;
        });
    });
    EXPECT_EQ(url, origin + "/projects/" + wired::kProject + "/assets/" + wired::kClip.review_id);
    ASSERT_TRUE(done);
    const auto t = *wired::download_of(*done);
    EXPECT_EQ(t["state"], "done") << t.dump();
    EXPECT_EQ(t["files_total"], 2);
    // The clip and the notes are the two files counted in files_total. Each must be found exactly
    // once, so a missing file or a second copy fails, and its MD5 must equal that of the stored
    // object.
    for (const auto& a : {wired::kClip, wired::kNotes}) {
        SCOPED_TRACE(a.name);
        const auto found = wired::files_named(downloads, a.name);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(testkit::md5_hex(wired::file_bytes(found[0])), standin->store().md5(a.object));
    }
}

TEST(WiredAssets, ThreeDroppedFilesGoUpAsOneUploadAndThePageHearsWhenItEnds) {
    testkit::TempDir dir;
    testkit::WebAppServer page(dir / "tls");
    ASSERT_TRUE(page.valid());
    const std::string origin = "https://localhost:" + std::to_string(page.port());
    const auto standin = testkit::start_standin(wired::demo_seed());
    ASSERT_NE(standin, nullptr);
    auto overrides = wired::overrides_for(*standin, std::make_shared<MemoryKeychain>());
    wired::save_session(*standin, overrides);
    // What a file manager's drag carried, and what the page lists of it in its own order.
    const auto drop = dir / "drop";
    fs::create_directories(drop);
    std::vector<fs::path> paths;
    nlohmann::json items = nlohmann::json::array();
    // The names are out of alphabetical order on purpose: a result sorted by name would give a, b,
    // c and be told apart from the drag's b, a, c.
    for (const char* name : {"b.mov", "a.mov", "c.mp4"}) {
        // The count is taken before the path is added, so it runs 0, 1, 2: 50,000 bytes of 'a',
        // 51,000 of 'b' and 52,000 of 'c'. No two files share a size or content.
        const std::string bytes(50'000 + 1000 * paths.size(),
                                static_cast<char>('a' + paths.size()));
        testkit::write_file(drop / name, bytes);
        paths.push_back(drop / name);
        // Inserting at the front reverses the page's list to c.mp4, a.mov, b.mov, while `paths`
        // keeps b.mov, a.mov, c.mp4.
        items.insert(items.begin(),
                     nlohmann::json{{"name", name}, {"size", bytes.size()}, {"dir", false}});
    }

    std::string answer, heard;
    std::optional<ojson> done;
    gui::run_app(app::wire(at_origin(origin, page.cert()), overrides), [&](App& app) {
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(wired::view_when(app, [](const ojson& v) {
            return v["account"].is_object() && v["projects"].is_array() && !v["projects"].empty();
        }));
        ASSERT_TRUE(app.open_assets("/projects/" + std::string(wired::kProject) + "/assets"));
        ASSERT_TRUE(assets_at(app, origin + "/projects/" + wired::kProject + "/assets"));
        // The page knows names and sizes only; the full paths come from here, so they must be set
        // before the script invokes tundro_drop.
        app.set_drag_paths(paths);
        // The two commands depend on each other: tundro_drop answers with a drop_id and indexed
        // files, and tundro_upload refers to the files by those alone. Both answers are returned
        // so that the order can be checked later.
        const auto r = gui::eval(
            app, "assets",
            "const drop = await window.__TUNDRO__.invoke('tundro_drop', {items: " + items.dump() +
                "});"
                "const ids = await window.__TUNDRO__.invoke('tundro_upload', {drop_id: "
                "drop.drop_id,"
                "  project_id: '" +
                wired::kProject + "', organization_id: '" + wired::kWorkspace +
                "', project_name: 'Harbour Lights', folder_name: null,"
                "  files: drop.files.map((f) => ({index: f.index}))});"
                "return {drop, ids};");
        answer = r ? *r : r.error();
        const auto a = nlohmann::json::parse(answer, nullptr, false);
        // One id for three files is what shows that they went up as a single transfer.
        ASSERT_TRUE(a.is_object() && a["ids"].is_array() && a["ids"].size() == 1) << answer;
        const auto id = a["ids"][0];
        done = wired::view_when(app, [&](const ojson& v) {
            for (const auto& t : v["transfers"]) {
                if (t["id"] == id && (t["state"] == "done" || t["state"] == "failed")) return true;
            }
            return false;
        });
        // The core tells the page once the upload has ended.
        gui::wait_for([&] {
            // The length arrives as text, hence the comparison with "0". The wait's own result is
            // not checked: if nothing comes, `heard` is an empty list and the last expectation
            // fails.
            const auto n = gui::eval(app, "assets", "return window.uploaded.length;");
            return n && *n != "0";
        });
        const auto u = gui::eval(app, "assets", "return window.uploaded;");
        heard = u ? *u : u.error();
    });
    const auto a = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_TRUE(a.is_object()) << answer;
    // The drag's order, each with its size.
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (const auto& f : a["drop"]["files"])
        files.emplace_back(f["name"], f["size"]);
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::uint64_t>>{
                         {"b.mov", 50'000}, {"a.mov", 51'000}, {"c.mp4", 52'000}}));
    ASSERT_TRUE(done);
    // Stays null if no transfer carries the id. Reading "state" from it then gives null, which
    // fails the comparison instead of throwing.
    ojson upload;
    for (const auto& t : (*done)["transfers"]) {
        if (t["id"] == a["ids"][0]) upload = t;
    }
    EXPECT_EQ(upload["state"], "done") << upload.dump();
    EXPECT_EQ(upload["files_total"], 3);
    // The whole list is compared, so a second notice, or one for another transfer, fails as well
    // as none.
    EXPECT_EQ(nlohmann::json::parse(heard, nullptr, false),
              nlohmann::json::array({{{"transfer_id", a["ids"][0]}}}))
        << heard;
}

}  // namespace
}  // namespace tundro::shell
