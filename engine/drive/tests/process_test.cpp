#include "engine/drive/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "testkit/support.h"

namespace tundro::drive {
namespace {

using namespace std::chrono_literals;
using E = DriveEvent;

// A helper program written for the test: `body` is the shell code; $LOG is a file in the
// test's folder that the script may append to.
class FakeHelper {
  public:
    // The log path sits between single quotes in the script, so spaces in the temporary folder's
    // name do no harm, but a single quote in it would end the string early.
    explicit FakeHelper(const std::string& body) {
        std::ofstream out(program());
        out << "#!/bin/sh\nLOG='" << log_path().string() << "'\n" << body << "\n";
        // Closing flushes the script and gives up the write handle before anything runs it; Linux
        // can refuse to execute a file that is still open for writing.
        out.close();
        ::chmod(program().c_str(), 0755);
    }
    std::filesystem::path program() const { return dir_ / "tundro-drive"; }
    std::filesystem::path log_path() const { return dir_ / "received"; }
    // A log that was never created reads as an empty string, so a test that must tell "not run"
    // from "received nothing" checks for the file itself.
    std::string received() const {
        std::ifstream in(log_path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    testkit::TempDir dir_;
};

// Writes every line it receives to $LOG, answers start with started, ends on stop.
constexpr const char* kEcho = R"(
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$LOG"
  case "$line" in
    *'"op":"stop"'*) exit 0 ;;
    *'"op":"start"'*) printf '{"event":"started","req":1,"version":1}\n' ;;
  esac
done)";

// The log callback's lines. The relay threads are detached and may outlive a test, so they
// share the lines rather than point into the test.
struct Logged {
    std::shared_ptr<base::Guarded<std::vector<std::string>>> lines =
        std::make_shared<base::Guarded<std::vector<std::string>>>();
    LogFn fn() const {
        // The callback captures its own shared pointer, which keeps the list alive after the
        // Logged object is gone.
        return [lines = lines](const std::string& line) { lines->lock()->push_back(line); };
    }
    // The copy is made while the temporary lock is held, so the caller gets a snapshot that later
    // lines don't change.
    std::vector<std::string> all() const { return *lines->lock(); }
    // All lines once `n` have arrived (or what there is after a few seconds).
    std::vector<std::string> wait_for(std::size_t n) const {
        // 500 rounds of 10 ms give about 5 seconds. The lock taken in the condition is released
        // before the sleep, so relay threads can add lines meanwhile.
        for (int i = 0; i < 500 && lines->lock()->size() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return all();
    }
};

// The grace a helper gets to stop is `waits` times 10 ms: 500 gives 5 s, 200 gives 2 s and 5 gives
// 50 ms.
ProcessOptions quick_stop(int waits) {
    return ProcessOptions{waits, 10ms};
}

// Takes a fresh request number on each call, so two starts in one test are distinct operations.
// The echo script answers with req 1 whatever number it was sent.
Op start() {
    return Op::Start{next_req(), 1, "org", "Org", "/tmp/cache", 0, ""};
}

// Collects up to and including Exited. A gap of 20 s without an event also ends the loop, so a
// lost Exited shows up as a wrong count or last event instead of a hang.
std::vector<E> events_until_exited(EventReceiver& rx) {
    std::vector<E> out;
    while (auto e = rx.recv_for(20s)) {
        out.push_back(std::move(*e));
        if (out.back().get<E::Exited>() != nullptr) break;
    }
    return out;
}

// Signal 0 delivers nothing and only tests whether the pid can be signalled. A zombie still counts
// as present, so after a shutdown this also proves that the child was collected.
bool process_gone(int pid) {
    return ::kill(pid, 0) != 0;
}

// Waits until the child has ended (a zombie not yet collected counts), without collecting it.
bool wait_ended(int pid) {
    for (int i = 0; i < 2000; ++i) {
        // With WNOHANG and no ended child, waitid succeeds and leaves si_pid at 0, so the struct
        // is zeroed on each round and the pid compared below. WNOWAIT leaves the zombie for the
        // wrapper to collect.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            return true;  // already collected
        }
        if (info.si_pid == pid) return true;
        std::this_thread::sleep_for(10ms);
    }
    // Reached after 2000 rounds of 10 ms, about 20 s, with the child still running.
    return false;
}

TEST(ProcessHelper, OperationsBeforeStartFailAndStartNothing) {
    FakeHelper fake(kEcho);
    Logged log;
    ProcessHelper helper(fake.program(), log.fn(), quick_stop(500));
    EXPECT_TRUE(helper.installed());
    const auto sent = helper.send(Op::ClearCache{next_req()});
    EXPECT_EQ(sent.error(), DriveError(DriveError::Failed{}));
    EXPECT_FALSE(helper.pid().has_value());
    // The echo script creates this file with the first line it reads, so its absence backs up the
    // missing pid: the refused operation was not delivered.
    EXPECT_FALSE(std::filesystem::exists(fake.log_path()));
    helper.shutdown();  // nothing running: returns at once
}

TEST(ProcessHelper, StartSpawnsOnceAndLinesReachTheHelper) {
    FakeHelper fake(kEcho);
    Logged log;
    ProcessHelper helper(fake.program(), log.fn(), quick_stop(500));
    auto rx = helper.take_events();
    ASSERT_TRUE(rx.has_value());
    // The receiver is handed out once; a second request gets nothing, which leaves a single reader
    // for the events.
    EXPECT_FALSE(helper.take_events().has_value());

    ASSERT_TRUE(helper.send(start()).has_value());
    const auto pid = helper.pid();
    ASSERT_TRUE(pid.has_value());
    // A start while the helper runs is passed on as another line to the same process, hence the
    // unchanged pid here and the two Started events below.
    ASSERT_TRUE(helper.send(start()).has_value());
    EXPECT_EQ(helper.pid(), pid);
    ASSERT_TRUE(helper.send(Op::ClearCache{77}).has_value());

    helper.shutdown();
    helper.shutdown();  // a second shutdown does nothing
    EXPECT_FALSE(helper.pid().has_value());
    EXPECT_TRUE(process_gone(*pid));

    // Events are read after the shutdown on purpose: those already produced stay queued in the
    // receiver. Two starts give two Started, ClearCache gets no answer from the script, and Exited
    // makes three.
    const auto events = events_until_exited(*rx);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NE(events[0].get<E::Started>(), nullptr);
    EXPECT_NE(events[1].get<E::Started>(), nullptr);
    EXPECT_NE(events[2].get<E::Exited>(), nullptr);
    EXPECT_FALSE(rx->recv_for(50ms).has_value());

    const auto received = fake.received();
    EXPECT_NE(received.find("{\"op\":\"clear_cache\",\"req\":77}\n"), std::string::npos);
    // The stop line comes last, so what was queued before the shutdown was written ahead of it.
    EXPECT_TRUE(received.ends_with("{\"op\":\"stop\"}\n")) << received;
}

// Of seven output lines, the two blank ones vanish, "not json" and the capitalised "Started" are
// logged as unknown, and three become events. The last of those has no newline, so text left at
// end of output must still be parsed.
TEST(ProcessHelper, ReaderSurvivesBlankJunkAndInvalidUtf8) {
    FakeHelper fake(R"(
printf '\n   \n{"event":"started"}\nnot json\n{"event":"error","code":"x","message":"a\377b"}\n'
printf '{"event":"Started"}\n{"event":"removed_locally","project_id":"p","path":"q"}'
printf 'oops\n' >&2
printf '\377\n' >&2
)");
    Logged log;
    ProcessHelper helper(fake.program(), log.fn(), quick_stop(500));
    auto rx = helper.take_events();
    // The script may end before its start line is written; what it printed still counts.
    (void)helper.send(start());
    const auto events = events_until_exited(*rx);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], E(E::Started{}));
    // The byte 0xFF becomes U+FFFD, three bytes in UTF-8. The literal is split because "b" is a
    // hex digit and would otherwise be read as part of the \xBD escape.
    EXPECT_EQ(events[1], E(E::Error{std::nullopt, std::nullopt, "x",
                                    "a\xEF\xBF\xBD"
                                    "b"}));
    EXPECT_EQ(events[2], E(E::RemovedLocally{"p", "q"}));
    EXPECT_EQ(events[3], E(E::Exited{helper.process()}));
    helper.shutdown();

    // Error output is relayed apart from the events, so its lines may still be on their way when
    // Exited has been read. Four are due: two unknown events and two relayed lines.
    const auto lines = log.wait_for(4);
    std::vector<std::string> unknown;
    std::vector<std::string> relayed;
    for (const auto& l : lines) {
        if (l.starts_with("drive: an event ORVEL Tundro doesn't know ("))
            unknown.push_back(l);
        else
            relayed.push_back(l);
    }
    EXPECT_EQ(unknown.size(), 2u);  // "not json" and the unknown name
    EXPECT_EQ(relayed, (std::vector<std::string>{"drive: oops", "drive: \xEF\xBF\xBD"}));
}

