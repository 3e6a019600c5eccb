// libnfs against both file systems: each change does what the client asked, and only that.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "nfs/testing/folder_fs.h"
#include "nfs/testing/memory_fs.h"
#include "nfs/tests/client.h"

namespace tundro::nfs::test {
namespace {

namespace fsys = std::filesystem;

enum class Kind { memory, folder };

// Runs each test once per Kind. Tests reach the file system only through fs, so they cannot depend
// on which one is behind it.
class BothFileSystems : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        if (GetParam() == Kind::memory) {
            fs = std::make_shared<testing::MemoryFs>();
            return;
        }
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/nfs-changes-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        auto opened = testing::FolderFs::open(root, false);
        ASSERT_TRUE(opened) << opened.error().message();
        fs = *opened;
    }
    void TearDown() override {
        // root stays empty for the memory kind, which has nothing on disk to delete.
        if (!root.empty()) fsys::remove_all(root);
    }

    fsys::path root;
    std::shared_ptr<FileSystem> fs;
};

bool exists(LibNfs& nfs, const std::string& path) {
    nfs_stat_64 st{};
    return nfs_stat64(nfs.ctx(), path.c_str(), &st) == 0;
}

TEST_P(BothFileSystems, RemoveAndRmdirTakeOnlyTheirKind) {
    RunningServer server(fs);
    LibNfs nfs(server);
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    struct Case {
        const char* what;
        int (*op)(nfs_context*, const char*);
        bool folder;
        int result;
    };
    const Case cases[] = {
        {"remove of a file", nfs_unlink, false, 0},
        {"remove of an empty folder", nfs_unlink, true, -EISDIR},
        {"rmdir of an empty folder", nfs_rmdir, true, 0},
        {"rmdir of a file", nfs_rmdir, false, -ENOTDIR},
    };
    // A refused operation leaves its entry behind, so each case gets a new name, /entry0 to
    // /entry3.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = "/entry" + std::to_string(n++);
        if (c.folder) {
            ASSERT_EQ(nfs_mkdir(nfs.ctx(), path.c_str()), 0) << nfs.error();
        } else {
            ASSERT_EQ(nfs.write_file(path, "bytes"), 0) << nfs.error();
        }
        EXPECT_EQ(c.op(nfs.ctx(), path.c_str()), c.result) << nfs.error();
        // The entry must be gone exactly when the operation succeeded; a refusal that still
        // deleted it would fail here.
        EXPECT_EQ(exists(nfs, path), c.result != 0);
    }
}

TEST_P(BothFileSystems, MkdirKeepsTheModeAsked) {
    RunningServer server(fs);
    LibNfs nfs(server);
    ASSERT_TRUE(nfs.mounted()) << nfs.error();
    // 0777 shows whether a umask cuts the mode: under 022 it would come back as 0755. The names
    // carry the mode in decimal, so 0700 makes /made-448.
    for (const int mode : {0700, 0751, 0777}) {
        const auto path = "/made-" + std::to_string(mode);
        ASSERT_EQ(nfs_mkdir2(nfs.ctx(), path.c_str(), mode), 0) << nfs.error();
        nfs_stat_64 st{};
        ASSERT_EQ(nfs_stat64(nfs.ctx(), path.c_str(), &st), 0) << nfs.error();
        // The mask drops the file type bits, which S_ISDIR checks below.
        EXPECT_EQ(st.nfs_mode & 07777, static_cast<std::uint64_t>(mode)) << path;
        EXPECT_TRUE(S_ISDIR(st.nfs_mode)) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Nfs, BothFileSystems, ::testing::Values(Kind::memory, Kind::folder),
                         [](const auto& info) {
                             // Names the runs .../Memory and .../Folder instead of .../0 and
                             // .../1.
                             return info.param == Kind::memory ? "Memory" : "Folder";
                         });

}  // namespace
}  // namespace tundro::nfs::test
