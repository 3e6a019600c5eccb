// The real mount tools on a real FUSE mount of a served in-memory file system: mounting, telling
// mount points apart, and unmounting a folder still in use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "drive/mounts/tools.h"
#include "nfs/server.h"
#include "nfs/testing/memory_fs.h"

namespace tundro::mounts {
namespace {

namespace fs = std::filesystem;

class SystemTools : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        root_ = fs::temp_directory_path() / ("tundro-tools-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        auto memory = std::make_shared<nfs::testing::MemoryFs>();
        memory->add_file(memory->root_dir(), "clip.mov", "0123456789");
        fs_ = memory;
        server_ = std::move(*nfs::Server::bind(fs_));
        serving_ = std::jthread([this](std::stop_token stop) { server_->run(stop); });
    }
    void TearDown() override {
        if (root_.empty()) return;
        for (const auto& name : {"Dailies 2", "Dailies"}) {
            if (is_mounted(root_ / name)) {
                (void)run({"/usr/bin/fusermount3", "-u", "-z", (root_ / name).string()},
                          std::chrono::seconds(10));
            }
        }
        serving_ = {};
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path root_;
    std::shared_ptr<nfs::FileSystem> fs_;
    std::unique_ptr<nfs::Server> server_;
    std::jthread serving_;
};

TEST_F(SystemTools, MountTellApartAndUnmountAFolderInUse) {
    const auto tools = system_tools(TUNDRO_MOUNT_PROGRAM);
    const auto folder = root_ / "Dailies 2";
    helper::MountOpts opts;
    opts.timeo = 10;
    ASSERT_TRUE(tools.mount(folder, server_->port(), opts));  // the folder is made
    EXPECT_TRUE(tools.is_mounted(folder));
    EXPECT_FALSE(tools.is_mounted(root_ / "Dailies"));
    fs::create_directories(root_ / "Dailies");
    EXPECT_FALSE(tools.is_mounted(root_ / "Dailies"));

    std::ifstream in(folder / "clip.mov");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "0123456789");
    // A file held open keeps an unforced unmount from working: whatever a program still writes
    // there would be lost with a detached folder. A forced one detaches it.
    {
        const base::Fd held(::open((folder / "clip.mov").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(held);
        const auto busy = tools.unmount(folder, false);
        ASSERT_FALSE(busy);
        EXPECT_NE(busy.error().find("/usr/bin/fusermount3 [\"-u\"]: "), std::string::npos)
            << busy.error();
        EXPECT_EQ(busy.error().find("-z"), std::string::npos) << busy.error();
        EXPECT_TRUE(tools.is_mounted(folder));
        ASSERT_TRUE(tools.unmount(folder, true));
        EXPECT_FALSE(tools.is_mounted(folder));
    }
    // Not mounted: already as wanted.
    EXPECT_TRUE(tools.unmount(folder, false));
}

// The process id of the tundro-mount serving `folder`.
std::optional<pid_t> mount_process(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
        if (cmdline.find("tundro-mount") != std::string::npos &&
            cmdline.find(folder.string() + '\0') != std::string::npos) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return std::nullopt;
}

TEST_F(SystemTools, AMountWhoseProcessDiedIsToldLost) {
    const auto tools = system_tools(TUNDRO_MOUNT_PROGRAM);
    const auto folder = root_ / "Dailies";
    ASSERT_TRUE(tools.mount(folder, server_->port(), helper::MountOpts{}));
    EXPECT_FALSE(tools.lost(folder));
    const auto pid = mount_process(folder);
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    bool lost = false;
    for (int i = 0; i < 500 && !lost; ++i) {
        lost = tools.lost(folder);
        if (!lost) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(lost);
    EXPECT_TRUE(tools.is_mounted(folder));  // still listed until it is unmounted
    ASSERT_TRUE(tools.unmount(folder, true));
    EXPECT_FALSE(tools.is_mounted(folder));
}

TEST_F(SystemTools, FailuresSayWhatWentWrong) {
    const auto tools = system_tools(TUNDRO_MOUNT_PROGRAM);
    // Nothing listens on the port: the tool says so and nothing is mounted.
    const auto folder = root_ / "Dailies";
    helper::MountOpts opts;
    opts.timeo = 5;
    opts.retrans = 0;
    auto mounted = tools.mount(folder, 1, opts);
    ASSERT_FALSE(mounted);
    EXPECT_TRUE(mounted.error().starts_with("tundro-mount exit exit status: 1: "))
        << mounted.error();
    EXPECT_FALSE(tools.is_mounted(folder));
    EXPECT_FALSE(system_tools("/nonexistent/tundro-mount").mount(folder, 1, opts));
}

}  // namespace
}  // namespace tundro::mounts
