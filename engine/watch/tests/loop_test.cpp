// The watch loop's rules on a clock moved by hand: settling, growing files, holds, batches,
// the cap and the choice of wait. Sends go to a recording double; the send status comes from
// the stand-in.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/watch/tests/watch_support.h"
#include "testkit/support.h"

namespace tundro::watch {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;
using nlohmann::json;

// A fixture that runs the watch loop one pass at a time: watch() adds the folder on first use,
// pass() does a single look and returns the wait the loop chose, and batches() reads back what
// reached the recording double. Time moves for the loop only when a test advances the clock, so
// limits can be checked one second before and exactly at their boundary.
class WatchLoop : public WatchStandinTest {
  protected:
    void SetUp() override {
        WatchStandinTest::SetUp();
        // Without the open-for-writing check, settling rests on size, modification time and the
        // clock. A test that wants the check turns it on before its first watch() call.
        tuning.check_open = false;
    }

    // Adds the folder lazily with the tuning as it is at that moment, so later changes to the
    // fixture's tuning do not reach it. The moment matters for files too: those written before the
    // first call are already there when the folder is added, and then the folder waits for
    // confirm().
    Watch& watch() {
        if (!watch_) {
            auto w = Watch::add(env(clock), folder_of(folder), tuning);
            EXPECT_TRUE(w.has_value());
            watch_ = std::move(*w);
        }
        return *watch_;
    }
    Inner& inner() { return *watch().inner(); }
    // Zero means the loop should go again at once. A pass that hands off a batch returns zero, and
    // the next pass runs that batch.
    std::optional<Duration> pass() { return inner().pass(hooks, events); }
    // Batches created so far, each as its files' relative paths.
    std::vector<std::vector<std::string>> batches() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& job : sends->created()) {
            auto& b = out.emplace_back();
            // Growing files get a suffix, so one comparison checks the names, their order and the
            // way each was handed off.
            for (const auto& f : job->files)
                b.push_back(f.rel_path + (f.growing ? " growing" : ""));
        }
        return out;
    }

    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    WatchTuning tuning;
    // Passed to every pass by reference and kept between them. Tests that drop watch_ reset this
    // too, so a new watch does not start with the old one's events.
    std::unique_ptr<FolderEvents> events;
    std::optional<Watch> watch_;
};

void set_mtime_ns(const fs::path& p, std::int64_t ns) {
    // Only the modification time changes; UTIME_OMIT leaves the access time alone. The split into
    // seconds and nanoseconds needs ns >= 0, because a negative remainder is not a valid tv_nsec.
    const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The last change is seen at 58 s on the test's clock, so the pass at 87 s (29 s later) must still
// send nothing and the one at 88 s must hand a.txt off.
TEST_F(WatchLoop, AFileIsHandedOffOnceUnchangedForTheSettleTime) {
    // Called while the folder is empty, so that it needs no confirm() before files can go.
    watch();
    write_file(folder / "a.txt", 4);
    write_file(folder / "empty.txt", 0);
    set_mtime_ns(folder / "a.txt", 1'700'000'000'000'000'000);
    EXPECT_EQ(pass(), tuning.poll_busy);  // pending files: look again soon
    clock->advance(29s);
    pass();
    write_file(folder / "a.txt", 5);  // a change starts the settle time again
    pass();
    clock->advance(29s);
    pass();
    set_mtime_ns(folder / "a.txt", 1'700'000'000'000'000'001);  // so does 1 ns of mtime
    pass();
    clock->advance(29s);
    pass();
    EXPECT_TRUE(batches().empty());
    clock->advance(1s);
    EXPECT_EQ(pass(), Duration::zero());  // handed off: the batch runs at once
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"a.txt"}}));
    EXPECT_EQ(pass(), Duration::zero());  // the batch's run
    clock->advance(1h);
    pass();
    EXPECT_EQ(batches().size(), 1u);  // the empty file never settles; a.txt is known
    EXPECT_EQ(watch().view().sent_count, 1u);
    EXPECT_EQ(watch().view().pending_count, 1u);
}

