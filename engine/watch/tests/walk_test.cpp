// The walk: what it lists, what the skip rule and links keep out, and file names that are not
// UTF-8.
#include "engine/watch/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "common/watch/skip.h"
#include "engine/watch/inner.h"
#include "engine/watch/tests/watch_support.h"
#include "testkit/support.h"

namespace tundro::watch {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Keeps the scan's own order instead of sorting, so comparing the result with a list also checks
// the order in which files are listed.
std::vector<std::string> listed(const Scan& scan) {
    std::vector<std::string> out;
    for (const auto& [rel, seen] : scan)
        out.push_back(rel);
    return out;
}

TEST(Walk, ListsRegularFilesTheRuleAllows) {
    const testkit::TempDir dir;
    // In byte order, as listed.
    const std::vector<std::string> kept = {"A/clip.mov", "A/sub/b.wav", "Media Cache Folder/x.mov",
                                           "final.mov",  "tmp",         "~x"};
    // Several of these are near misses of kept names: "Media Cache Files" against "Media Cache
    // Folder", "clip.MOV.tmp" against "tmp", "~$script.docx" against "~x". A looser match in the
    // rule would drop files people want sent.
    const std::vector<std::string> left_out = {".DS_Store",
                                               "._clip.mov",
                                               ".git/HEAD",
                                               "~$script.docx",
                                               "Thumbs.db",
                                               "Peak Files/a.pek",
                                               "Media Cache Files/b.mov",
                                               "clip.MOV.tmp",
                                               "e.orvelpart",
                                               "Adobe Premiere Pro Auto-Save/p.prproj",
                                               "A/c.crdownload"};
    for (const auto& rel : kept)
        write_file(dir / rel, 2);
    for (const auto& rel : left_out)
        write_file(dir / rel, 2);
    // None of these may add an entry: an empty folder, a link to a file, a link to a folder and a
    // pipe. Following the links would list final.mov and the files under A a second time.
    fs::create_directories(dir / "empty");
    fs::create_symlink(dir / "final.mov", dir / "link.mov");
    fs::create_directory_symlink(dir / "A", dir / "LinkedFolder");
    ::mkfifo((dir / "pipe").c_str(), 0600);

    const auto scan = walk(dir.path());
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(listed(*scan), kept);
    const Seen& clip = scan->at("A/clip.mov");
    EXPECT_EQ(clip.path, dir / "A" / "clip.mov");
    EXPECT_EQ(clip.size, 2u);
    EXPECT_GT(clip.mtime_ns, 0);
    // The drive helper asks the same rule of every segment: the same answers.
    for (const auto& rel : kept)
        EXPECT_FALSE(skipped_path(rel)) << rel;
    // The whole relative path is passed, so a skipped folder has to be found in any segment: "Peak
    // Files/a.pek" is out because of its folder.
    for (const auto& rel : left_out)
        EXPECT_TRUE(skipped_path(rel)) << rel;
}

TEST(Walk, RootsThatAreNotFolders) {
    const testkit::TempDir dir;
    write_file(dir / "file.mov", 1);
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "a.mov", 1);
    fs::create_directory_symlink(dir / "real", dir / "link");
    // A root that is a file or is absent gives no value, which a caller can tell apart from the
    // empty scan of an empty folder.
    EXPECT_FALSE(walk(dir / "file.mov").has_value());
    EXPECT_FALSE(walk(dir / "absent").has_value());
    // A link as the root itself is followed.
    ASSERT_TRUE(walk(dir / "link").has_value());
    EXPECT_EQ(listed(*walk(dir / "link")), std::vector<std::string>{"a.mov"});
}

