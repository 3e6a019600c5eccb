// The start-up log names the Live drive helper the drive will use: the one beside the program
// the app was assembled for, not beside the process that runs it (the tour and the tests run
// the app inside their own binary).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/main/wire.h"
#include "app/shell/gui_tests/gui.h"

namespace tundro::shell {
namespace {

namespace fs = std::filesystem;

TEST(StartUp, TheLogNamesTheHelperTheDriveWillUse) {
    struct Case {
        const char* name;
        fs::path executable;
        bool helper;
    };
    const fs::path built(ORVEL_TRANSFER);
    ASSERT_TRUE(fs::is_regular_file(built.parent_path() / "tundro-drive"))
        << "the helper is built beside orvel-transfer";
    const Case cases[] = {
        {"the helper beside the program", built, true},
        {"no helper beside the program", fs::path("/nonexistent/orvel-transfer"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app::Overrides overrides;
        overrides.executable = c.executable;
        gui::StderrCapture err;
        gui::run_app(app::wire({}, overrides), [](App&) {});
        const std::string log = err.text();
        const bool here =
            log.find("[orvel-tundro] the Live drive helper is here\n") != std::string::npos;
        const bool none =
            log.find("[orvel-tundro] this build has no Live drive helper\n") != std::string::npos;
        EXPECT_EQ(here, c.helper) << log;
        EXPECT_EQ(none, !c.helper) << log;
    }
}

}  // namespace
}  // namespace tundro::shell
