// The folder under a mount, held across it: what was saved into it before the mount covered it
// goes into the mount; what cannot go stays in place and is named.
#include "drive/mounts/underneath.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tundro::mounts {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class UnderneathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::path("/var/tmp") / fmt::format("tundro-under-{}", ::getpid());
        fs::remove_all(root_);
        fs::create_directories(mount_source());
    }
    void TearDown() override {
        if (covering_) ::umount2(folder().c_str(), MNT_DETACH);
        fs::remove_all(root_);
    }
    fs::path folder() const { return root_ / "Dailies"; }
    fs::path mount_source() const { return root_ / "served"; }
    // Stands in for the project's mount: another folder bound over the mount folder.
    bool cover() {
        covering_ =
            ::mount(mount_source().c_str(), folder().c_str(), nullptr, MS_BIND, nullptr) == 0;
        return covering_;
    }

    fs::path root_;
    bool covering_ = false;
};

TEST_F(UnderneathTest, WhatWasSavedBeforeTheMountGoesIntoIt) {
    auto under = Underneath::hold(folder());
    ASSERT_TRUE(under) << under.error();
    under->close_to_writes();
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms(0555));
    EXPECT_FALSE(under->covered());
    under->open_to_writes();
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms(0755));

    // Saved in the moment the folder was bare (a file, a folder of one, and a pipe that is no
    // save), and a name the mount already holds.
    std::ofstream(folder() / "a.mov") << "new a";
    fs::create_directories(folder() / "Day 2");
    std::ofstream(folder() / "Day 2" / "b.txt") << "b";
    ASSERT_EQ(::mkfifo((folder() / "pipe").c_str(), 0644), 0);
    std::ofstream(mount_source() / "a.mov") << "old a, longer than the new";
    if (!cover()) GTEST_SKIP() << "cannot bind-mount here";
    ASSERT_TRUE(under->covered());

    const auto brought = under->bring_in();
    EXPECT_EQ(brought.files, 2U);
    EXPECT_EQ(brought.left, std::vector<std::string>{"pipe"});
    EXPECT_EQ(read_all(mount_source() / "a.mov"), "new a");
    EXPECT_EQ(read_all(mount_source() / "Day 2" / "b.txt"), "b");
    ::umount2(folder().c_str(), MNT_DETACH);
    covering_ = false;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder()))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"pipe"});
    EXPECT_TRUE(holds_entries(folder()));
}

TEST_F(UnderneathTest, AFileStillOpenIsLeftUntilItIsClosed) {
    auto under = Underneath::hold(folder());
    ASSERT_TRUE(under) << under.error();
    // A writer (root, as the folder's mode does not stop root) that goes on writing across the
    // mount: what it writes after the bring-in would land in a file no longer in sight.
    const auto held = folder() / "held.mov";
    const int writer = ::open(held.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(writer, 0);
    const std::string first(1'000'000, 'a');
    ASSERT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::ofstream(folder() / "done.mov") << "closed";
    if (!cover()) {
        ::close(writer);
        GTEST_SKIP() << "cannot bind-mount here";
    }
    auto brought = under->bring_in();
    EXPECT_EQ(brought.files, 1U);
    EXPECT_EQ(brought.left, std::vector<std::string>{"held.mov"});
    EXPECT_FALSE(fs::exists(mount_source() / "held.mov"));

    const std::string rest(3'000'000, 'b');
    EXPECT_EQ(::write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(::fsync(writer), 0);
    EXPECT_EQ(::close(writer), 0);
    brought = under->bring_in();
    EXPECT_EQ(brought.files, 1U);
    EXPECT_TRUE(brought.left.empty());
    EXPECT_TRUE(read_all(mount_source() / "held.mov") == first + rest);
}

}  // namespace
}  // namespace tundro::mounts
