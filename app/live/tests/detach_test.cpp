// The dead mounts left when the app gives up on its helper: the mount table read, and the
// folders left behind made read-only.
#include "app/live/detach.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/support.h"

namespace tundro::live {
namespace {

TEST(Detach, FuseMountPointsAreReadExactlyAndUnescaped) {
    // Rows carry none, one or two optional fields before the lone dash, so the type can't be read
    // at a fixed column. The fourth row has fuse in its path and fusectl as its type, yet must not
    // match; the last has too few fields.
    const std::string table =
        "36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 - fuse.tundro 127.0.0.1:/ rw\n"
        "37 35 98:0 / /home/u/ORVEL/Day rw shared:7 master:2 - fuse 127.0.0.1:/ rw\n"
        "38 35 8:1 / /home/u rw - ext4 /dev/sda1 rw\n"
        "39 35 0:5 / /home/u/ORVEL/fuse.x rw - fusectl fusectl rw\n"
        "short line\n";
    // The escape \040 is octal for a space, so /mnt/a\040b comes back as "/mnt/a b", in table
    // order.
    EXPECT_EQ(fuse_mount_points(table),
              (std::vector<std::string>{"/mnt/a b", "/home/u/ORVEL/Day"}));
}

TEST(Detach, FoldersLeftBehindTakeNoWrites) {
    testkit::TempDir dir;
    const auto left = dir.path() / "Dailies";
    std::filesystem::create_directory(left);
    // The second folder is never created: it must be left out of the result without a logged line.
    const std::vector<std::filesystem::path> folders{left, dir.path() / "gone"};
    std::vector<std::string> logged;
    const auto done =
        detach_dead_mounts(folders, [&](std::string_view line) { logged.emplace_back(line); });
    EXPECT_EQ(done, std::vector<std::filesystem::path>{left});
    struct stat info {};
    ASSERT_EQ(::stat(left.c_str(), &info), 0);
    // The mask drops the file type bits, leaving 0555: list and enter, but no write bit even for
    // the owner.
    EXPECT_EQ(info.st_mode & 07777, 0555u);
    EXPECT_TRUE(logged.empty());
    ::chmod(left.c_str(), 0755);
}

}  // namespace
}  // namespace tundro::live
