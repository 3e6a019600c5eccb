// The app's drive over the real tundro-drive and tundro-mount, in a home folder of the test's
// own: the helper inherits this process's environment, HOME included.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "app/live/tests/live_fixture.h"
#include "engine/drive/process.h"

namespace tundro::live::testing {

inline bool is_mounted(const std::filesystem::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (point == folder.string()) return true;
    }
    return false;
}

class RealDrive : public DriveTest {
  protected:
    // Skips the test where there is no FUSE.
    void make_home(std::string_view name) {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        DriveTest::SetUp();
        clock->real_sleeps = true;
        root_ =
            std::filesystem::path("/var/tmp") / fmt::format("tundro-live-{}-{}", name, ::getpid());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "home");
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        state->home = (root_ / "home").string();
    }

    // The real helper behind the app's drive; the project mounts at ~/ORVEL/<folder_name>.
    // `program` may be a link to the helper, which a test can take away and put back.
    void start_helper(std::string_view folder_name,
                      const std::filesystem::path& program = TUNDRO_DRIVE_PROGRAM) {
        process_ =
            std::make_shared<drive::ProcessHelper>(program, [s = state](const std::string& line) {
                const std::scoped_lock lock(s->mu);
                s->logs.push_back(line);
            });
        drive_ = Drive::create(main, host());
        drive_->use_drive(process_, nullptr);
        folder_ = root_ / "home" / "ORVEL" / std::string(folder_name);
    }

    // The helper stopped and its mount gone; the log shown when the test failed.
    void stop_drive() {
        if (HasFailure() || std::getenv("E2E_LOG")) {
            for (const auto& line : state->log_lines())
                std::cerr << line << "\n";
        }
        if (process_) process_->shutdown();
        DriveTest::TearDown();
        if (is_mounted(folder_))
            run(fmt::format("/usr/bin/fusermount3 -u -z '{}'", folder_.string()));
    }

    void remove_home() {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
    std::filesystem::path folder_;
    std::optional<std::string> old_home_;
    std::shared_ptr<drive::ProcessHelper> process_;
};

}  // namespace tundro::live::testing
