// The folder file system keeps listings while nothing changes, and files open for reading: a
// listing or a read after a change made beside the server (not through it) must show what the
// folder holds now.
#include "nfs/testing/folder_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <tuple>

namespace tundro::nfs {
namespace {

namespace fsys = std::filesystem;

// What a listing says of each entry that can change beside the server.
using Seen = std::map<std::string, std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>>;

// The expected side of the comparisons, read straight from the disk on each call. It must build
// its values exactly as listed does, or equal folders would compare as different.
Seen what_the_folder_holds(const fsys::path& dir) {
    Seen seen;
    for (const auto& entry : fsys::directory_iterator(dir)) {
        // lstat describes a symbolic link itself, not its target, so a dangling link would not
        // fail here.
        struct ::stat st {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        // The size of a directory depends on the disk's file system, so both sides put 0 there and
        // compare only mode and link count.
        const auto size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
        // The mask drops the file type bits and keeps the permissions with setuid, setgid and
        // sticky, so a regular file of mode 0100644 is compared as 0644.
        seen[entry.path().filename().string()] = {size, st.st_mode & 07777,
                                                  static_cast<std::uint32_t>(st.st_nlink)};
    }
    return seen;
}

// The folder's own attributes that change with what it holds, or by themselves.
std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> folder_attr(
    const fsys::path& dir) {
    // The modification time is kept to the nanosecond, since two changes in one test can fall
    // within the same second.
    struct ::stat st {};
    EXPECT_EQ(::lstat(dir.c_str(), &st), 0);
    return {st.st_mode & 07777, static_cast<std::uint32_t>(st.st_nlink),
            static_cast<std::uint32_t>(st.st_mtim.tv_sec),
            static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> folder_attr(
    testing::FolderFs& fs, fileid3 dir) {
    const auto attr = fs.getattr(dir);
    EXPECT_TRUE(attr.has_value());
    // The failure is already recorded above; the zeros returned here only avoid reading an empty
    // result.
    if (!attr) return {};
    return {attr->mode, attr->nlink, attr->mtime.seconds, attr->mtime.nseconds};
}

// Pages through the whole folder, a few entries per call, as a client does.
Seen listed(testing::FolderFs& fs, fileid3 dir) {
    Seen seen;
    // Cookie 0 starts at the beginning. After that the cookie is the fileid of the last entry
    // received, so the six entries of the fixture need at least three calls of two.
    fileid3 after = 0;
    for (bool end = false; !end;) {
        auto page = fs.readdir(dir, after, 2);
        EXPECT_TRUE(page.has_value());
        // Without this stop a failed call would leave end false and the loop would read a page
        // that does not exist.
        if (!page) break;
        for (const auto& e : page->entries) {
            const auto size = e.attr.type == ftype3::NF3DIR ? 0 : e.attr.size;
            seen[e.name] = {size, e.attr.mode, e.attr.nlink};
            // Set for each entry, so the last one of the page is where the next call resumes.
            after = e.fileid;
        }
        end = page->end;
    }
    return seen;
}

// Gives each test its own temporary folder with five files and one subfolder, so tests can change
// it freely and run side by side.
class Folder : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/nfs-listing-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        fsys::create_directories(root / "sub");
        // Each file holds its own name without a newline, so a.txt starts with 5 bytes.
        for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt", "linked.txt"})
            std::ofstream(root / n) << n;
        // The second name lies in the subfolder. This gives linked.txt a link count of 2 and a way
        // to change it without touching the root folder.
        fsys::create_hard_link(root / "linked.txt", root / "sub" / "linked-too.txt");
    }
    void TearDown() override { fsys::remove_all(root); }
    fsys::path root;
};

TEST_F(Folder, ShowsChangesMadeBesideTheServer) {
    // The folder is not reset between rows, so the changes pile up and their order matters: a row
    // may only use names that the rows before it left in place.
    const std::vector<std::pair<std::string, std::function<void(const fsys::path&)>>> changes{
        {"file added", [](const fsys::path& r) { std::ofstream(r / "new.txt") << "new"; }},
        {"file removed", [](const fsys::path& r) { fsys::remove(r / "b.txt"); }},
        {"file renamed", [](const fsys::path& r) { fsys::rename(r / "c.txt", r / "e.txt"); }},
        {"file written",
         [](const fsys::path& r) { std::ofstream(r / "a.txt", std::ios::app) << "more bytes"; }},
        {"file truncated", [](const fsys::path& r) { fsys::resize_file(r / "d.txt", 0); }},
        {"folder filled inside", [](const fsys::path& r) { fsys::create_directory(r / "sub/in"); }},
        {"folder made", [](const fsys::path& r) { fsys::create_directory(r / "made"); }},
        {"folder's own mode changed",
         [](const fsys::path& r) {
             // This is mode 0740. The owner keeps full access, which the rows after this one need
             // to reach files in the folder.
             fsys::permissions(r, fsys::perms::owner_all | fsys::perms::group_read);
         }},
        {"linked file written through its other name",
         [](const fsys::path& r) {
             // Neither the root folder's modification time nor its entries change here, only the
             // size of linked.txt. A listing kept on the strength of the folder's time alone would
             // show the old size.
             std::ofstream(r / "sub" / "linked-too.txt", std::ios::app) << "through the link";
         }},
        {"mode changed",
         [](const fsys::path& r) { fsys::permissions(r / "a.txt", fsys::perms::owner_read); }},
    };
    for (const auto& [what, change] : changes) {
        // A new file system for each row starts with no listing kept from the row before.
        auto fs = testing::FolderFs::open(root, false);
        ASSERT_TRUE(fs) << fs.error().message();
        const auto dir = (*fs)->root_dir();
        EXPECT_EQ(listed(**fs, dir), what_the_folder_holds(root)) << "before: " << what;
        // The second listing runs with nothing changed in between, so it covers the path where a
        // kept listing may answer.
        EXPECT_EQ(listed(**fs, dir), what_the_folder_holds(root)) << "again: " << what;
        change(root);
        // Asked before the listing, so the folder's attributes must be current without a readdir
        // having refreshed them.
        EXPECT_EQ(folder_attr(**fs, dir), folder_attr(root))
            << "the folder itself, after: " << what;
        EXPECT_EQ(listed(**fs, dir), what_the_folder_holds(root)) << "after: " << what;
    }
}

TEST_F(Folder, ChangesThroughTheServerShowAtOnce) {
    auto fs = testing::FolderFs::open(root, false);
    ASSERT_TRUE(fs);
    const auto dir = (*fs)->root_dir();
    // The result is dropped on purpose: this call gives the file system a listing to keep, which
    // the changes below must then make outdated.
    listed(**fs, dir);
    ASSERT_TRUE((*fs)->create(dir, "made.txt", {}));
    ASSERT_TRUE((*fs)->remove(dir, "a.txt"));
    const auto id = (*fs)->lookup(dir, "b.txt");
    ASSERT_TRUE(id);
    // The span covers the literal's closing zero byte too, so 19 bytes are written over the 5 of
    // b.txt. The comparison uses the size on disk and needs no fixed number.
    ASSERT_TRUE((*fs)->write(*id, 0, std::as_bytes(std::span("longer than before"))));
    EXPECT_EQ(listed(**fs, dir), what_the_folder_holds(root));
}

TEST_F(Folder, CookieOfAnEntryGoneIsRefused) {
    auto fs = testing::FolderFs::open(root, false);
    ASSERT_TRUE(fs);
    const auto dir = (*fs)->root_dir();
    const auto first = (*fs)->readdir(dir, 0, 1);
    ASSERT_TRUE(first && first->entries.size() == 1);
    // The folder's order is not fixed, so the first entry may be the subfolder with a file in it,
    // which a plain remove would refuse.
    fsys::remove_all(root / first->entries[0].name);
    // The cookie now names nothing in the folder. Resuming at a guessed place could skip or repeat
    // entries, so an error is expected instead.
    const auto next = (*fs)->readdir(dir, first->entries[0].fileid, 1);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), nfsstat3::NFS3ERR_BAD_COOKIE);
}

// Returns a failure as text, so one string comparison covers both outcomes: status 70,
// NFS3ERR_STALE, becomes "error 70". The buffer takes 64 bytes, so this suits only the short files
// used here.
std::string read_all(testing::FolderFs& fs, fileid3 id) {
    std::string out(64, '\0');
    const auto got = fs.read(id, 0, std::as_writable_bytes(std::span(out)));
    if (!got) return "error " + std::to_string(static_cast<int>(got.error()));
    EXPECT_TRUE(got->eof);
    // The read starts at 0 and reaches the end, so the size reported with it must equal the bytes
    // returned, even after the file has grown.
    EXPECT_TRUE(got->attr && got->attr->size == got->count);
    out.resize(got->count);
    return out;
}

TEST_F(Folder, KeptOpenFilesFollowChangesBesideTheServer) {
    auto fs = testing::FolderFs::open(root, false);
    ASSERT_TRUE(fs);
    const auto dir = (*fs)->root_dir();
    const auto a = (*fs)->lookup(dir, "a.txt");
    const auto b = (*fs)->lookup(dir, "b.txt");
    ASSERT_TRUE(a && b);
    // These first reads let the file system open both files before anything changes; the later
    // reads use the same ids.
    EXPECT_EQ(read_all(**fs, *a), "a.txt");
    EXPECT_EQ(read_all(**fs, *b), "b.txt");

    std::ofstream(root / "a.txt", std::ios::app) << "+";
    EXPECT_EQ(read_all(**fs, *a), "a.txt+") << "written in place";
    // Saved the usual way: a new file renamed over the old one.
    std::ofstream(root / "b.new") << "new b";
    // The rename puts another inode under the name. The id in b still stands for the old file, so
    // it must fail instead of serving either content, and only a new lookup reaches the new file.
    fsys::rename(root / "b.new", root / "b.txt");
    EXPECT_EQ(read_all(**fs, *b), "error 70") << "the old file is gone";
    const auto b2 = (*fs)->lookup(dir, "b.txt");
    ASSERT_TRUE(b2);
    EXPECT_EQ(read_all(**fs, *b2), "new b");
    fsys::remove(root / "a.txt");
    EXPECT_EQ(read_all(**fs, *a), "error 70") << "removed";
}

// A FIFO in the folder: no call waits for a peer on its other end, and its contents are not
// served. Should a call block all the same, its other end is opened to free it.
TEST_F(Folder, FifoNeverBlocksACall) {
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
    auto fs = testing::FolderFs::open(root, false);
    ASSERT_TRUE(fs);
    const auto pipe = (*fs)->lookup((*fs)->root_dir(), "pipe");
    ASSERT_TRUE(pipe);
    std::array<std::byte, 16> buffer{};
    sattr3 truncate;
    truncate.size = 0;
    struct Case {
        const char* what;
        std::function<bool()> call;  // whether it succeeded
    };
    const Case cases[] = {
        {"read", [&] { return (*fs)->read(*pipe, 0, buffer).has_value(); }},
        {"write", [&] { return (*fs)->write(*pipe, 0, buffer).has_value(); }},
        {"commit", [&] { return (*fs)->commit(*pipe, 0, 0).has_value(); }},
        {"truncate", [&] { return (*fs)->setattr(*pipe, truncate).has_value(); }},
        {"create over it",
         [&] { return (*fs)->create((*fs)->root_dir(), "pipe", {}).has_value(); }},
    };
    for (const auto& c : cases) {
        // Each call runs on its own thread, so the test can give up waiting after ten seconds and
        // report which call hangs.
        auto done = std::async(std::launch::async, c.call);
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << c.what << " waits on the FIFO";
            // A blocked open of a FIFO returns once the other end is opened, and the blocked side
            // may be either one. Without this the future would wait for its thread forever.
            // O_NONBLOCK keeps these opens from blocking too; opening for writing then fails when
            // there is no reader, hence the check of end.
            for (const int mode : {O_RDONLY, O_WRONLY}) {
                const int end = ::open((root / "pipe").c_str(), mode | O_NONBLOCK | O_CLOEXEC);
                if (end >= 0) ::close(end);
            }
        }
        // Creating over an existing name may succeed or fail here; the test asks only that it
        // returns.
        if (std::string_view(c.what) != "create over it") {
            EXPECT_FALSE(done.get()) << c.what << " served a FIFO";
        }
    }
    // None of the calls may have replaced the FIFO with a regular file.
    EXPECT_EQ((*fs)->getattr(*pipe)->type, ftype3::NF3FIFO);
}

