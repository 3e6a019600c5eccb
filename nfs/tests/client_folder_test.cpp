// libnfs against the folder file system: what the client sees is what the folder holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "nfs/testing/folder_fs.h"
#include "nfs/tests/client.h"

namespace tundro::nfs::test {
namespace {

namespace fsys = std::filesystem;

// A file that cannot be opened reads as an empty string, so compare the result with content that
// is not empty.
std::string slurp(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// outside is a sibling of root and shares its unique suffix, so it lies beyond the served folder
// without clashing with another run. Both are removed after each test.
class FolderClient : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/nfs-folder-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        outside = root.string() + "-outside";
        fsys::create_directories(outside);
    }
    void TearDown() override {
        fsys::remove_all(root);
        fsys::remove_all(outside);
    }
    fsys::path root;
    fsys::path outside;
};

TEST_F(FolderClient, SameBytesAndNamesAsTheFolder) {
    fsys::create_directories(root / "sub");
    // At 200 KiB a read, 1500000 bytes take read_file at least eight reads, so joining the pieces
    // is tested too.
    std::ofstream(root / "sub" / "clip.mov", std::ios::binary) << std::string(1500000, 'c');
    std::ofstream(root / "a.txt") << "alpha";
    auto folder = testing::FolderFs::open(root, false);
    ASSERT_TRUE(folder) << folder.error().message();
    RunningServer server(*folder);
    LibNfs nfs(server);
    ASSERT_TRUE(nfs.mounted()) << nfs.error();

    EXPECT_EQ(nfs.list("/"), (std::vector<std::string>{"a.txt", "sub"}));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full, as EXPECT_EQ
    // would.
    EXPECT_TRUE(nfs.read_file("/sub/clip.mov") == slurp(root / "sub" / "clip.mov"));

    ASSERT_EQ(nfs.write_file("/sub/new.bin", std::string(700000, 'n')), 0) << nfs.error();
    EXPECT_TRUE(slurp(root / "sub" / "new.bin") == std::string(700000, 'n'));
    ASSERT_EQ(nfs_rename(nfs.ctx(), "/sub/new.bin", "/renamed.bin"), 0) << nfs.error();
    EXPECT_TRUE(fsys::exists(root / "renamed.bin"));
    EXPECT_FALSE(fsys::exists(root / "sub" / "new.bin"));
    EXPECT_TRUE(nfs.read_file("/renamed.bin") == std::string(700000, 'n'));
    ASSERT_EQ(nfs_unlink(nfs.ctx(), "/a.txt"), 0) << nfs.error();
    EXPECT_FALSE(fsys::exists(root / "a.txt"));
    ASSERT_EQ(nfs_mkdir(nfs.ctx(), "/made"), 0) << nfs.error();
    EXPECT_TRUE(fsys::is_directory(root / "made"));
    // a.txt was unlinked and new.bin moved up from sub under its new name, which leaves these
    // three.
    EXPECT_EQ(nfs.list("/"), (std::vector<std::string>{"made", "renamed.bin", "sub"}));
}

TEST_F(FolderClient, NeverFollowsLinksOutOfTheFolder) {
    // The target really exists, so a failed read below cannot be put down to a missing file.
    std::ofstream(outside / "secret") << "secret";
    // Two shapes of link are tried: escape is a folder passed through on the way to a name, while
    // link is itself the last part of the path.
    fsys::create_directory_symlink(outside, root / "escape");
    fsys::create_symlink(outside / "secret", root / "link");
    auto folder = testing::FolderFs::open(root, false);
    ASSERT_TRUE(folder);
    RunningServer server(*folder);
    LibNfs nfs(server);
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    EXPECT_FALSE(nfs.read_file("/escape/secret").has_value());
    EXPECT_FALSE(nfs.read_file("/link").has_value());
    EXPECT_NE(nfs.write_file("/escape/planted", "x"), 0);
    // Looks on disk because an error from write_file alone would not prove that nothing was
    // created.
    EXPECT_FALSE(fsys::exists(outside / "planted"));
}

TEST_F(FolderClient, ReadOnlyFolderStaysUnchanged) {
    std::ofstream(root / "a.txt") << "alpha";
    auto folder = testing::FolderFs::open(root, true);
    ASSERT_TRUE(folder);
    RunningServer server(*folder);
    LibNfs nfs(server);
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    EXPECT_EQ(nfs.read_file("/a.txt"), "alpha");
    EXPECT_EQ(nfs.write_file("/b.txt", "x"), -EROFS);
    EXPECT_EQ(nfs_unlink(nfs.ctx(), "/a.txt"), -EROFS);
    // Checked on the disk itself, so a change made despite the -EROFS answer would show.
    EXPECT_TRUE(fsys::exists(root / "a.txt"));
    EXPECT_FALSE(fsys::exists(root / "b.txt"));
}

}  // namespace
}  // namespace tundro::nfs::test
