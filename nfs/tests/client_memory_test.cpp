// libnfs, a real NFSv3 client, against the in-memory file system.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "nfs/testing/memory_fs.h"
#include "nfs/tests/client.h"

namespace tundro::nfs::test {
namespace {

// i * 131 alone would repeat every 256 bytes; i / 7 grows by 36 or 37 over that distance, so
// neighbouring blocks differ and a misplaced chunk shows up in a comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

class MemoryClient : public ::testing::Test {
  protected:
    std::shared_ptr<testing::MemoryFs> fs = std::make_shared<testing::MemoryFs>();
};

// Checks run both ways: files added directly are read through the client, and changes made by the
// client are looked up directly in fs. The odd sizes leave a short last piece, such as 5 bytes
// after eight writes of 256 KiB.
TEST_F(MemoryClient, ReadsListsAndChangesLikeTheFileSystem) {
    const auto docs = fs->add_dir(1, "docs");
    const auto big = pattern(3 * 1024 * 1024 + 17);
    fs->add_file(docs, "big.bin", big);
    fs->add_file(1, "empty", "");
    RunningServer server(fs);
    LibNfs nfs(server);
    ASSERT_TRUE(nfs.mounted()) << nfs.error();

    EXPECT_EQ(nfs.list("/"), (std::vector<std::string>{"docs", "empty"}));
    EXPECT_TRUE(nfs.read_file("/docs/big.bin") == big);
    EXPECT_EQ(nfs.read_file("/empty"), "");

    const auto written = pattern(2 * 1024 * 1024 + 5);
    ASSERT_EQ(nfs.write_file("/docs/new.bin", written), 0) << nfs.error();
    EXPECT_TRUE(fs->contents("docs/new.bin") == written);

    ASSERT_EQ(nfs_mkdir(nfs.ctx(), "/made"), 0) << nfs.error();
    ASSERT_EQ(nfs_rename(nfs.ctx(), "/docs/new.bin", "/made/moved.bin"), 0) << nfs.error();
    EXPECT_FALSE(fs->exists("docs/new.bin"));
    EXPECT_TRUE(fs->contents("made/moved.bin") == written);
    ASSERT_EQ(nfs_truncate(nfs.ctx(), "/made/moved.bin", 10), 0) << nfs.error();
    EXPECT_EQ(fs->contents("made/moved.bin"), written.substr(0, 10));

    // Must come before the unlink: the folder still holds moved.bin, so rmdir has to refuse it and
    // then succeed once it is empty.
    EXPECT_NE(nfs_rmdir(nfs.ctx(), "/made"), 0) << "not empty";
    ASSERT_EQ(nfs_unlink(nfs.ctx(), "/made/moved.bin"), 0) << nfs.error();
    ASSERT_EQ(nfs_rmdir(nfs.ctx(), "/made"), 0) << nfs.error();
    EXPECT_FALSE(fs->exists("made"));

    nfs_stat_64 st{};
    ASSERT_EQ(nfs_stat64(nfs.ctx(), "/docs/big.bin", &st), 0);
    EXPECT_EQ(st.nfs_size, big.size());
    EXPECT_NE(nfs_stat64(nfs.ctx(), "/docs/none", &st), 0);
}

TEST_F(MemoryClient, ListsLargeFoldersCompletely) {
    std::vector<std::string> names;
    for (int i = 0; i < 2500; ++i) {
        // Starting at 100000 gives every number six digits, so the order of creation is also the
        // sorted order that list() returns. A missing or repeated entry makes the lists differ.
        names.push_back("entry-" + std::to_string(100000 + i));
        fs->add_file(1, names.back(), "");
    }
    RunningServer server(fs);
    LibNfs nfs(server);
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    EXPECT_EQ(nfs.list("/"), names);
}

TEST_F(MemoryClient, ReadOnlyFileSystemRefusesWrites) {
    auto ro = std::make_shared<testing::MemoryFs>(Capabilities::read_only);
    ro->add_file(1, "kept.txt", "kept");
    RunningServer server(ro);
    LibNfs nfs(server);
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    EXPECT_EQ(nfs.read_file("/kept.txt"), "kept");
    EXPECT_EQ(nfs.write_file("/new.txt", "x"), -EROFS);
    EXPECT_EQ(nfs_unlink(nfs.ctx(), "/kept.txt"), -EROFS);
    // No change may have run in the file system itself, whatever error the client saw.
    EXPECT_EQ(ro->changes.load(), 0);
}

TEST_F(MemoryClient, ClientsWorkSideBySide) {
    for (int i = 0; i < 8; ++i)
        fs->add_file(1, "f" + std::to_string(i), pattern(300000 + i));
    RunningServer server(fs);
    std::vector<std::jthread> clients;
    std::atomic<int> good{0};
    for (int c = 0; c < 4; ++c) {
        // c is captured by value because the loop moves on while the thread runs. Each thread
        // mounts its own LibNfs, so no libnfs context is shared between threads.
        clients.emplace_back([&, c] {
            LibNfs nfs(server);
            // Leaves good untouched, so a failed mount shows up as a count below 4.
            if (!nfs.mounted()) return;
            bool ok = true;
            for (int i = 0; i < 8; ++i) {
                ok = ok && nfs.read_file("/f" + std::to_string(i)) == pattern(300000 + i);
            }
            const auto mine = "/out" + std::to_string(c);
            ok = ok && nfs.write_file(mine, pattern(100000 + c)) == 0;
            if (ok) ++good;
        });
    }
    // Destroying the jthreads joins them, so good and the written files are final before they are
    // checked. It also ends the threads before good, declared after clients, goes out of scope.
    clients.clear();
    EXPECT_EQ(good.load(), 4);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(fs->contents("out" + std::to_string(c)), pattern(100000 + c));
    }
}

}  // namespace
}  // namespace tundro::nfs::test
