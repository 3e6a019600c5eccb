// The tray menu as another process reads it over D-Bus (dbusmenu), after diffed updates.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app/shell/gui_tests/gui.h"

namespace tundro::shell {
namespace {

// Runs a command to its end while the main loop turns; its standard output.
std::string run_command(std::vector<std::string> args) {
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    // g_subprocess_newv finds the end of the arguments by this null. The other pointers borrow
    // from args, which outlives the call.
    argv.push_back(nullptr);
    GSubprocess* p = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr);
    // A command that can't start reads as empty text, which labels() turns into an empty list.
    if (!p) return {};
    struct Out {
        bool done = false;
        std::string text;
    } out;
    // The result is delivered through the main loop, so it arrives only while wait_for below turns
    // it.
    g_subprocess_communicate_utf8_async(
        p, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<Out*>(data);
            char* text = nullptr;
            // If reading fails, text stays null and the output counts as empty.
            g_subprocess_communicate_utf8_finish(G_SUBPROCESS(src), res, &text, nullptr, nullptr);
            o->text = text ? text : "";
            g_free(text);
            o->done = true;
        },
        &out);
    gui::wait_for([&] { return out.done; });
    g_object_unref(p);
    return out.text;
}

// The labels of the menu's items in order, as the bus gives them ("-" for a separator,
// "(off)" after a disabled item).
std::vector<std::string> labels(const std::string& layout) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // Works on the printed reply: an item's properties open with {' and run to the next closing
    // brace. An empty set, {}, doesn't match and is passed over.
    while ((at = layout.find("{'", at)) != std::string::npos) {
        const auto end = layout.find('}', at);
        const std::string props = layout.substr(at, end - at);
        at = end;
        const bool separator = props.find("<'separator'>") != std::string::npos;
        const auto l = props.find("'label': <'");
        if (separator) {
            out.push_back("-");
            continue;
        }
        // Properties without a label, such as those of a root that only holds the items, add no
        // entry.
        if (l == std::string::npos) continue;
        // 11 is the length of 'label': <' with its quotes. In {'label': <'b.mov'> the match is at
        // 1, the text starts at 12 and the closing '> is at 17, which leaves the 5 characters of
        // b.mov.
        const auto start = l + 11;
        std::string label = props.substr(start, props.find("'>", start) - start);
        // Only an explicit false marks an item: dbusmenu takes a missing 'enabled' as true.
        if (props.find("'enabled': <false>") != std::string::npos) label += "(off)";
        out.push_back(label);
    }
    return out;
}

TEST(Tray, MenuOverTheBusFollowsTheUpdates) {
    using V = std::vector<std::string>;
    // The menu before any tray() call: with no transfers, a disabled line stands in their place.
    const V want_first{"No uploads or downloads(off)",
                       "-",
                       "Open ORVEL Tundro",
                       "Show Transfers",
                       "Open Assets",
                       "Pause all(off)",
                       "-",
                       "Quit ORVEL Tundro"};
    const V want_second{"clip.mov 40%", "b.mov",     "-", "Open ORVEL Tundro", "Show Transfers",
                        "Open Assets",  "Pause all", "-", "Quit ORVEL Tundro"};
    const V want_third{"clip.mov paused", "-", "Open ORVEL Tundro", "Show Transfers", "Open Assets",
                       "Resume all",      "-", "Quit ORVEL Tundro"};
    std::vector<std::string> first, second, third;
    std::optional<std::string> title;
    std::vector<TrayItem> after_title_only;
    gui::run_app({}, [&](App& app) {
        // The exported menu follows a new menu after its next layout update: read until it
        // shows what is expected, or the guard time passed.
        const auto read = [&](const std::vector<std::string>& want) {
            std::vector<std::string> got;
            gui::wait_for(
                [&] {
                    // Asks for the layout from the root (0), to any depth (-1), with all
                    // properties ([]). The "--" keeps gdbus from taking -1 for an option.
                    got = labels(
                        run_command({"gdbus", "call", "--session", "--dest", "io.orvel.tundro",
                                     "--object-path", app.tray_bus_path(), "--method",
                                     "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"}));
                    return got == want;
                },
                std::chrono::seconds(30));
            // After a timeout this is the last reading, so the comparison at the end shows how it
            // differs.
            return got;
        };
        first = read(want_first);
        app.shell().tray({{{"t1", "clip.mov 40%"}, {"t2", "b.mov"}}, 0}, "40%");
        second = read(want_second);
        const auto items = app.tray_items_shown();
        // Same items, new title: once the title reads 41%, the items must equal those taken just
        // before.
        app.shell().tray({{{"t1", "clip.mov 40%"}, {"t2", "b.mov"}}, 0}, "41%");
        gui::wait_for([&] { return app.tray_title_shown() == "41%"; });
        after_title_only = app.tray_items_shown();
        // Read before the next call, which passes no title.
        title = app.tray_title_shown();
        // Going from two transfers to one also checks that a dropped item leaves the exported
        // menu.
        app.shell().tray({{{"t1", "clip.mov paused"}}, 1}, std::nullopt);
        third = read(want_third);
        EXPECT_EQ(items, after_title_only);
    });
    EXPECT_EQ(first, want_first);
    EXPECT_EQ(second, want_second);
    EXPECT_EQ(third, want_third);
    EXPECT_EQ(title, "41%");
}

}  // namespace
}  // namespace tundro::shell