// A file removed beside the server and made again under its name gets the same inode (the
// file system hands the freed one out first); the old handle must not name the new file.
TEST_F(Folder, HandleOfARemovedFileNeverNamesItsSuccessor) {
    auto fs = testing::FolderFs::open(root, false);
    ASSERT_TRUE(fs);
    const auto dir = (*fs)->root_dir();
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::ofstream(root / "again.txt") << "old";
        const auto old_id = (*fs)->lookup(dir, "again.txt");
        ASSERT_TRUE(old_id);
        // Taken while the old file still exists, since the handle has to describe that file and
        // not its successor.
        const auto old_handle = (*fs)->id_to_fh(*old_id);
        fsys::remove(root / "again.txt");
        std::ofstream(root / "again.txt") << "new";
        const auto new_id = (*fs)->lookup(dir, "again.txt");
        ASSERT_TRUE(new_id);
        // Equal ids are the case of interest: the handle must then carry more than the id to tell
        // the two files apart.
        if (*new_id != *old_id) continue;  // another inode: nothing to confuse
        const auto old = (*fs)->fh_to_id(old_handle.bytes());
        ASSERT_FALSE(old) << "the old handle names the new file";
        EXPECT_EQ(old.error(), nfsstat3::NFS3ERR_STALE);
        // Refusing the old handle must not shut out the new file, although both have the same id.
        const auto handle = (*fs)->id_to_fh(*new_id);
        const auto id = (*fs)->fh_to_id(handle.bytes());
        ASSERT_TRUE(id);
        EXPECT_EQ(read_all(**fs, *id), "new");
        return;
    }
    // Without a reused inode the case never arose, so the test reports itself as skipped instead
    // of passed.
    GTEST_SKIP() << "this file system gave no inode twice";
}

}  // namespace
}  // namespace tundro::nfs