// This script serves one line and exits, so each start yields exactly Started and Exited. The same
// receiver carries the events of both processes.
TEST(ProcessHelper, RestartAfterTheHelperExits) {
    FakeHelper fake(R"(
IFS= read -r line
printf '%s\n' "$line" >> "$LOG"
printf '{"event":"started"}\n')");
    Logged log;
    ProcessHelper helper(fake.program(), log.fn(), quick_stop(500));
    auto rx = helper.take_events();
    ASSERT_TRUE(helper.send(start()).has_value());
    const auto first = helper.pid();
    ASSERT_EQ(events_until_exited(*rx).size(), 2u);
    ASSERT_TRUE(wait_ended(*first));
    // The process is gone: only a start brings a helper back.
    EXPECT_FALSE(helper.send(Op::Mount{next_req(), "p", "P", std::nullopt, std::nullopt}));
    ASSERT_TRUE(helper.send(start()).has_value());
    EXPECT_NE(helper.pid(), first);
    ASSERT_EQ(events_until_exited(*rx).size(), 2u);
    helper.shutdown();
}

// Ignored signals stay ignored across exec, so the sleep that replaces the shell also outlives
// TERM and INT. Closing the input merely ends the read loop, which leaves a forced kill as the way
// out.
TEST(ProcessHelper, HelperThatIgnoresStopIsKilled) {
    FakeHelper fake(R"(
trap '' TERM INT
while IFS= read -r line; do printf '%s\n' "$line" >> "$LOG"; done
exec sleep 600)");
    Logged log;
    // Two seconds of grace, so a busy machine's shell still logs the stop before the kill.
    ProcessHelper helper(fake.program(), log.fn(), quick_stop(200));
    auto rx = helper.take_events();
    ASSERT_TRUE(helper.send(start()).has_value());
    const auto pid = *helper.pid();
    helper.shutdown();
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(fake.received().ends_with("{\"op\":\"stop\"}\n"));
    // The script prints nothing, so Exited is the sole event.
    EXPECT_EQ(events_until_exited(*rx).size(), 1u);
}

