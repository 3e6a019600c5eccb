// The application as orvel-transfer assembles it: the page's commands reach the real
// dispatcher over the core, and the page shows the View it answers.
#include "app/shell/gui_tests/wired.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/main/wire.h"
#include "app/shell/gui_tests/gui.h"
#include "app/view/commands.h"
#include "engine/service/session.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::shell {
namespace {

using ojson = nlohmann::ordered_json;  // the View keeps its key order

using wired::call;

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

// The demo workspace's user, whose session the keychain holds from an earlier run.
constexpr const char* kDemoUser = "0b5e1f0c-6c1a-4a8e-9a57-2f1d3c4b5a01";

TEST(Wired, ASavedSessionComesBackSignedInWithTheWorkspaceProjects) {
    std::ifstream seed_file(TUNDRO_STANDIN_DEFAULT_SEED);
    auto seed = nlohmann::json::parse(seed_file);
    const nlohmann::json user{{"id", kDemoUser},
                              {"email", "ada@example.com"},
                              {"first_name", "Ada"},
                              {"last_name", "Lovelace"}};
    seed["free"]["workos"] = {{"user", user},
                              {"refresh_tokens", {{{"token", "rt_saved"}, {"user", user}}}}};
    const auto standin = testkit::start_standin(std::move(seed));
    ASSERT_NE(standin, nullptr);

    app::Overrides overrides;
    overrides.endpoints = testkit::endpoints_of(*standin);
    overrides.workos =
        auth::WorkOs{standin->base_url(), "client_standin", "io.orvel.tundro://auth/callback"};
    auto keychain = std::make_shared<MemoryKeychain>();
    overrides.keychain = keychain;
    // No helper beside this program: the drive stays off and the rest runs.
    overrides.executable = std::filesystem::path(::testing::TempDir()) / "no-helper-here";
    ASSERT_TRUE(
        session::save(
            {*overrides.workos, keychain, {}},
            Stored{
                "rt_saved", {kDemoUser, "ada@example.com", "Ada", "Lovelace"}, Flow::Browser, 1, 0})
            .has_value());

    gui::run_app(app::wire({}, overrides), [&](App& app) {
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ojson last;
        const bool loaded = gui::wait_for(
            [&] {
                last = call(app, "main", "state", ojson::object());
                const auto& v = last["ok"];
                return v.is_object() && v["account"].is_object() && v["projects"].is_array() &&
                       !v["projects"].empty();
            },
            std::chrono::seconds(90));
        ASSERT_TRUE(loaded) << last.dump();
        const auto& view = last["ok"];
        EXPECT_EQ(view["account"]["email"], "ada@example.com");
        EXPECT_EQ(view["workspace_id"], "1c6f2a1d-7d2b-4b9f-8b68-3a2e4d5c6b02");
        ASSERT_EQ(view["projects"].size(), 1u);
        EXPECT_EQ(view["projects"][0]["name"], "Harbour Lights");
        // The rotated refresh token went back to the keychain.
        EXPECT_GE(keychain->writes(), 1u);
        app.show_window(std::nullopt);
        // A window just shown has not drawn yet: the capture waits for the signed-in frame.
        ASSERT_TRUE(gui::drawn(app, "main", "nav.side-nav"));
        gui::save_snapshot(app, "main", "wired_signed_in");
    });
}

}  // namespace
}  // namespace tundro::shell
