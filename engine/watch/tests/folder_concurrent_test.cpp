// Watch folders on real folders with the real clock and file events: the folder's task runs
// on its own thread while files are written, renamed in and deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/watch/tests/watch_support.h"
#include "testkit/support.h"

namespace tundro::watch {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;

class WatchedFolder : public WatchStandinTest {
  protected:
    void SetUp() override {
        WatchStandinTest::SetUp();
        WatchTuning tuning;
        // Far above the slow copy's 150 ms pauses: on a loaded machine its writer can be kept
        // off the processor for a second or more.
        tuning.settle = 3s;
        tuning.poll_busy = 100ms;
        tuning.poll_idle = 1h;  // only file events can make a quiet folder look sooner
        tuning.debounce = 20ms;
        auto w = Watch::add(env(std::make_shared<SteadyClock>()), folder_of(folder), tuning);
        ASSERT_TRUE(w.has_value());
        watch.emplace(std::move(*w));
        task = std::jthread([this] { watch->run(hooks); });
    }
    void TearDown() override {
        if (watch) watch->stop();
        task = {};
    }

    std::vector<PlannedFile> handed() const {
        std::vector<PlannedFile> files;
        for (const auto& job : sends->created()) {
            files.insert(files.end(), job->files.begin(), job->files.end());
        }
        return files;
    }
    // Waits (at most a generous guard) until `n` files have been handed to sends.
    std::vector<PlannedFile> handed(std::size_t n) const {
        const auto guard = std::chrono::steady_clock::now() + 60s;
        while (handed().size() < n && std::chrono::steady_clock::now() < guard) {
            std::this_thread::sleep_for(10ms);
        }
        return handed();
    }

    std::optional<Watch> watch;
    std::jthread task;
};

TEST_F(WatchedFolder, AFileCopiedInSlowlyIsSentOnceWhenItSettles) {
    const fs::path file = folder / "slow.mov";
    const pid_t writer = ::fork();
    if (writer == 0) {
        // A copy that pauses longer than a pass between writes, but less than the settle time.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int i = 0; i < 12; ++i) {
            ::write(fd, "0123456789", 10);
            ::usleep(150'000);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    const auto files = handed(1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].size, 120u);  // never a part of it
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(handed().size(), 1u);  // and once
}

TEST_F(WatchedFolder, RenamesInAreNoticedAndSkippedNamesNeverSent) {
    std::this_thread::sleep_for(200ms);  // the quiet folder's task now sleeps for poll_idle
    write_file(root / "outside.mov", 5);
    write_file(root / "hidden" / ".clip.mov", 1);
    fs::create_directories(folder / "Media Cache");
    write_file(folder / "Media Cache" / "x.mov", 1);
    write_file(folder / "render.tmp", 1);
    fs::rename(root / "hidden" / ".clip.mov", folder / ".clip.mov");
    fs::rename(root / "outside.mov", folder / "in.mov");
    const auto files = handed(1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rel_path, "in.mov");
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(handed().size(), 1u);
}

TEST_F(WatchedFolder, AFolderDeletedAndMadeAgainKeepsWorking) {
    write_file(folder / "Day 1" / "a.mov", 3);
    ASSERT_EQ(handed(1).size(), 1u);
    fs::remove_all(folder);
    const auto guard = std::chrono::steady_clock::now() + 20s;
    while (watch->view().state != WatchState::missing && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(watch->view().state, WatchState::missing);
    fs::create_directories(folder / "Day 2");
    std::this_thread::sleep_for(300ms);  // found again, its watcher back on
    write_file(folder / "Day 2" / "b.mov", 4);
    const auto files = handed(2);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].rel_path, "Day 2/b.mov");
    EXPECT_EQ(watch->view().state, WatchState::watching);
}

TEST(FolderEventsTree, NewFoldersAreWatchedAndGoneOnesDropped) {
    const testkit::TempDir dir;
    fs::create_directories(dir / "a" / "b");
    fs::create_directories(dir / ".git" / "objects");
    base::Notify woke;
    auto events = FolderEvents::start(dir.path(), [&] { woke.notify(); });
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(events->watches(), 3u);  // the root, a and a/b; never inside .git
    fs::create_directories(dir / "c" / "d");
    ASSERT_TRUE(woke.wait_for(std::stop_token{}, 10s));
    while (woke.wait_for(std::stop_token{}, 200ms)) {
    }
    write_file(dir / "c" / "d" / "x.mov", 1);  // inside a folder made after the start
    EXPECT_TRUE(woke.wait_for(std::stop_token{}, 10s));
    EXPECT_EQ(events->watches(), 5u);
    fs::remove_all(dir / "a");
    EXPECT_TRUE(woke.wait_for(std::stop_token{}, 10s));
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (events->watches() != 3u && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(events->watches(), 3u);
    EXPECT_TRUE(events->alive());

    // The root deleted and made again at once: a new folder the watcher cannot see.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    const auto gone = std::chrono::steady_clock::now() + 10s;
    while (events->alive() && std::chrono::steady_clock::now() < gone) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(events->alive());
}

// A watched folder given as a symbolic link is followed at its root; a link further down is
// not entered.
TEST(FolderEventsTree, ARootGivenAsALinkIsFollowedButNotLinksBelowIt) {
    const testkit::TempDir dir;
    fs::create_directories(dir / "real" / "sub");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "real", dir / "link");
    fs::create_directory_symlink(dir / "elsewhere", dir / "real" / "inner");
    base::Notify woke;
    auto events = FolderEvents::start(dir / "link", [&] { woke.notify(); });
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(events->watches(), 2u);  // the root and sub; not what inner points to
    write_file(dir / "real" / "x.mov", 1);
    EXPECT_TRUE(woke.wait_for(std::stop_token{}, 10s));
    EXPECT_TRUE(events->alive());
}

// A folder whose look hangs (a dead network mount) holds one thread however often it is
// asked about; other folders are looked at meanwhile, and once the look ends the next call
// looks again.
TEST(PresentLooks, AHungLookIsWaitedOnNotStartedAgain) {
    Looks looks;
    std::atomic<int> started = 0;
    std::atomic<bool> hang = true;
    const auto hanging = [&] {
        ++started;
        while (hang)
            std::this_thread::sleep_for(1ms);
        return true;
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(looks.answer("/dead", hanging, 20ms));
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(looks.answer(
        "/alive", [] { return true; }, 10s));
    EXPECT_FALSE(looks.answer(
        "/other", [] { return false; }, 10s));
    hang = false;
    // The hung look's own answer, or a new look's: either way an answer now.
    EXPECT_TRUE(looks.answer("/dead", hanging, 10s));
    EXPECT_TRUE(looks.answer(
        "/dead", [] { return true; }, 10s));
    EXPECT_LE(started, 2);
}

}  // namespace
}  // namespace tundro::watch
