// The Assets window of the assembled application: opened for the demo project from the main
// window through the real core, its page lists the project's files from the stand-in and
// hands a download to the core, which fetches the seeded bytes into the default folder.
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
        nlohmann::json items = nlohmann::json::array();
        for (const auto& a : standin->state().rows("assets")) {
            if (a.value("project_id", "") != project) continue;
            items.push_back(nlohmann::json{
                {"kind", "media"}, {"media_asset_id", a["id"]}, {"name", a["name"]}});
        }
        return items.dump();
    });

    RunOptions o;
    o.build_context = [origin] {
        auto c = build_context();
        c.web_app_origin = origin;
        c.commands = command_table(origin);
        return std::expected<Context, std::string>(std::move(c));
    };
    o.trusted_certificates = {{page.cert(), "localhost"}};
    auto overrides = wired::overrides_for(*standin, std::make_shared<MemoryKeychain>());
    wired::save_session(*standin, overrides);

    std::string started, url;
    std::optional<ojson> done;
    gui::run_app(app::wire(std::move(o), overrides), [&](App& app) {
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(wired::view_when(app, [](const ojson& v) {
            return v["account"].is_object() && v["projects"].is_array() && !v["projects"].empty();
        }));
        ASSERT_TRUE(wired::call(app, "main", "set_default_folder", {{"path", downloads.string()}})
                        .contains("ok"));
        // Opened from the project browser for one of the project's assets.
        const auto opened =
            wired::call(app, "main", "open_in_orvel",
                        {{"project_id", wired::kProject}, {"asset_id", wired::kClip.review_id}});
        ASSERT_TRUE(opened.contains("ok")) << opened.dump();
        const std::string at =
            origin + "/projects/" + wired::kProject + "/assets/" + wired::kClip.review_id;
        ASSERT_TRUE(gui::wait_for(
            [&] {
                const auto r = gui::eval(app, "assets",
                                         "return location.href === " + nlohmann::json(at).dump() +
                                             " && document.readyState === 'complete' &&"
                                             " !!window.__TUNDRO__;",
                                         std::chrono::seconds(5));
                return r && *r == "true";
            },
            std::chrono::seconds(120)));
        url = app.page_url("assets");
        const auto r = gui::eval(
            app, "assets",
            "const listed = await fetch('/webapp/projects/" + std::string(wired::kProject) +
                "/listing');"
                "const items = await listed.json();"
                "return await window.__TUNDRO__.invoke('tundro_download', {items});");
        started = r ? *r : r.error();
        gui::save_snapshot(app, "assets", "assets-wired");
        const auto id = nlohmann::json::parse(started, nullptr, false);
        ASSERT_TRUE(id.is_string()) << started;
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
    for (const auto& a : {wired::kClip, wired::kNotes}) {
        SCOPED_TRACE(a.name);
        const auto found = wired::files_named(downloads, a.name);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(testkit::md5_hex(wired::file_bytes(found[0])), standin->store().md5(a.object));
    }
}

}  // namespace
}  // namespace tundro::shell
