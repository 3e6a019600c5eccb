/*
 * Checks the trace filter and log, the event writer and the raising of the descriptor limit. Log
 * output is observed by pointing standard error at a pipe for the length of one call, then reading
 * the pipe to its end. The installed trace filter is shared by the whole process, so the test that
 * sets it also clears it. Descriptor limits are process-wide too, which is why those cases fork.
 */
#include "drive/helper/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "drive/helper/events.h"
#include "drive/helper/options.h"

namespace tundro::helper {
namespace {

// What a call writes to one descriptor, read back through a pipe.
template <typename F>
std::string captured(int fd, F f) {
    std::array<int, 2> p{};
    EXPECT_EQ(::pipe2(p.data(), O_CLOEXEC), 0);
    // Keeps the real descriptor so that it can be put back before anything is read.
    const int saved = ::dup(fd);
    ::dup2(p[1], fd);
    // Nothing reads the pipe until f returns, so f must write no more than the pipe can hold or it
    // blocks forever.
    f(p[1]);
    ::dup2(saved, fd);
    ::close(saved);
    ::close(p[1]);
    std::string out;
    std::array<char, 4096> chunk{};
    // The read reaches the end only because both write ends, fd and p[1], are gone by now. One
    // left open would make this loop wait forever.
    for (ssize_t n; (n = ::read(p[0], chunk.data(), chunk.size())) > 0;)
        out.append(chunk.data(), n);
    ::close(p[0]);
    return out;
}

TEST(TraceFilter, SourcesAndLevels) {
    struct Case {
        const char* directives;
        const char* source;
        Level level;
        bool admitted;
    };
    // A source's own level beats the general one, and without a general level the other sources
    // are refused: "nfs=info" turns away even an http error. A level that isn't known, as in
    // "nfs=loud", admits nothing.
    const Case cases[] = {
        {"debug", "nfs", Level::debug, true},
        {"debug", "nfs", Level::trace, false},
        {"nfs=info", "nfs", Level::debug, false},
        {"nfs=info", "http", Level::error, false},
        {"warn, http=trace", "http", Level::trace, true},
        {"warn, http=trace", "nfs", Level::warn, true},
        {"http", "http", Level::trace, true},
        {"", "http", Level::error, false},
        {"nfs=loud", "nfs", Level::error, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TraceFilter::parse(c.directives).admits(c.source, c.level), c.admitted)
            << c.directives << " " << c.source;
    }
}

TEST(Trace, SignedAddressesLoseTheirQueryAndNothingIsWrittenWhenOff) {
    install_trace("http=debug");
    const auto on = captured(STDERR_FILENO, [](int) {
        trace("http", Level::debug, "GET https://store.example/v/a.mov?X-Sig=secret&exp=1 206");
        trace("nfs", Level::error, "not admitted");
    });
    EXPECT_EQ(on.find("secret"), std::string::npos) << on;
    EXPECT_NE(on.find("https://store.example/v/a.mov"), std::string::npos) << on;
    EXPECT_EQ(on.find("not admitted"), std::string::npos) << on;

    install_trace("\xff");  // not UTF-8: no log
    EXPECT_EQ(captured(STDERR_FILENO, [](int) { trace("http", Level::error, "x"); }), "");
    // Leaves tracing off for whatever test runs next in this process.
    install_trace(nullptr);
}

TEST(EventWriter, AnEventThatCannotBeWrittenIsDroppedAndTheNextGoesOut) {
    std::string out;
    std::array<int, 2> p{};
    ASSERT_EQ(::pipe2(p.data(), O_CLOEXEC), 0);
    // Two pipes are in play: events go to p, while the notice about the dropped one goes to
    // standard error and lands in log.
    const auto log = captured(STDERR_FILENO, [&](int) {
        const EventWriter write = line_event_writer(p[1]);
        // The stray byte in the project id is not UTF-8, so the event has no valid JSON form.
        write(error_event(1, "bad\xff", "x", "y"));
        write(error_event(std::nullopt, std::nullopt, "code", "after"));
    });
    ::close(p[1]);
    std::array<char, 4096> chunk{};
    for (ssize_t n; (n = ::read(p[0], chunk.data(), chunk.size())) > 0;)
        out.append(chunk.data(), n);
    ::close(p[0]);
    EXPECT_EQ(out,
              "{\"code\":\"code\",\"event\":\"error\",\"message\":\"after\",\"project_id\":null,"
              "\"req\":null}\n");
    EXPECT_NE(log.find("an event was dropped"), std::string::npos) << log;
}

// Limits are the process's own: each case runs in a child.
TEST(FdLimit, RaisedTowardsTheHardLimit) {
    struct Case {
        rlim_t soft, hard, expected;
    };
    // With hard limit 1024 the soft limit goes up to 1024. With no hard limit it stops at 65536,
    // and a soft limit already at 70000 is not lowered.
    const Case cases[] = {
        {256, 1024, 1024}, {256, RLIM_INFINITY, 65536}, {70000, RLIM_INFINITY, 70000}};
    for (const auto& c : cases) {
        const pid_t child = ::fork();
        // The child leaves through _exit, so it never returns into the test runner or flushes
        // output buffers copied from the parent.
        if (child == 0) {
            rlimit set{c.soft, c.hard};
            if (::setrlimit(RLIMIT_NOFILE, &set) != 0) ::_exit(3);
            raise_fd_limit();
            rlimit got{};
            ::getrlimit(RLIMIT_NOFILE, &got);
            ::_exit(got.rlim_cur == c.expected && got.rlim_max == c.hard ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // Raising a hard limit needs privilege the test may lack (exit 3): skip that case.
        if (WEXITSTATUS(status) == 3) continue;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.soft << "/" << c.hard;
    }
}

}  // namespace
}  // namespace tundro::helper
