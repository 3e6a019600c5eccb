/*
 * Starts a child through posix_spawn and turns its wait status into an Exit. spawn collects the
 * descriptor and signal changes in a Setup that lives until posix_spawn returns, then gives back
 * the pid. That pid goes to wait_exit or wait_exit_for, whose successful waitpid reaps the child;
 * after that the number may belong to another process and must not be waited for or killed again.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace base {
namespace {

// The file actions and attributes of one start, released however it ends.
class Setup {
  public:
    Setup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;
    ~Setup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
};

Exit exit_of(int status) {
    if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
    if (WIFSIGNALED(status)) return {false, WTERMSIG(status)};
    return {};
}

}  // namespace

std::string SpawnError::message() const {
    return std::strerror(code);
}

std::expected<pid_t, SpawnError> spawn(std::span<const std::string> argv, const Streams& streams) {
    if (argv.empty()) return std::unexpected(SpawnError{EINVAL});
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the arguments by this null pointer, which takes the extra slot
    // reserved above.
    args.push_back(nullptr);

    Setup setup;
    const int given[] = {streams.in, streams.out, streams.err};
    for (const int target : {0, 1, 2}) {
        const int fd = given[target];
        if (fd >= 0) {
            posix_spawn_file_actions_adddup2(setup.actions(), fd, target);
        } else {
            posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    // Actions run in the order added, so this must follow the copies: a given descriptor 7 has to
    // stay open until it is copied to 1.
    posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(setup.attr(), &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, while a handled one goes back to its default by
    // itself.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(setup.attr(), &defaults);
    posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
    // The error number is the return value itself, not errno.
    if (rc != 0) return std::unexpected(SpawnError{rc});
    return pid;
}

Exit wait_exit(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return exit_of(status);
        if (errno != EINTR) return {};
    }
}

std::optional<Exit> wait_exit_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return exit_of(status);
        // A result of 0 means the child still runs and falls through to the deadline check, so
        // even a zero limit polls once.
        if (r < 0 && errno != EINTR) return Exit{};
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            (void)wait_exit(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace base