TEST(ProcessHelper, AHelperThatClosedItsInputIsEndedWithoutKillingTheApp) {
    // The input closes only after the first line is read, so that line's write cannot race it.
    FakeHelper fake(R"(
IFS= read -r line
exec 0<&-
printf '{"event":"started"}\n'
exec sleep 600)");
    Logged log;
    ProcessHelper helper(fake.program(), log.fn(), quick_stop(5));
    auto rx = helper.take_events();
    ASSERT_TRUE(helper.send(start()).has_value());
    const auto pid = *helper.pid();
    ASSERT_TRUE(rx->recv_for(20s).has_value());  // its input is closed now
    // The write breaks on the writer's thread; the helper can take no more work and is ended
    // as a crash would end it.
    const std::string big(1 << 20, 'x');
    (void)helper.send(Op::Mount{next_req(), "p", big, std::nullopt, std::nullopt});
    // Writing to a pipe with no reader raises SIGPIPE, whose default action would end this test
    // process. Getting an Exited event instead shows that the broken write stayed contained.
    const auto events = events_until_exited(*rx);
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().get<E::Exited>(), nullptr);
    EXPECT_TRUE(wait_ended(pid));
    EXPECT_FALSE(helper.send(Op::ClearCache{next_req()}));
    helper.shutdown();
}

