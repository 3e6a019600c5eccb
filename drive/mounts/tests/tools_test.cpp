// Mount folders, the option text, mount points of mountinfo and running the tools.
#include "drive/mounts/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace tundro::mounts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the mount helpers without mounting anything. Names, option text and mountinfo lines are
// plain text in and out, compared with exact expected values. The MountPoint tests work on real
// folders, because the answer depends on where links lead. The Run tests start small system
// programs to see how output, exit status, signals, time limits and open descriptors are handled.
TEST(CleanName, NamesBecomeFolderNames) {
    // Outer spaces go first, then leading dots, and the spaces are not trimmed again: ". a" keeps
    // its inner space as " a". A name with nothing left becomes "Project". Control characters are
    // judged as code points, so the two bytes of U+0085 give one dash while those of é stay.
    const struct {
        std::string name;
        std::string folder;
    } cases[] = {
        {"Dailies 10:30/final", "Dailies 10-30-final"},
        {" .Secret ", "Secret"},
        {"...", "Project"},
        {"  ..  ", "Project"},
        {"", "Project"},
        {". a", " a"},
        {"a/b:c", "a-b-c"},
        {"tab\there\x7f", "tab-here-"},
        {"c1\xc2\x85x", "c1-x"},  // U+0085
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_name(c.name), c.folder) << c.name;
}

// "home" and "elsewhere" lie side by side, so a path can share root_ and still be outside the
// home. The base is /var/tmp because a home under /tmp would have every folder refused.
class MountPoint : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::path("/var/tmp") / ("tundro-mountpoint-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(home());
        fs::create_directories(root_ / "elsewhere");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path home() const { return root_ / "home"; }
    fs::path root_;
};

TEST_F(MountPoint, FolderInsideHomeOrRefused) {
    // Each refusal must carry exactly this error, not just fail.
    const auto refused = std::unexpected(std::string(kBadPath));
    const struct {
        std::optional<std::string> at;
        std::expected<fs::path, std::string> want;
    } cases[] = {
        {std::nullopt, home() / "ORVEL" / "Dailies"},
        {"", home() / "ORVEL" / "Dailies"},
        {(home() / "Work" / "D").string(), home() / "Work" / "D"},
        {home().string(), refused},
        {(home() / "").string(), refused},
        {"relative/D", refused},
        {(home() / "a" / ".." / "b").string(), refused},
        {"/tmp/D", refused},
        {"/media/u/D", refused},
        {"/mnt/D", refused},
        {"/run/user/D", refused},
        {(root_ / "elsewhere" / "D").string(), refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mount_point(home(), c.at, "Dailies"), c.want) << c.at.value_or("(none)");
    }
}

TEST_F(MountPoint, HomeInARefusedPlaceRefusesEverything) {
    EXPECT_FALSE(mount_point("/tmp/home", std::nullopt, "D"));
    // The folder is inside its home here, so only the refused place can be the reason.
    EXPECT_FALSE(mount_point("/run/home", "/run/home/x", "D"));
    EXPECT_TRUE(mount_point("/tmpx/home", std::nullopt, "D"));  // component by component
}

TEST_F(MountPoint, LinksAreJudgedByWhereTheyLead) {
    fs::create_directory_symlink(root_ / "elsewhere", home() / "out");
    fs::create_directories(home() / "real");
    fs::create_directory_symlink(home() / "real", home() / "in");
    // As text both paths are inside the home, but they resolve to "elsewhere". D doesn't exist
    // yet, so the link must be followed for the part of the path that does.
    EXPECT_FALSE(mount_point(home(), (home() / "out" / "D").string(), "x"));
    EXPECT_FALSE(mount_point(home(), (home() / "out").string(), "x"));
    EXPECT_EQ(mount_point(home(), (home() / "in" / "D").string(), "x"), home() / "real" / "D");
    // A home reached through a link still holds its folders.
    fs::create_directory_symlink(home(), root_ / "homelink");
    // The answer is the resolved path, without the link in it.
    EXPECT_EQ(mount_point(root_ / "homelink", std::nullopt, "D"), home() / "ORVEL" / "D");
}