// Each case grows a file from 4 to 8 bytes between two passes only 5 s apart. That is well short
// of the settle time, so a handoff can only have come by the growing route.
TEST_F(WatchLoop, GrowingVideosGoEarlyOnlyWhenNobodyWritesThem) {
    const struct {
        std::string name;
        bool grows;
        bool held_open;
        bool growing_handoff;
    } cases[] = {
        {"rec.mov", true, false, true},
        {"rec.mov", false, false, false},  // the service refused growing uploads
        {"rec.mov", true, true, false},    // still open for writing here
        {"notes.txt", true, false, false},
    };
    tuning.check_open = true;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(n));
        const fs::path dir = folder / std::to_string(n++);
        fs::create_directories(dir);
        watch_.reset();
        events.reset();
        sends->set_grows(c.grows);
        // Batches of earlier cases stay recorded, so a handoff shows as an increase over this
        // count.
        const std::size_t before = sends->created().size();
        // Written before watch() adds the folder, which can therefore start unconfirmed; without
        // confirm() nothing could go, whatever the case expects.
        write_file(dir / c.name, 4);
        // Everything else in the folder was handed off or known by now.
        watch().confirm();
        // Growth is a difference between two passes, so this one has to record the 4 bytes first.
        pass();
        pid_t writer = -1;
        if (c.held_open) {
            // The child keeps its descriptor open by pausing for ever, so the file is still open
            // for writing when the pass looks. It never exits by itself and has to be killed and
            // reaped below.
            writer = ::fork();
            if (writer == 0) {
                const int fd = ::open((dir / c.name).c_str(), O_WRONLY | O_APPEND);
                ::write(fd, "more", 4);
                for (;;)
                    ::pause();
            }
            // Wait for the child's write to land: a pass that came earlier would see an unchanged
            // file and prove nothing about the open descriptor.
            while (fs::file_size(dir / c.name) < 8)
                ::usleep(1000);
        } else {
            // The temporary stream closes at the end of the statement, so nobody holds the file
            // open when the pass runs.
            std::ofstream(dir / c.name, std::ios::app) << "more";
        }
        clock->advance(5s);
        pass();
        const bool handed = sends->created().size() > before;
        EXPECT_EQ(handed, c.growing_handoff);
        if (handed) {
            EXPECT_TRUE(sends->created().back()->files.front().growing);
        }
        if (writer > 0) {
            ::kill(writer, SIGKILL);
            ::waitpid(writer, nullptr, 0);
        }
    }
}

TEST_F(WatchLoop, RefusedStatusCallsHold) {
    const struct {
        int status;
        json body;
        Duration hold;
        // No value means the view must show no error. "need the message" is a marker for any error
        // at all, and other text must match exactly.
        std::optional<std::string> message;
    } cases[] = {
        {503, json::object(), 60s, std::nullopt},
        {401, json::object(), 60s, "Sign in to keep going."},
        {403, {{"code", "forbidden"}}, 300s, "need the message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A new watch on an emptied folder, so neither a hold nor a file of the previous case
        // carries over.
        watch_.reset();
        events.reset();
        fs::remove_all(folder);
        fs::create_directories(folder);
        watch();
        write_file(folder / "a.txt", 4);
        pass();
        // a.txt has now settled, so the next pass has a candidate and asks for the send status,
        // which is the call the fault answers.
        clock->advance(30s);
        testkit::Fault fault;
        fault.kind = testkit::FaultKind::Status;
        fault.path = "/rest/v1/rpc/transfer_send_status";
        fault.status = c.status;
        fault.body = c.body.dump();
        fault.times = 0;
        standin().add_fault(fault);
        const auto wait = pass();
        // From here the service would answer normally, so only the hold itself can keep a.txt
        // back.
        standin().clear_faults();
        EXPECT_TRUE(batches().empty());
        // A folder with a pending file still looks every poll_busy during the hold.
        EXPECT_EQ(wait, tuning.poll_busy);
        const auto error = watch().view().error;
        if (c.message == std::nullopt) {
            EXPECT_EQ(error, std::nullopt);
        } else if (*c.message == "need the message") {
            EXPECT_TRUE(error.has_value());
        } else {
            EXPECT_EQ(error, c.message);
        }
        // A wake during the hold rescans but hands off nothing, nor asks the service.
        const std::size_t asked = status_calls(standin());
        // For 403 this is 299 s after the refusal: still nothing is sent or asked. One second
        // later, at the full 300 s, the file goes.
        clock->advance(c.hold - 1s);
        pass();
        EXPECT_TRUE(batches().empty());
        EXPECT_EQ(status_calls(standin()), asked);
        clock->advance(1s);
        pass();
        EXPECT_EQ(batches().size(), 1u);
        // Forget the recorded batch, since the next case expects batches() to start empty.
        sends->restart({});
    }
}

TEST_F(WatchLoop, BatchesHoldAtMostBatchFilesGrowingFirst) {
    watch();
    // The zero padding makes byte order the same as number order, which the expected positions
    // below rely on.
    for (int i = 0; i < 501; ++i)
        write_file(folder / fmt::format("f{:03}.txt", i), 1);
    write_file(folder / "rec.mov", 1);
    pass();
    std::ofstream(folder / "rec.mov", std::ios::app) << "x";
    clock->advance(30s);
    EXPECT_EQ(pass(), Duration::zero());
    // 502 files are ready and a batch takes 500: rec.mov, then the 499 files f000 to f498. f499
    // and f500 are left for the second batch.
    auto b = batches();
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(b[0].size(), 500u);
    EXPECT_EQ(b[0][0], "rec.mov growing");
    EXPECT_EQ(b[0][1], "f000.txt");
    EXPECT_EQ(b[0][499], "f498.txt");
    pass();  // runs the first batch
    EXPECT_EQ(pass(), Duration::zero());
    b = batches();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1], (std::vector<std::string>{"f499.txt", "f500.txt"}));
}

