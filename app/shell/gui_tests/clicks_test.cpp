// The click the other tests make for a user goes only where a user could click: a button
// covered by the application's notice, greyed out, transparent or under another window is
// refused, saying what stops it, and the page does nothing; in the clear, the pointer's click
// reaches it and the page acts.
#include <gtest/gtest.h>

#include "app/shell/gui_tests/wired.h"
#include "testkit/scratch.h"
#include "testkit/support.h"

namespace tundro::shell {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A window of this process over the whole screen, as another program's window may lie over
// the application's.
class CoveringWindow {
  public:
    CoveringWindow() : window_(gtk_window_new(GTK_WINDOW_POPUP)) {
        // Larger than the test's screen.
        gtk_window_move(GTK_WINDOW(window_), 0, 0);
        gtk_window_set_default_size(GTK_WINDOW(window_), 4000, 4000);
        gtk_widget_show_all(window_);
    }
    ~CoveringWindow() { gtk_widget_destroy(window_); }
    CoveringWindow(const CoveringWindow&) = delete;
    CoveringWindow& operator=(const CoveringWindow&) = delete;
    bool shows() const { return gtk_widget_get_mapped(window_); }

  private:
    GtkWidget* window_;
};

bool asked_for_a_code(App& app) {
    const auto v = wired::call(app, "main", "state");
    return v.contains("ok") && v["ok"]["signing_in"].is_object() &&
           v["ok"]["signing_in"]["flow"] == "device";
}

TEST(Clicks, OnlyWhereAUserCouldClick) {
    testkit::TempDir dir;
    const auto standin = testkit::start_standin(wired::demo_seed());
    ASSERT_NE(standin, nullptr);
    auto overrides = wired::overrides_for(*standin, std::make_shared<MemoryKeychain>());
    overrides.executable = dir / "no-helper-here";
    const std::string button = "Use a code instead";
    const std::string find =
        "const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() "
        "=== " +
        nlohmann::json(button).dump() + ");";

    gui::run_app(app::wire({}, overrides), [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(gui::drawn(app, "main", ".first-run"));
        const struct {
            const char* name;  // also the screenshot's
            const char* put;   // on the page, with `b` the button
            const char* undo;
            bool window;  // another window over the application's
            const char* said;
        } cases[] = {
            {"under-the-notice",
             "const r = b.getBoundingClientRect();"
             "const n = document.createElement('div');"
             "n.id = 'cover'; n.className = 'notice'; n.setAttribute('role', 'status');"
             "n.innerHTML = '<span class=\"notice-text\">Open ORVEL Tundro at login?</span>';"
             "Object.assign(n.style, {position: 'fixed', margin: '0', background: "
             "'var(--sidebar-background)',"
             "  zIndex: '1000', left: (r.left - 40) + 'px', top: (r.top - 6) + 'px',"
             "  width: (r.width + 80) + 'px', height: (r.height + 12) + 'px'});"
             "document.body.append(n);",
             "document.getElementById('cover').remove();", false,
             "is covered at its centre by div#cover.notice \"Open ORVEL Tundro at login?\""},
            {"greyed-out", "b.disabled = true;", "b.disabled = false;", false, "is disabled"},
            {"transparent", "b.style.opacity = '0';", "b.style.opacity = '';", false,
             "does not show"},
            {"under-another-window", "", "", true, "the pointer is over GtkWindow"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(gui::eval(app, "main", find + c.put + "return true;").value_or(""), "true");
            std::optional<CoveringWindow> other;
            if (c.window) {
                other.emplace();
                ASSERT_TRUE(gui::wait_for([&] { return other->shows(); }, 30s));
            }
            gui::drawn(app, "main", ".first-run");
            gui::save_snapshot(app, "main", std::string("clicks-refused-") + c.name);
            const auto clicked = wired::user_click(app, "button", button, false, "click", 2s);
            ASSERT_FALSE(clicked) << "clicked through";
            EXPECT_NE(clicked.error().find(c.said), std::string::npos) << clicked.error();
            EXPECT_NE(clicked.error().find("button"), std::string::npos) << clicked.error();
            other.reset();
            ASSERT_EQ(gui::eval(app, "main", find + c.undo + "return true;").value_or(""), "true");
            // Whatever reached the page, it did not start the code flow.
            EXPECT_FALSE(gui::wait_for([&] { return asked_for_a_code(app); }, 1s));
        }
        // In the clear the pointer's click reaches the button, and the page acts on it.
        const auto clicked = wired::user_click(app, "button", button);
        EXPECT_TRUE(clicked) << clicked.error();
        EXPECT_TRUE(gui::wait_for([&] { return asked_for_a_code(app); }));
    });
}

}  // namespace
}  // namespace tundro::shell
