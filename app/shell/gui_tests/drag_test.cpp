// Files dragged onto the main window for real: a source window of this process offers them
// and the X server's test extension moves and presses the pointer, so the drop comes through
// the drag protocol as a file manager's would.
#include <gtest/gtest.h>

#include "app/shell/gui_tests/gui.h"
#include "app/shell/gui_tests/wired.h"
#include "testkit/scratch.h"
#include "testkit/support.h"

namespace tundro::shell {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Records the shell's drag events and "dropped" as the page hears them.
constexpr const char* kListen = R"js(
window.heard = [];
for (const name of ['drag-enter', 'drag-over', 'drag-leave', 'drag-drop', 'dropped'])
  await window.__TUNDRO__.listen(name, (e) => window.heard.push({name, payload: e.payload}));
return true;)js";

json heard(App& app) {
    const auto r = gui::eval(app, "main", "return JSON.stringify(window.heard);");
    return r ? json::parse(json::parse(*r).get<std::string>()) : json::array();
}

bool heard_any(App& app, const std::string& name) {
    for (const auto& e : heard(app)) {
        if (e["name"] == name) return true;
    }
    return false;
}

TEST(Drag, FilesDroppedOnTheMainWindowReachItsPageInTheDragsOrder) {
    testkit::TempDir dir;
    // A space, letters beyond ASCII, a folder, and a name that is not UTF-8.
    const std::vector<std::filesystem::path> files{dir / "clip one.mov", dir / "Ünïcode.mp4",
                                                   dir / "reels", dir / "bad\xff.mov"};
    for (const auto& f : files) {
        if (f.filename() == "reels")
            std::filesystem::create_directories(f);
        else
            testkit::write_file(f, "x");
    }
    json events;
    bool dropped = false;
    gui::run_app({}, [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_EQ(gui::eval(app, "main", kListen).value_or(""), "true");
        gui::DragSource source(files);
        GtkWidget* target = GTK_WIDGET(app.window_handle("main"));
        ASSERT_TRUE(source.drop_on(target, [&] { return heard_any(app, "drag-over"); }));
        dropped = gui::wait_for([&] { return heard_any(app, "dropped"); });
        events = heard(app);
    });
    ASSERT_TRUE(dropped) << events.dump();
    json paths = json::array();
    for (const auto& f : files)
        paths.push_back(f.string());
    paths.back() = (dir / "bad\uFFFD.mov").string();
    std::vector<std::string> names;
    json payload;
    for (const auto& e : events) {
        // GTK tells a target the drag left it just before the drop; the page takes either.
        if (e["name"] == "drag-leave") continue;
        if (names.empty() || names.back() != e["name"]) names.push_back(e["name"]);
        if (e["name"] == "dropped") payload = e["payload"];
    }
    EXPECT_EQ(payload, (json{{"paths", paths}}));
    // Entered, moved over, dropped, then the paths.
    EXPECT_EQ(names, (std::vector<std::string>{"drag-enter", "drag-over", "drag-drop", "dropped"}))
        << events.dump();
}

// Files dragged onto the demo project's page in the assembled app: a folder of videos goes up
// with its folders; a drop the app refuses shows its sentence on that page and makes nothing.
TEST(Drag, DropsOnAProjectAreRefusedWholeOrUploadedWithTheirFolders) {
    testkit::TempDir dir;
    testkit::write_file(dir / "notes.txt", "n");
    std::filesystem::create_directories(dir / "mixed");
    testkit::write_file(dir / "mixed" / "a.mov", "a");
    testkit::write_file(dir / "mixed" / "readme.txt", "r");
    std::filesystem::create_directories(dir / "Shoot" / "Day 2");
    testkit::write_file(dir / "Shoot" / "b.mov", "bb");
    testkit::write_file(dir / "Shoot" / "Day 2" / "c.mp4", "ccc");

    const auto standin = testkit::start_standin(wired::demo_seed());
    ASSERT_NE(standin, nullptr);
    auto overrides = wired::overrides_for(*standin, std::make_shared<MemoryKeychain>());
    // No drive helper: the drops need none.
    overrides.executable = dir / "no-helper-here";
    wired::save_session(*standin, overrides);
    const auto folders_before = standin->state().rows("project_folders").size();

    gui::run_app(app::wire({}, overrides), [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_EQ(gui::eval(app, "main", kListen).value_or(""), "true");
        ASSERT_TRUE(wired::click_when_shown(app, ".tile[title=\"Harbour Lights\"]"));
        ASSERT_TRUE(gui::drawn(app, "main", ".crumb-current"));
        GtkWidget* target = GTK_WIDGET(app.window_handle("main"));
        const auto drop = [&](std::vector<std::filesystem::path> files) {
            gui::eval(app, "main", "window.heard = []; return true;");
            gui::DragSource source(std::move(files));
            return source.drop_on(target, [&] { return heard_any(app, "drag-over"); }) &&
                   gui::wait_for([&] { return heard_any(app, "dropped"); });
        };

        // A folder of videos: the folder, its folder, and one upload of both files.
        ASSERT_TRUE(drop({dir / "Shoot"}));
        const auto up = wired::view_when(app, [](const ojson& v) {
            for (const auto& t : v["transfers"]) {
                if (t["kind"] == "upload" && t["state"] == "done") return true;
            }
            return false;
        });
        ASSERT_TRUE(up);
        std::map<std::string, std::string> made;  // name -> parent name ("" at the top)
        std::map<std::string, std::string> names;
        for (const auto& f : standin->state().rows("project_folders"))
            names[f.value("id", "")] = f.value("name", "");
        for (const auto& f : standin->state().rows("project_folders")) {
            const auto parent = f.contains("parent_folder_id") && f["parent_folder_id"].is_string()
                                    ? names[f["parent_folder_id"].get<std::string>()]
                                    : std::string();
            made[f.value("name", "")] = parent;
        }
        EXPECT_EQ(made["Shoot"], "");
        EXPECT_EQ(made["Day 2"], "Shoot");
        EXPECT_EQ(standin->state().rows("project_folders").size(), folders_before + 2);
        const auto folders_after = standin->state().rows("project_folders").size();
        gui::save_snapshot(app, "main", "drop_folder_uploaded");
        // The first transfer brings the app's question about opening at login into the notice
        // row; a refusal must still show where the files were dropped.
        ASSERT_TRUE(gui::wait_for(
            [&] { return wired::shows(app, ".notice-text", "Open ORVEL Tundro at login?"); }));
        const struct {
            const char* name;
            std::vector<std::filesystem::path> files;
            const char* sentence;
        } refused[] = {
            {"a text file",
             {dir / "notes.txt"},
             "ORVEL Tundro uploads videos. Add notes.txt from ORVEL in the browser."},
            {"a folder holding a text file",
             {dir / "mixed"},
             "ORVEL Tundro uploads videos. Add readme.txt from ORVEL in the browser."},
        };
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(drop(c.files));
            EXPECT_TRUE(gui::wait_for([&] {
                return wired::shows(app, ".content .drop-refused", c.sentence);
            })) << heard(app).dump();
        }
        gui::save_snapshot(app, "main", "drop_refused");
        EXPECT_EQ(standin->state().rows("project_folders").size(), folders_after);
    });
}

}  // namespace
}  // namespace tundro::shell