// Results are kept within 0 and the largest int64. One second before 1970 plus 999,999,999 ns is
// -1 ns, which becomes 0; 9,223,372,037 s would overflow once turned into nanoseconds, so it
// becomes the maximum.
TEST(Walk, ModificationTimes) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(mtime_ns(1, 5), 1'000'000'005);
    EXPECT_EQ(mtime_ns(0, 1), 1);
    EXPECT_EQ(mtime_ns(-1, 999'999'999), 0);
    EXPECT_EQ(mtime_ns(max / 1'000'000'000 + 1, 0), max);

    const testkit::TempDir dir;
    write_file(dir / "old.mov", 1);
    // One day before 1970, set on a real file to show that walk applies the same lower bound.
    const timespec times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.mov").c_str(), times, 0), 0);
    EXPECT_EQ(walk(dir.path())->at("old.mov").mtime_ns, 0);
}

// Names are listed by their bytes: names that are not UTF-8 show alike (U+FFFD), but each
// file is listed, under a name that opens it again.
TEST(Walk, NamesThatAreNotUtf8KeepTheirBytes) {
    const testkit::TempDir dir;
    // The first name holds a real U+FFFD, encoded as EF BF BD, so it sorts before the bytes FE and
    // FF. The folder's name is not UTF-8 either, which covers both levels of the path.
    const std::vector<std::string> names = {"clip\xef\xbf\xbd.mov", "clip\xfe.mov", "clip\xff.mov"};
    for (const auto& name : names)
        write_file(dir / "Day\xff" / name, 3);
    const auto scan = walk(dir.path());
    ASSERT_TRUE(scan.has_value());
    std::vector<std::string> want;
    for (const auto& name : names)
        want.push_back("Day\xff/" + name);
    ASSERT_EQ(listed(*scan), want);
    for (const auto& [rel, seen] : *scan) {
        EXPECT_EQ(seen.path, dir / rel);
        EXPECT_TRUE(std::ifstream(seen.path).good()) << rel;
    }
}

TEST(Walk, UnreadableFoldersListNothing) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    const testkit::TempDir dir;
    write_file(dir / "open" / "a.mov", 1);
    write_file(dir / "closed" / "b.mov", 1);
    // One closed folder must not fail the whole walk: its files are missing from the list and the
    // rest is still returned.
    fs::permissions(dir / "closed", fs::perms::none);
    const auto scan = walk(dir.path());
    // Opened again before the assertions, because a failing ASSERT returns at once and would leave
    // a folder that cannot be emptied.
    fs::permissions(dir / "closed", fs::perms::owner_all);
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(listed(*scan), std::vector<std::string>{"open/a.mov"});
}

// A settled file is handed off only if it is still as the walk saw it: a writer may append
// and close while the open-for-writing check runs, and that check does not find it.
TEST(Walk, CandidatesStillAsSeen) {
    const testkit::TempDir dir;
    const struct {
        std::string name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and get
        // the file's path as their argument.
        void (*change)(const fs::path&);
        bool kept;
    } cases[] = {
        {"same.mov", [](const fs::path&) {}, true},
        {"appended.mov", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "x"; }, false},
        {"touched.mov",
         [](const fs::path& p) {
             struct stat st {};
             ASSERT_EQ(::stat(p.c_str(), &st), 0);
             timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
             // Moves the time by a nanosecond while the size stays at 4, so only the time can give
             // the change away. The remainder turns 999,999,999 into 0, since a tv_nsec of a full
             // second is refused.
             times[1].tv_nsec = (times[1].tv_nsec + 1) % 1'000'000'000;
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         },
         false},
        {"gone.mov", [](const fs::path& p) { fs::remove(p); }, false},
    };
    for (const auto& c : cases)
        write_file(dir.path() / c.name, 4);
    const auto scan = walk(dir.path());
    ASSERT_TRUE(scan.has_value());
    std::vector<Candidate> candidates;
    for (const auto& [rel, seen] : *scan)
        candidates.push_back({rel, seen});
    // The changes come after the scan, so each candidate still carries the old size and time for
    // still_as_seen to compare with the file on disk.
    for (const auto& c : cases)
        c.change(dir.path() / c.name);
    std::vector<std::string> kept;
    for (const auto& c : still_as_seen(candidates))
        kept.push_back(c.rel);
    for (const auto& c : cases) {
        // Counting also catches a candidate returned twice. A file that has gone is simply left
        // out.
        EXPECT_EQ(std::ranges::count(kept, c.name), c.kept ? 1 : 0) << c.name;
    }
}

}  // namespace
}  // namespace tundro::watch