TEST_F(WatchLoop, AVideoThatGrewAndThenSettledGoesOnceAsASettledFile) {
    watch();
    for (const char* name : {"a.txt", "m.mov", "rec.mov", "z.txt"})
        write_file(folder / name, 1);
    sends->set_grows(false);  // rec.mov grows while growing uploads are refused
    pass();
    std::ofstream(folder / "rec.mov", std::ios::app) << "x";
    pass();
    EXPECT_TRUE(batches().empty());
    // Growing uploads are allowed again before rec.mov settles. If its earlier growth still
    // counted, it would be listed as growing instead of going as a settled file.
    sends->set_grows(true);
    clock->advance(30s);
    std::ofstream(folder / "m.mov", std::ios::app) << "x";  // grows now: not settled
    EXPECT_EQ(pass(), Duration::zero());
    EXPECT_EQ(
        batches(),
        (std::vector<std::vector<std::string>>{{"m.mov growing", "a.txt", "rec.mov", "z.txt"}}));
}

TEST_F(WatchLoop, FilesThatGoAwayAreNoLongerObserved) {
    watch();
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
        write_file(folder / name, 1);
    // A fixed time lets b.txt return later with the same size and modification time, so only a
    // dropped observation can make it count as new.
    set_mtime_ns(folder / "b.txt", 1'700'000'000'000'000'000);
    pass();
    fs::remove(folder / "b.txt");  // between files that stay
    fs::remove(folder / "d.txt");  // after the last one that stays
    clock->advance(20s);
    pass();
    EXPECT_EQ(watch().view().pending_count, 2u);
    // b.txt comes back exactly as it was: it is new again and settles from now.
    write_file(folder / "b.txt", 1);
    set_mtime_ns(folder / "b.txt", 1'700'000'000'000'000'000);
    pass();
    clock->advance(10s);
    EXPECT_EQ(pass(), Duration::zero());
    // a.txt and c.txt were first seen 30 s ago, b.txt only 10 s ago. Had its old sighting
    // survived, it would be in this batch too.
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"a.txt", "c.txt"}}));
}

TEST_F(WatchLoop, AFileSentBeforeAQuitIsNotSentAgain) {
    watch();
    write_file(folder / "a.txt", 4);
    pass();
    clock->advance(30s);
    EXPECT_EQ(pass(), Duration::zero());
    pass();  // the batch's run
    ASSERT_EQ(batches(), (std::vector<std::vector<std::string>>{{"a.txt"}}));

    // The app quits and starts again: the folder is read back from the ledger.
    watch_.reset();
    events.reset();
    auto all = Watch::load_all(env(clock), tuning);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 1u);
    watch_ = all->front();
    inner().adopt(hooks);
    write_file(folder / "b.txt", 4);
    pass();
    clock->advance(1h);
    EXPECT_EQ(pass(), Duration::zero());
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"a.txt"}, {"b.txt"}}));
    // Only a.txt counts: b.txt was just handed off, and its batch would run in the next pass.
    EXPECT_EQ(watch().view().sent_count, 1u);
}

