// The app's drive against the real tundro-drive, its tundro-mount FUSE mounts and the
// stand-in: Live on mounts a project at its folder, Live off takes it down, a killed helper is
// started again and mounts the project again, and one that keeps dying is left down.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/live/tests/real_drive.h"
#include "engine/drive/process.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::live::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProject = "5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0d";

class EndToEnd : public RealDrive {
  protected:
    void SetUp() override {
        make_home("e2e");
        if (IsSkipped()) return;
        standin_ = testkit::start_standin(testkit::seed_with());
        ASSERT_NE(standin_, nullptr);
        standin_->state().insert(
            "projects",
            {{"id", kProject}, {"organization_id", testkit::kOrg}, {"title", "Dailies"}});
        for (int i = 0; i < 3; ++i) {
            standin_->state().insert("live_drive_entries",
                                     {{"project_id", kProject},
                                      {"id", fmt::format("f{}", i)},
                                      {"name", fmt::format("take {}.mov", i)},
                                      {"kind", "file"},
                                      {"path", fmt::format("m/{}/f{}", kProject, i)},
                                      {"size_bytes", 1000 + i},
                                      {"sha256", fmt::format("v{}", i)}});
        }
        main.lock()->workspace = testkit::kOrg;
        main.lock()->projects = std::vector<library::ProjectRow>{{kProject, "Dailies", 0}};
        live({{kProject, "Dailies"}});
        start_helper("Dailies");
    }
    void TearDown() override {
        if (root_.empty()) return;
        stop_drive();
        standin_.reset();
        remove_home();
    }
    std::expected<SendApi, std::string> api() override { return testkit::api_of(*standin_); }

    // Waits until the condition on the main state holds.
    template <class F>
    bool until(F&& holds, std::chrono::seconds limit = 90s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (holds(*main.lock())) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool mounted() {
        return until(
            [](const projects::MainState& m) { return m.drive.mounts.contains(kProject); });
    }
    bool kill_helper() {
        const auto pid = process_->pid();
        if (!pid) return false;
        return ::kill(*pid, SIGKILL) == 0;
    }

    std::unique_ptr<testkit::Standin> standin_;
};

TEST_F(EndToEnd, LiveOnMountsLiveOffUnmountsAndACrashedHelperComesBackUntilItKeepsDying) {
    // Live on: the service is asked, then the project is mounted at its folder.
    ASSERT_TRUE(drive().set_live(kProject, true));
    ASSERT_TRUE(mounted());
    EXPECT_EQ(main.lock()->drive.mounts.at(kProject), folder_.string());
    EXPECT_TRUE(is_mounted(folder_));
    EXPECT_EQ(standin_->state().row("projects", "id", kProject)->value("live_storage", false),
              true);
    const auto listing = root_ / "listing.txt";
    ASSERT_EQ(run(fmt::format("timeout 60 ls '{}' > '{}'", folder_.string(), listing.string())), 0);
    std::ifstream names(listing);
    const std::string shown{std::istreambuf_iterator<char>(names), {}};
    EXPECT_NE(shown.find("take 0.mov"), std::string::npos) << shown;
    EXPECT_NE(shown.find("take 2.mov"), std::string::npos) << shown;

    // Live off: unmounted, and no longer wanted after a restart.
    ASSERT_TRUE(drive().set_live(kProject, false));
    ASSERT_TRUE(until([](const projects::MainState& m) { return m.drive.mounts.empty(); }));
    for (int i = 0; i < 500 && is_mounted(folder_); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(is_mounted(folder_));

    // Mounted again, then the helper is killed: a reader gets an answer, never a hang, and the
    // project comes back at the same folder.
    ASSERT_TRUE(drive().mount_drive(kProject));
    ASSERT_TRUE(mounted());
    const auto first = process_->pid();
    ASSERT_TRUE(kill_helper());
    EXPECT_NE(run(fmt::format("timeout 60 stat '{}/take 0.mov' >/dev/null 2>&1", folder_.string())),
              124);
    ASSERT_TRUE(until([&](const projects::MainState& m) {
        return m.drive.mounts.contains(kProject) && process_->pid() != first;
    }));
    EXPECT_EQ(main.lock()->drive.mounts.at(kProject), folder_.string());
    EXPECT_TRUE(is_mounted(folder_));
    ASSERT_EQ(run(fmt::format("timeout 60 ls '{}' >/dev/null", folder_.string())), 0);

    // Four more exits are restarted (five within a minute on this test's clock)...
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto before = process_->pid();
        ASSERT_TRUE(kill_helper());
        ASSERT_TRUE(until([&](const projects::MainState& m) {
            return m.drive.mounts.contains(kProject) && process_->pid() != before;
        }));
    }
    // ...and the sixth leaves the drive down.
    ASSERT_TRUE(kill_helper());
    ASSERT_TRUE(until([&](const projects::MainState& m) { return m.drive.down; }));
    for (int i = 0; i < 3000 && state->logged("drive: the helper keeps exiting; left down") == 0;
         ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(state->logged("drive: the helper keeps exiting; left down"), 1u);
    EXPECT_FALSE(main.lock()->drive.started);
    EXPECT_TRUE(main.lock()->drive.mounts.empty());
}

}  // namespace
}  // namespace tundro::live::testing