TEST(ProcessHelper, SendsNeverWaitForAHelperThatStopsReading) {
    FakeHelper fake("exec sleep 600");
    Logged log;
    auto options = quick_stop(5);
    // 8 MiB. The twelve lines sent below hold a little over 1 MiB each, more than 12 MiB in all,
    // so with a script that never reads the last one cannot fit.
    options.queue_limit = 8u << 20;
    ProcessHelper helper(fake.program(), log.fn(), options);
    auto rx = helper.take_events();
    ASSERT_TRUE(helper.send(start()).has_value());
    const auto pid = *helper.pid();
    // Far more than the pipe holds: each send only queues its line.
    const std::string big(1 << 20, 'x');
    // The sends run on another thread so that one blocked on the pipe is noticed as a timeout by
    // the wait below.
    auto sending = std::async(std::launch::async, [&] {
        std::vector<bool> sent;
        for (int i = 0; i < 12; ++i) {
            sent.push_back(helper.send(Op::Mount{next_req(), "p", big, std::nullopt, std::nullopt})
                               .has_value());
        }
        return sent;
    });
    ASSERT_EQ(sending.wait_for(60s), std::future_status::ready) << "a send waits on the helper";
    const auto sent = sending.get();
    // The queue takes what fits in its limit and refuses the rest.
    EXPECT_TRUE(sent.front());
    EXPECT_FALSE(sent.back());
    // A full queue refuses the operation but leaves the helper running; the caller sees an error
    // and the process stays.
    EXPECT_FALSE(process_gone(pid));
    auto stopped = std::async(std::launch::async, [&] { helper.shutdown(); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "shutdown hangs";
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(helper.pid().has_value());
}

// One line of 1 MiB is more than the pipe takes while the script sleeps, so the write makes no
// progress and the 1 s limit runs out.
TEST(ProcessHelper, AHelperThatTakesNothingForTheStallLimitIsEndedAsACrash) {
    FakeHelper fake("exec sleep 600");
    Logged log;
    auto options = quick_stop(5);
    options.stall_limit = 1s;
    ProcessHelper helper(fake.program(), log.fn(), options);
    auto rx = helper.take_events();
    ASSERT_TRUE(helper.send(start()).has_value());
    const auto pid = *helper.pid();
    const std::string big(1 << 20, 'x');
    // The send succeeds because the line is merely queued; the failure is reported later, through
    // Exited and the log.
    ASSERT_TRUE(helper.send(Op::Mount{next_req(), "p", big, std::nullopt, std::nullopt}));
    const auto events = events_until_exited(*rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], E(E::Exited{helper.process()}));
    EXPECT_TRUE(wait_ended(pid));
    EXPECT_EQ(log.wait_for(1),
              std::vector<std::string>{"drive: the helper took nothing for 1 s; it is stopped"});
    // A start brings a new helper, as after any exit.
    ASSERT_TRUE(helper.send(start()).has_value());
    EXPECT_NE(helper.pid(), pid);
    helper.shutdown();
}

// The file is looked up on each call rather than remembered from construction, so removing it
// changes the answer, and a start then fails as an error value.
TEST(ProcessHelper, InstalledFollowsTheProgramFile) {
    FakeHelper fake(kEcho);
    ProcessHelper helper(fake.program(), [](const std::string&) {});
    EXPECT_TRUE(helper.installed());
    std::filesystem::remove(fake.program());
    EXPECT_FALSE(helper.installed());
    EXPECT_EQ(helper.send(start()).error(), DriveError(DriveError::Failed{}));
}

#ifdef TUNDRO_DRIVE_PROGRAM
// Built only when the macro names a real helper program. Start, clear and stop are sent without
// waiting between them, so this also checks that the helper answers what came before the stop
// before it exits.
TEST(ProcessHelper, RealHelperStartsAnswersAndStops) {
    testkit::TempDir cache;
    Logged log;
    ProcessHelper helper(TUNDRO_DRIVE_PROGRAM, log.fn(), quick_stop(1000));
    auto rx = helper.take_events();
    const auto req = next_req();
    ASSERT_TRUE(
        helper.send(Op::Start{req, 1, "org", "Org", cache.path().string(), 1 << 30, "Ann"}));
    const auto pid = *helper.pid();
    const auto clear = next_req();
    ASSERT_TRUE(helper.send(Op::ClearCache{clear}));
    ASSERT_TRUE(helper.send(Op::Stop{}));
    const auto events = events_until_exited(*rx);
    ASSERT_FALSE(events.empty());
    const auto* started = events.front().get<E::Started>();
    ASSERT_NE(started, nullptr) << "first event was not started";
    EXPECT_EQ(started->req, req);
    EXPECT_EQ(started->version, 1u);
    // The answer is matched by request number and not by position, because other events may come
    // between.
    const auto answered_clear = std::any_of(events.begin(), events.end(), [&](const E& e) {
        const auto* c = e.get<E::Cache>();
        return c != nullptr && c->req == clear;
    });
    EXPECT_TRUE(answered_clear);
    EXPECT_NE(events.back().get<E::Exited>(), nullptr);
    EXPECT_TRUE(wait_ended(pid));
    helper.shutdown();
    // An unknown-event line here would mean that the helper and this reader disagree on an event's
    // name or fields.
    for (const auto& line : log.all()) {
        EXPECT_FALSE(line.starts_with("drive: an event ORVEL Tundro doesn't know")) << line;
    }
}
#endif

TEST(NoHelper, RefusesEverything) {
    NoHelper none;
    EXPECT_FALSE(none.installed());
    const auto sent = none.send(start());
    EXPECT_EQ(sent.error().message(), "The Live drive isn't in this copy of ORVEL Tundro.");
    EXPECT_FALSE(none.take_events().has_value());
    none.shutdown();
}

// The search looks for "tundro-drive" in the folder of the given path, and that executable need
// not exist. An empty path or a bare name has no folder and finds nothing.
TEST(FindProgram, BesideTheExecutable) {
    testkit::TempDir dir;
    EXPECT_FALSE(find_program(dir / "orvel-transfer").has_value());
    EXPECT_FALSE(find_program("").has_value());
    EXPECT_FALSE(find_program("orvel-transfer").has_value());
    std::ofstream(dir / "real").put('x');
    std::filesystem::create_symlink(dir / "real", dir / "tundro-drive");
    // The link is returned as it stands, not resolved to "real". Once its target is removed the
    // dangling link no longer counts, and neither does a directory of that name.
    EXPECT_EQ(find_program(dir / "orvel-transfer"), dir / "tundro-drive");
    std::filesystem::remove(dir / "real");
    EXPECT_FALSE(find_program(dir / "orvel-transfer").has_value());
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_directory(dir / "sub" / "tundro-drive");
    EXPECT_FALSE(find_program(dir / "sub" / "orvel-transfer").has_value());
}

}  // namespace
}  // namespace tundro::drive