TEST(MountOptions, TheToolsOptionText) {
    helper::MountOpts o;
    // The one port fills both port and mountport. The text is compared whole, so a changed default
    // or order shows up here.
    EXPECT_EQ(mount_options(52000, o),
              "vers=3,tcp,port=52000,mountport=52000,nolocks,locallocks,soft,intr,timeo=60,"
              "retrans=2,deadtimeout=15,rsize=1048576,wsize=1048576,readahead=16,actimeo=60,"
              "noquota,nonegnamecache");
    o.extra = "noowners";
    // The extra text follows a comma at the very end; when empty, as above, it leaves no comma
    // behind.
    EXPECT_TRUE(mount_options(1, o).ends_with(",nonegnamecache,noowners"));
}

TEST(MountInfo, MountPointsAreComparedExactly) {
    // The mount point is the fifth field, with special characters as three octal digits: "\0402"
    // is a space and then "2", and "\134" is a backslash. The last line has too few fields and is
    // passed over.
    const std::string info =
        "36 35 98:0 / /mnt1 rw,noatime master:1 - ext3 /dev/root rw\n"
        "40 36 0:50 / /home/u/ORVEL/Dailies\\0402 rw,nosuid - fuse.tundro 127.0.0.1:/ rw\n"
        "41 36 0:51 / /home/u/back\\134slash\\011tab rw - fuse.tundro 127.0.0.1:/ rw\n"
        "short line\n";
    EXPECT_EQ(mount_points(info), (std::vector<std::string>{"/mnt1", "/home/u/ORVEL/Dailies 2",
                                                            "/home/u/back\\slash\ttab"}));
    EXPECT_TRUE(listed(info, "/home/u/ORVEL/Dailies 2"));
    EXPECT_FALSE(listed(info, "/home/u/ORVEL/Dailies"));
    // Neither a shorter name nor the parent of a mount point counts as mounted, though a final
    // slash makes no difference.
    EXPECT_FALSE(listed(info, "/home/u/ORVEL"));
    EXPECT_TRUE(listed(info, "/home/u/back\\slash\ttab"));
    EXPECT_TRUE(listed(info, "/home/u/ORVEL/Dailies 2/"));
}

TEST(Run, OutcomesOfAProgram) {
    auto ok = run({"/bin/sh", "-c", "echo out; echo err >&2"}, 10s);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->ok());
    EXPECT_EQ(ok->out, "out\n");
    EXPECT_EQ(ok->err, "err\n");

    // A program that ran and failed is still a result, with its output kept. Octal 377 is the byte
    // 0xFF, which becomes U+FFFD, three bytes long.
    auto failed = run({"/bin/sh", "-c", "printf '\\377'; exit 3"}, 10s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status(), "exit status: 3");
    EXPECT_EQ(failed->out, "\xEF\xBF\xBD");  // not UTF-8: replaced

    auto killed = run({"/bin/sh", "-c", "kill -9 $$"}, 10s);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->status(), "signal: 9");

    // A program that can't be started is an error of run itself, unlike a bad exit status.
    EXPECT_FALSE(run({"/nonexistent/tool"}, 10s));
}

TEST(Run, ATimeLimitEndsAHungProgram) {
    const auto started = std::chrono::steady_clock::now();
    auto hung = run({"/bin/sleep", "30"}, 200ms);
    ASSERT_FALSE(hung);
    EXPECT_NE(hung.error().find("took longer than"), std::string::npos);
    // The bound is well under the 30 seconds of the sleep, which proves it was cut short, and far
    // over 200 ms, so a slow machine still passes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(Run, NoDescriptorOfOursIsInherited) {
    // It must stay open while ls runs. If it were passed on, ls would list one more number than
    // expected.
    const int extra = ::dup(1);  // not close-on-exec
    auto listed_fds = run({"/bin/ls", "/proc/self/fd"}, 10s);
    ::close(extra);
    ASSERT_TRUE(listed_fds);
    // ls sees 0, 1, 2 and the descriptor of the folder it lists.
    EXPECT_EQ(listed_fds->out, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace tundro::mounts
