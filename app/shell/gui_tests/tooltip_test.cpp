// Tooltips under a pointer that does not move: the web view shows the tooltip of what the
// pointer last moved over, so a page that replaces that element must not leave its tooltip
// standing over whatever took its place. The pointer is the X server's, warped through GDK; the
// tooltip is the one GTK shows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/main/wire.h"
#include "app/shell/gui_tests/gui.h"
#include "app/shell/gui_tests/wired.h"
#include "testkit/support.h"

namespace tundro::shell {
namespace {

using ojson = nlohmann::ordered_json;

GtkWidget* find_web_view(GtkWidget* widget) {
    if (std::strcmp(G_OBJECT_TYPE_NAME(widget), "WebKitWebView") == 0) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* k = kids; k && !found; k = k->next)
        found = find_web_view(GTK_WIDGET(k->data));
    g_list_free(kids);
    return found;
}

std::optional<std::string> label_in(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget)) return std::string(gtk_label_get_text(GTK_LABEL(widget)));
    if (!GTK_IS_CONTAINER(widget)) return std::nullopt;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(widget));
    std::optional<std::string> found;
    for (GList* k = kids; k && !found; k = k->next)
        found = label_in(GTK_WIDGET(k->data));
    g_list_free(kids);
    return found;
}

// The text of the tooltip GTK shows now; empty when none shows.
std::string shown_tooltip() {
    GList* tops = gtk_window_list_toplevels();
    std::string text;
    for (GList* t = tops; t; t = t->next) {
        auto* w = GTK_WIDGET(t->data);
        if (std::strcmp(G_OBJECT_TYPE_NAME(w), "GtkTooltipWindow") != 0) continue;
        if (!gtk_widget_get_mapped(w)) continue;
        text = label_in(w).value_or("");
    }
    g_list_free(tops);
    return text;
}

// Moves the pointer, in a few steps as a hand does, to the page point (x, y) of the main
// window's web view.
bool point_at(App& app, double x, double y) {
    auto* window = GTK_WIDGET(app.window_handle("main"));
    GtkWidget* view = find_web_view(window);
    if (!view || !gtk_widget_get_window(window)) return false;
    int wx = 0, wy = 0;
    if (!gtk_widget_translate_coordinates(view, window, 0, 0, &wx, &wy)) return false;
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkScreen* screen = gtk_widget_get_screen(window);
    const int px = ox + wx + static_cast<int>(x);
    const int py = oy + wy + static_cast<int>(y);
    for (int step = 3; step >= 0; --step) {
        gdk_device_warp(pointer, screen, px - 6 * step, py - 3 * step);
        gdk_display_flush(display);
        gui::wait_for([] { return false; }, std::chrono::milliseconds(40));
    }
    return true;
}

// The centre of the first element matching `selector`, in page coordinates.
std::optional<std::pair<double, double>> centre(App& app, const std::string& selector) {
    const auto r = gui::eval(app, "main",
                             "const el = document.querySelector(" + ojson(selector).dump() +
                                 ");"
                                 "if (!el) return null;"
                                 "const r = el.getBoundingClientRect();"
                                 "return [r.left + r.width / 2, r.top + r.height / 2];");
    if (!r) return std::nullopt;
    const auto at = ojson::parse(*r, nullptr, false);
    if (!at.is_array() || at.size() != 2) return std::nullopt;
    return std::pair{at[0].get<double>(), at[1].get<double>()};
}

// The tooltip the page means at (x, y): the title of the innermost element there that has one.
std::string title_at(App& app, double x, double y) {
    const auto r = gui::eval(app, "main",
                             "const el = document.elementFromPoint(" + std::to_string(x) + ", " +
                                 std::to_string(y) +
                                 ");"
                                 "const t = el && el.closest('[title]');"
                                 "return t ? t.title : '';");
    const auto text = ojson::parse(r.value_or("null"), nullptr, false);
    return text.is_string() ? text.get<std::string>() : std::string();
}

TEST(Tooltips, APageThatChangesUnderAStillPointerTakesItsTooltipAlong) {
    const auto standin = testkit::start_standin(wired::demo_seed());
    ASSERT_NE(standin, nullptr);
    auto overrides = wired::overrides_for(*standin, std::make_shared<MemoryKeychain>());
    overrides.executable = std::filesystem::path("/nonexistent/orvel-transfer");
    wired::save_session(*standin, overrides);

    gui::run_app(app::wire({}, overrides), [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(gui::drawn(app, "main", ".tile[title=\"Harbour Lights\"]"));

        struct Step {
            const char* name;
            const char* hover;   // what the pointer rests on
            const char* before;  // its tooltip
            std::function<bool()> press;
            std::function<bool()> after;  // the page has changed under the pointer
        };
        const Step steps[] = {
            {"a project opened from its tile", ".tile[title=\"Harbour Lights\"]", "Harbour Lights",
             [&] { return wired::click(app, ".tile[title=\"Harbour Lights\"]"); },
             [&] { return wired::shows(app, ".crumb-current", "Harbour Lights"); }},
            {"the panel closed from its head", ".panel-head button[title=\"Hide Activity\"]",
             "Hide Activity",
             [&] { return wired::click(app, ".panel-head button[title=\"Hide Activity\"]"); },
             [&] {
                 const auto r = gui::eval(app, "main", "return !document.querySelector('.panel');");
                 return r && *r == "true";
             }},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(s.name);
            if (std::string(s.name).starts_with("the panel")) {
                ASSERT_TRUE(wired::click_when_shown(app, "button.panel-toggle"));
                ASSERT_TRUE(gui::drawn(app, "main", s.hover));
            }
            const auto at = centre(app, s.hover);
            ASSERT_TRUE(at);
            ASSERT_TRUE(point_at(app, at->first, at->second));
            ASSERT_TRUE(gui::wait_for([&] { return shown_tooltip() == s.before; }))
                << "shown: " << shown_tooltip();
            // The page's own click: the pointer stays where it is.
            ASSERT_TRUE(s.press());
            ASSERT_TRUE(gui::wait_for(s.after));
            const bool follows = gui::wait_for(
                [&] { return shown_tooltip() == title_at(app, at->first, at->second); },
                std::chrono::seconds(5));
            EXPECT_TRUE(follows) << "shown: \"" << shown_tooltip() << "\", under the pointer: \""
                                 << title_at(app, at->first, at->second) << "\"";
        }
    });
}

}  // namespace
}  // namespace tundro::shell
