// The real mount tools on a real FUSE mount of a served in-memory file system: mounting, telling
// mount points apart, and unmounting a folder still in use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
    // A file held open keeps the plain unmount from working; without being forced, the
    // unmount still goes on to detach the folder.
    const base::Fd held(::open((folder / "clip.mov").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_TRUE(tools.unmount(folder));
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
    // A folder that is no mount: both tries fail, each with what it printed.
    auto unmounted = tools.unmount(folder);
    ASSERT_FALSE(unmounted);
    EXPECT_NE(unmounted.error().find("/usr/bin/fusermount3 [\"-u\"]: "), std::string::npos);
    EXPECT_NE(unmounted.error().find("/usr/bin/fusermount3 [\"-u\", \"-z\"]: "), std::string::npos);
    EXPECT_FALSE(system_tools("/nonexistent/tundro-mount").mount(folder, 1, opts));
}

}  // namespace
}  // namespace tundro::mounts
