// The application as orvel-transfer assembles it: the page's commands reach the real
// dispatcher over the core, and the page shows the View it answers.
#include <gtest/gtest.h>

#include <fstream>

#include "app/main/wire.h"
#include "app/shell/gui_tests/gui.h"
#include "app/view/commands.h"

namespace tundro::shell {
namespace {

using ojson = nlohmann::ordered_json;  // the View keeps its key order

// The answer crosses to this process as JSON text: an object handed back by WebKit does not
// keep its key order.
ojson call(App& app, const std::string& label, const std::string& cmd, const ojson& args) {
    const auto r = gui::eval(app, label,
                             "return await window.__TUNDRO__.invoke(" + ojson(cmd).dump() + ", " +
                                 args.dump() +
                                 ").then(v => JSON.stringify({ok: v}), "
                                 "e => JSON.stringify({err: e}));");
    if (!r) return ojson{{"eval", r.error()}};
    return ojson::parse(ojson::parse(*r).get<std::string>());
}

std::string binding_error(std::string_view name, const ojson& args) {
    for (const auto& c : view::command_table()) {
        if (c.name != name) continue;
        const auto bound = view::bind(c, args);
        return bound ? "" : bound.error();
    }
    return "";
}

TEST(Wired, PageCommandsReachTheRealDispatcher) {
    std::ifstream in(TUNDRO_VIEW_SCHEMA);
    const auto schema = ojson::parse(in);
    gui::run_app(app::wire(), [&](App& app) {
        for (const std::string label : {"main", "popover"}) {
            SCOPED_TRACE(label);
            ASSERT_TRUE(gui::page_ready(app, label));
            const auto state = call(app, label, "state", ojson::object());
            ASSERT_TRUE(state.contains("ok")) << state.dump();
            // Every key of the View, in the declared order; nobody is signed in.
            std::vector<std::string> keys;
            for (const auto& [k, v] : state["ok"].items())
                keys.push_back(k);
            std::vector<std::string> want;
            for (const auto& k : schema["required"])
                want.push_back(k.get<std::string>());
            EXPECT_EQ(keys, want);
            EXPECT_TRUE(state["ok"]["account"].is_null());
            EXPECT_EQ(state["ok"]["transfers"], ojson::array());

            // A binding failure and a core failure answer the dispatcher's own texts.
            EXPECT_EQ(call(app, label, "pause", ojson::object()),
                      (ojson{{"err", binding_error("pause", ojson::object())}}));
            const auto missing = call(app, label, "pause", {{"transfer_id", "no-such-job"}});
            EXPECT_TRUE(missing.contains("err")) << missing.dump();
            EXPECT_NE(missing.value("err", ""), "Command pause not found");
        }
        gui::save_snapshot(app, "main", "wired_main");
    });
}

}  // namespace
}  // namespace tundro::shell
