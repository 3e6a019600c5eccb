/*
 * Tests the detection of files that other processes hold open for writing, using real child
 * processes. Holder and a spawned shell keep files open, while the WriterCheck constants choose
 * which source may answer: the scan of /proc, lsof, both or neither. A fake lsof script stands in
 * where run sizes, exit codes and time limits matter. The last test feeds field text straight to
 * lsof_writers().
 */
#include "common/watch/writers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testkit/support.h"

// Declared outside the namespace, because inside it this would name a different variable from the
// C library's.
extern char** environ;

namespace tundro::watch {
namespace {

namespace fs = std::filesystem;

// How the child holds the file; only read is expected to go unreported.
enum class Hold { append, read_write, read, exclusive_lock };

// A child process that opens a file as told and keeps it open until it is ended.
class Holder {
  public:
    // Returns only once the child has the file open, and locked if asked, so a test can check at
    // once without sleeping. The child sends one byte when it is ready.
    Holder(const fs::path& file, Hold how) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // An exclusive_lock holder opens read-only, so that only its lock, not its access
            // mode, can get it reported.
            const int flags = how == Hold::append       ? O_WRONLY | O_APPEND | O_CREAT
                              : how == Hold::read_write ? O_RDWR | O_CREAT
                                                        : O_RDONLY;
            const int fd = ::open(file.c_str(), flags, 0644);
            // _exit() leaves without running the exit handlers and buffers copied from the test
            // process.
            if (fd < 0) ::_exit(1);
            if (how == Hold::exclusive_lock && ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            ::write(ready[1], "r", 1);
            for (;;) {
                // Keeps the file growing, as a recording would.
                if (how == Hold::append) ::write(fd, "x", 1);
                ::usleep(20'000);
            }
        }
        ::close(ready[1]);
        // The parent's write end is closed by now. If the child fails before its byte, the read
        // therefore sees the end and returns 0, and ok_ stays false, instead of blocking.
        char c = 0;
        ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~Holder() { end(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool ok() const { return ok_; }
    void end() {
        // Makes a second call harmless, as when the destructor follows an explicit end(). It also
        // keeps kill() from getting 0 or -1, which would signal a whole group or more.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// The temporary stream closes at the end of the statement, so the test process itself does not
// count as a writer.
void touch(const fs::path& p) {
    std::ofstream(p) << "data";
}

std::set<std::string> check(const std::vector<std::string>& paths, const WriterCheck& how) {
    return open_for_writing(paths, how);
}

// These constants isolate the sources: a path where no tool is expected leaves only the scan, and
// scan_proc = false leaves only lsof.
const WriterCheck kProcOnly{.lsof = "/nonexistent/lsof"};
const WriterCheck kLsofOnly{.scan_proc = false};
const WriterCheck kBoth{};
const WriterCheck kNeither{.lsof = "/nonexistent/lsof", .scan_proc = false};

TEST(OpenForWriting, RealWriterWhileItHoldsTheFile) {
    const testkit::TempDir dir;
    const std::string file = dir / "rec.mov";
    const std::string quiet = dir / "quiet.mov";
    touch(quiet);
    // The first holder creates the file, since only the quiet one was touched. Each source must
    // report it while held and drop it once end() has reaped the child.
    for (const auto* how : {&kProcOnly, &kLsofOnly, &kBoth}) {
        Holder writer(file, Hold::append);
        ASSERT_TRUE(writer.ok());
        EXPECT_EQ(check({file, quiet}, *how), std::set<std::string>{file});
        writer.end();
        EXPECT_TRUE(check({file, quiet}, *how).empty());
    }
}

TEST(OpenForWriting, AccessModes) {
    const testkit::TempDir dir;
    const std::string file = dir / "clip.mov";
    touch(file);
    const struct {
        Hold hold;
        bool reported;
    } cases[] = {{Hold::append, true}, {Hold::read_write, true}, {Hold::read, false}};
    // A reader must not be reported, or a player with the clip open would look like a recorder.
    for (const auto& c : cases) {
        for (const auto* how : {&kProcOnly, &kLsofOnly}) {
            Holder holder(file, c.hold);
            ASSERT_TRUE(holder.ok());
            EXPECT_EQ(check({file}, *how).contains(file), c.reported)
                << static_cast<int>(c.hold) << " proc scan " << how->scan_proc;
        }
    }
}

// The writer opens the real path, but the answer must use the spelling the caller passed, whether
// the link is a parent folder or the file itself.
TEST(OpenForWriting, PathThroughALinkMapsBackToTheCallersPath) {
    const testkit::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const std::string held = dir / "real" / "a.mov";
    const std::string asked = dir / "link" / "a.mov";
    // A link of another name to the file itself.
    const std::string alias = dir / "alias.mov";
    fs::create_symlink(held, alias);
    for (const auto* how : {&kProcOnly, &kLsofOnly}) {
        Holder writer(held, Hold::append);
        ASSERT_TRUE(writer.ok());
        EXPECT_EQ(check({asked}, *how), std::set<std::string>{asked});
        EXPECT_EQ(check({alias}, *how), std::set<std::string>{alias});
        // Both spellings passed: both come back.
        EXPECT_EQ(check({asked, held}, *how), (std::set<std::string>{asked, held}));
    }
}

// A shell that holds the file on descriptor 3 while it keeps starting programs: the fork and
// exec of each child must never hide the file, whichever source answers.
TEST(OpenForWriting, AShellStartingChildrenIsSeenOnEveryLook) {
    const testkit::TempDir dir;
    const std::string file = dir / "export.mov";
    touch(file);
    // Each sleep is a new process that inherits descriptor 3, so the set of holders changes all
    // the time while the shell keeps the file.
    const char* argv[] = {"/bin/sh", "-c", "while :; do sleep 0.005; done", nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 3, file.c_str(), O_WRONLY | O_APPEND, 0);
    // A group of its own, so that the children go with it.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // With the group flag and no group number set, the shell leads a group numbered like its pid,
    // which is why the kill below uses -pid.
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char**>(argv), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    // The scan gets 100 looks and lsof 5; a single miss fails the test.
    const struct {
        const WriterCheck* how;
        int looks;
    } sources[] = {{&kProcOnly, 100}, {&kLsofOnly, 5}};
    for (const auto& s : sources) {
        for (int look = 0; look < s.looks; ++look)
            ASSERT_TRUE(check({file}, *s.how).contains(file)) << look << " " << s.how->scan_proc;
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A child killed with the group may take a moment to close its files.
    bool gone = false;
    // Up to 200 tries with 10 ms between them, so about 2 s of waiting plus the checks themselves.
    // Only the shell can be reaped here; its children are not ours.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = check({file}, kBoth).empty();
        if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone);
}

TEST(OpenForWriting, ExclusiveLockCountsWithoutAnyTool) {
    const testkit::TempDir dir;
    const std::string file = dir / "locked.mov";
    touch(file);
    // Checked before the holder starts, to show that the lock and not the file's presence makes
    // the difference.
    EXPECT_FALSE(locked(file));
    Holder holder(file, Hold::exclusive_lock);
    ASSERT_TRUE(holder.ok());
    EXPECT_TRUE(locked(file));
    // With both sources off, the lock alone gets the file reported.
    EXPECT_EQ(check({file}, kNeither), std::set<std::string>{file});
    // A missing file counts as not locked.
    EXPECT_FALSE(locked(dir / "absent"));
}

// A stand-in for lsof: logs its argument count, prints `output` and exits with `code`.
fs::path fake_lsof(const fs::path& dir, const std::string& output, int code,
                   const std::string& before = "") {
    const fs::path script = dir / "fake-lsof";
    // The stream is closed at the end of this statement, before the script is run; a file still
    // open for writing cannot be executed. Each run appends one line to "runs", so the line count
    // is the number of runs.
    std::ofstream(script) << "#!/bin/sh\n"
                          << before << "\necho $# >> '" << (dir / "runs").string() << "'\n"
                          << "printf '" << output << "'\nexit " << code << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST(OpenForWriting, RunsOfAtMostTwoHundredPaths) {
    const testkit::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 450; ++i)
        paths.push_back(dir / ("f" + std::to_string(i)));
    // Exit code 1 with no output is how lsof answers when it finds nothing.
    const fs::path tool = fake_lsof(dir.path(), "", 1);
    // The scan of /proc answered, so the tool is not started at all.
    EXPECT_TRUE(check(paths, {.lsof = tool}).empty());
    EXPECT_FALSE(fs::exists(dir / "runs"));
    // 450 paths split into 200, 200 and 50; with the four arguments "$#" counts besides them, the
    // log reads 204, 204 and 54.
    EXPECT_TRUE(check(paths, {.lsof = tool, .scan_proc = false}).empty());
    // Five fixed arguments ("-w -F pan --" after the name counts four) plus the paths.
    EXPECT_EQ(lines(dir / "runs"), (std::vector<std::string>{"204", "204", "54"}));
}

TEST(OpenForWriting, WhichRunsOfTheToolCount) {
    const testkit::TempDir dir;
    const std::string file = dir / "a.mov";
    touch(file);
    // The doubled backslashes reach the script as "\n", which its printf turns into line feeds.
    // The text says that process 12 has the file open for writing on descriptor 3.
    const std::string fields = "p12\\nf3\\naw\\nn" + file + "\\n";
    // Exit codes 0 and 1 both count, as 1 may come with useful output. Code 2, death by a signal
    // and an overrun void the run even when the fields themselves are right.
    const struct {
        std::string output;
        int code;
        std::string before;
        bool reported;
    } cases[] = {
        {fields, 0, "", true},
        {fields, 1, "", true},
        {fields, 2, "", false},
        {fields, 0, "kill -9 $$", false},
        {fields + "n\\377\\n", 0, "", false},  // not UTF-8: the whole run is dropped
        {fields, 0, "sleep 5", false},         // overruns the limit
    };
    for (const auto& c : cases) {
        const fs::path tool = fake_lsof(dir.path(), c.output, c.code, c.before);
        // The limit of 300 ms is far below the script's 5 s sleep, so that case ends by the limit.
        const WriterCheck how{
            .lsof = tool, .limit = std::chrono::milliseconds(300), .scan_proc = false};
        EXPECT_EQ(check({file}, how).contains(file), c.reported) << c.code << " " << c.before;
    }
}

// Field lines start with p for the process, f for the descriptor, a for the access mode and n for
// the name. A name counts when its descriptor's mode is w or u. In the long case /a, /c and /d
// qualify, /b is held read-only, and the blank line before /d changes nothing.
TEST(LsofFields, RecordsAndModes) {
    const struct {
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"p1\nf3\naw\nn/a\n", {"/a"}},
        {"p1\nf3\nau\nn/a", {"/a"}},  // last line without a line feed
        {"p1\nf3\nar\nn/a\n", {}},
        {"p1\r\nf3\r\naw\r\nn/a b\r\n", {"/a b"}},
        {"p1\nf3\naw\nf4\nn/b\n", {}},  // the mode belongs to another descriptor
        {"p1\nf3\naw\nn/a\nf4\nar\nn/b\nf5\nau\nn/c\np2\nf1\naw\n\nn/d\n", {"/a", "/c", "/d"}},
        {"p1\nf3\nar\naw\nn/x\nn/y\n", {"/y"}},  // later fields replace earlier ones
        {"p1\nf3\na \nn/a\n", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lsof_writers(c.text), c.names) << c.text;
}

}  // namespace
}  // namespace tundro::watch
