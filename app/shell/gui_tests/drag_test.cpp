// Files dragged onto the main window for real: a source window of this process offers them
// and the X server's test extension moves and presses the pointer, so the drop comes through
// the drag protocol as a file manager's would.
#include <gtest/gtest.h>

#include "app/shell/gui_tests/gui.h"
#include "testkit/scratch.h"

namespace tundro::shell {
namespace {

using json = nlohmann::json;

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

}  // namespace
}  // namespace tundro::shell
