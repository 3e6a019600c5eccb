// The app's drive against the real tundro-drive, its tundro-mount FUSE mounts and the
// stand-in: Live on mounts a project at its folder, Live off takes it down, a killed helper is
// started again and mounts the project again, and one that keeps dying is left down with its
// dead mount detached.
#include <signal.h>
#include <sys/stat.h>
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
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::create_symlink(TUNDRO_DRIVE_PROGRAM, program());
        start_helper("Dailies", program());
    }
    fs::path program() const { return root_ / "bin" / "tundro-drive"; }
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

    // Live off while a file of the project is open: refused, still mounted and still Live.
    const auto holder = root_ / "holder.pid";
    ASSERT_EQ(run(fmt::format("sh -c 'exec 3< \"{}/take 0.mov\"; exec sleep 120' & echo $! > '{}'",
                              folder_.string(), holder.string())),
              0);
    std::string holder_pid;
    for (int i = 0; i < 500 && holder_pid.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        std::ifstream(holder) >> holder_pid;
    }
    ASSERT_FALSE(holder_pid.empty());
    // The holder has the file open once its descriptor shows.
    for (int i = 0; i < 500 && run(fmt::format("ls -l /proc/{}/fd 2>/dev/null | grep -q 'take 0'",
                                               holder_pid)) != 0;
         ++i) {
        std::this_thread::sleep_for(20ms);
    }
    const auto refused = drive().set_live(kProject, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "The project is in use. Close the files open on it, then eject again.");
    EXPECT_TRUE(is_mounted(folder_));
    EXPECT_TRUE(main.lock()->drive.mounts.contains(kProject));
    EXPECT_EQ(standin_->state().row("projects", "id", kProject)->value("live_storage", false),
              true);
    ::kill(std::stoi(holder_pid), SIGKILL);
    for (int i = 0; i < 500 && run(fmt::format("ls -l /proc/{}/fd 2>/dev/null | grep -q 'take 0'",
                                               holder_pid)) == 0;
         ++i) {
        std::this_thread::sleep_for(20ms);
    }

    // Live off: unmounted, and no longer wanted after a restart.
    ASSERT_TRUE(drive().set_live(kProject, false));
    ASSERT_TRUE(until([](const projects::MainState& m) { return m.drive.mounts.empty(); }));
    for (int i = 0; i < 500 && is_mounted(folder_); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(is_mounted(folder_));

    // Mounted again, then the helper is killed while its program is away, so every start
    // fails and the drive stays down: a reader of the mount gets an I/O error, never a hang and
    // never bytes.
    ASSERT_TRUE(drive().mount_drive(kProject));
    ASSERT_TRUE(mounted());
    const auto first = process_->pid();
    fs::remove(program());
    ASSERT_TRUE(kill_helper());
    ASSERT_TRUE(until([](const projects::MainState& m) {
        return m.drive.down && !m.drive.started && m.drive.mounts.empty();
    }));
    // The restart has given up after its 20 tries (2 s on the test's clock).
    for (int i = 0; i < 3000 && clock->slept_ms() < 2000; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clock->slept_ms(), 2000);
    const auto read = root_ / "read.txt";
    const auto err = root_ / "read-error.txt";
    EXPECT_EQ(run(fmt::format("timeout 60 cat '{}/take 1.mov' > '{}' 2> '{}'", folder_.string(),
                              read.string(), err.string())),
              1);
    EXPECT_EQ(fs::file_size(read), 0u);
    std::ifstream said(err);
    const std::string error{std::istreambuf_iterator<char>(said), {}};
    EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;

    // With the program back, a mount starts the helper, and the project comes back at the
    // same folder.
    fs::create_symlink(TUNDRO_DRIVE_PROGRAM, program());
    ASSERT_TRUE(drive().mount_drive(kProject));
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
    // Its dead mount is detached, and the folder left in its place takes no saves.
    const auto mode = [&] {
        struct stat info {};
        return ::stat(folder_.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? info.st_mode & 07777
                                                                            : 0u;
    };
    for (int i = 0; i < 3000 && (is_mounted(folder_) || mode() != 0555); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(is_mounted(folder_));
    EXPECT_EQ(mode(), 0555u);
}

}  // namespace
}  // namespace tundro::live::testing
