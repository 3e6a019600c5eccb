// Programs started without a shell: how they end, the arguments and streams they get, the
// signals and descriptors they do not inherit, and the time limit of a wait.
#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Runs the program with its output into a pipe; what it wrote, and how it ended.
struct Output {
    std::string text;
    Exit exit;
};

Output output_of(const std::vector<std::string>& argv) {
    std::array<int, 2> fds{-1, -1};
    EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    const auto pid = spawn(argv, {-1, write_end.get(), -1});
    write_end.reset();
    EXPECT_TRUE(pid.has_value()) << (pid ? "" : pid.error().message());
    if (!pid) return {};
    Output out;
    std::array<char, 4096> buf{};
    for (;;) {
        const auto n = ::read(read_end.get(), buf.data(), buf.size());
        if (n > 0) {
            out.text.append(buf.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    out.exit = wait_exit(*pid);
    return out;
}

// The mask of one "Sig..:" line of /proc/<pid>/status.
unsigned long long mask(const std::string& status, const std::string& field) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(field + ":"))
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    ADD_FAILURE() << field << " not in " << status;
    return ~0ull;
}

unsigned long long bit(int signal) {
    return 1ull << (signal - 1);
}

TEST(Spawn, AnExitStatusOrTheSignalThatEndedIt) {
    struct Case {
        std::vector<std::string> argv;
        Exit want;
    };
    const std::vector<Case> cases{
        {{"/bin/true"}, {true, 0}},
        {{"/bin/sh", "-c", "exit 3"}, {true, 3}},
        {{"/bin/sh", "-c", "kill -TERM $$"}, {false, SIGTERM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        const auto pid = spawn(c.argv);
        ASSERT_TRUE(pid.has_value()) << pid.error().message();
        const auto ended = wait_exit(*pid);
        EXPECT_EQ(ended.exited, c.want.exited);
        EXPECT_EQ(ended.code, c.want.code);
        EXPECT_EQ(ended.ok(), c.want.exited && c.want.code == 0);
    }
}

TEST(Spawn, AProgramThatCannotStartIsAnError) {
    const auto missing = spawn(std::vector<std::string>{"/nonexistent/program"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_FALSE(missing.error().message().empty());
    // The path is not searched: a bare name is no program.
    EXPECT_FALSE(spawn(std::vector<std::string>{"true"}).has_value());
    EXPECT_EQ(spawn(std::vector<std::string>{}).error().code, EINVAL);
}

TEST(Spawn, TheArgumentsGoAsGivenAndTheInputIsEmpty) {
    // No shell: quotes, separators and variables are plain text.
    const auto echoed = output_of({"/bin/echo", "a  b; $HOME 'c'"});
    EXPECT_EQ(echoed.text, "a  b; $HOME 'c'\n");
    EXPECT_TRUE(echoed.exit.ok());
    // No input given: /dev/null, so a reader ends at once.
    const auto read = output_of({"/bin/cat"});
    EXPECT_EQ(read.text, "");
    EXPECT_TRUE(read.exit.ok());
}

TEST(Spawn, TheProgramGetsFreshSignalsAndNoOtherDescriptor) {
    // This process ignores SIGPIPE and blocks SIGUSR1, and holds a descriptor open across exec.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t old_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
    Fd leaked(::fcntl(STDERR_FILENO, F_DUPFD, 57));
    ASSERT_GE(leaked.get(), 57);

    const auto status = output_of({"/bin/cat", "/proc/self/status"});
    const auto fds = output_of({"/bin/ls", "/proc/self/fd"});

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &before, nullptr);

    EXPECT_EQ(mask(status.text, "SigIgn") & bit(SIGPIPE), 0u);
    EXPECT_EQ(mask(status.text, "SigBlk") & bit(SIGUSR1), 0u);
    std::istringstream listed(fds.text);
    for (std::string fd; listed >> fd;)
        EXPECT_NE(fd, std::to_string(leaked.get()));
    EXPECT_TRUE(fds.exit.ok());
}

TEST(Spawn, AWaitWithALimitKillsWhatOutlastsIt) {
    const auto quick = spawn(std::vector<std::string>{"/bin/true"});
    ASSERT_TRUE(quick.has_value());
    const auto ended = wait_exit_for(*quick, 60s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->ok());

    const auto slow = spawn(std::vector<std::string>{"/bin/sleep", "600"});
    ASSERT_TRUE(slow.has_value());
    EXPECT_FALSE(wait_exit_for(*slow, 100ms).has_value());
    // Killed and reaped: nothing is left to wait for.
    EXPECT_EQ(::kill(*slow, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace base