TEST_F(WatchLoop, TheCapAndItsRecheck) {
    watch();
    answer_status(standin(), {{"cap_reached", false}, {"remaining_bytes", 5}});
    // b.txt would fit in the 5 bytes left, but it does not go ahead of a.txt, which comes first
    // and is too large.
    write_file(folder / "a.txt", 10);  // larger than what is left: nothing goes
    write_file(folder / "b.txt", 1);
    pass();
    clock->advance(30s);
    EXPECT_EQ(pass(), tuning.poll_busy);
    EXPECT_TRUE(batches().empty());
    EXPECT_EQ(watch().view().state, WatchState::cap);

    // Asked again only every hold_long.
    const std::size_t asked = status_calls(standin());
    clock->advance(299s);
    pass();
    EXPECT_EQ(status_calls(standin()), asked);
    // With no files left to send, the question asked below can only come from the recheck
    // interval.
    fs::remove(folder / "a.txt");
    fs::remove(folder / "b.txt");
    answer_status(standin(), {{"cap_reached", false}, {"remaining_bytes", 0}});
    clock->advance(1s);
    EXPECT_EQ(pass(), tuning.poll_idle);  // asked with no candidates: still no room
    EXPECT_EQ(status_calls(standin()), asked + 1);
    EXPECT_EQ(watch().view().state, WatchState::cap);
    clock->advance(299s);
    pass();
    EXPECT_EQ(status_calls(standin()), asked + 1);  // the interval restarted

    // Either answer alone keeps the cap: no bytes remaining, as before, or cap_reached even with
    // 100 bytes left.
    answer_status(standin(), {{"cap_reached", true}, {"remaining_bytes", 100}});
    clock->advance(1s);
    pass();
    EXPECT_EQ(watch().view().state, WatchState::cap);

    answer_status(standin(), {{"cap_reached", false}, {"remaining_bytes", 100}});
    clock->advance(300s);
    pass();
    EXPECT_EQ(watch().view().state, WatchState::watching);
    // The state is checked in the shared row as well as in the view.
    EXPECT_EQ(watch().inner()->row.lock()->state, "watching");
}

TEST_F(WatchLoop, WithoutRemainingBytesOnlyTheBatchSizeLimits) {
    // A missing remaining_bytes means no byte limit, not zero bytes left; the file of 1,048,576
    // bytes goes.
    answer_status(standin(), {{"cap_reached", false}});
    watch();
    write_file(folder / "big.txt", 1 << 20);
    pass();
    clock->advance(30s);
    pass();
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"big.txt"}}));
    EXPECT_EQ(watch().view().state, WatchState::watching);
}

TEST_F(WatchLoop, AnUnconfirmedFolderObservesButSendsNothing) {
    write_file(folder / "old.txt", 3);
    watch();
    EXPECT_FALSE(inner().row.lock()->confirmed);
    EXPECT_EQ(pass(), tuning.poll_idle);
    clock->advance(1h);
    pass();
    EXPECT_TRUE(batches().empty());
    watch().confirm();
    // The clock has not moved since confirm(), so the file goes on the strength of what was
    // observed before it; confirming does not restart the settle time.
    EXPECT_EQ(pass(), Duration::zero());
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"old.txt"}}));
}

TEST_F(WatchLoop, AMissingFolderIsLookedForOftenAndKeepsItsObservations) {
    watch();
    write_file(folder / "a.txt", 4);
    pass();
    clock->advance(20s);
    fs::rename(folder, root / "elsewhere");
    EXPECT_EQ(pass(), tuning.poll_busy);
    EXPECT_EQ(watch().view().state, WatchState::missing);
    EXPECT_EQ(watch().view().error, "Can't find Drop. It was moved or disconnected.");
    // Renaming the folder leaves a.txt's size and time as they were. First seen at 0 s and back at
    // 30 s, it is due at once; if the missing pass had dropped it, it would only start settling
    // now.
    fs::rename(root / "elsewhere", folder);
    clock->advance(10s);
    pass();  // back, and a.txt kept its first sighting: it has settled
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"a.txt"}}));
    EXPECT_EQ(watch().view().state, WatchState::watching);
}

}  // namespace
}  // namespace tundro::watch
