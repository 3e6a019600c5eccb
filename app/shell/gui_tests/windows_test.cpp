// The real application under Xvfb: windows, the bridge and its permissions, the page's policy.
#include <gtest/gtest.h>

#include "app/shell/gui_tests/gui.h"

namespace tundro::shell {
namespace {

using gui::eval;
using gui::run_app;

TEST(Windows, PageLoadsWithBridge) {
    std::string text;
    const int code = run_app({}, [&](App& app) {
        ASSERT_TRUE(gui::page_ready(app, "main"));
        app.show_window(std::nullopt);
        text = eval(app, "main", "return location.href + ' ' + document.documentElement.outerHTML;")
                   .value_or("?");
        gui::save_snapshot(app, "main", "main-window");
    });
    EXPECT_EQ(code, 0);
    EXPECT_NE(text, "?");
    std::cerr << text << "\n";
}

}  // namespace
}  // namespace tundro::shell
