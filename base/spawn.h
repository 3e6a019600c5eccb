// Programs started without a shell: the arguments as given (the first is the program's path, no
// search of PATH), the standard streams from given descriptors or /dev/null, no other descriptor
// of this process, and the signals a fresh process has (none blocked, SIGPIPE at its default)
// whatever this process blocks or ignores.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace base {

// The child's standard input, output and error: these descriptors, or /dev/null where -1.
struct Streams {
    int in = -1;
    int out = -1;
    int err = -1;
};

struct SpawnError {
    int code = 0;  // an errno value
    [[nodiscard]] std::string message() const;
};

// Starts the program; its process id, which the caller waits for (wait_exit).
std::expected<pid_t, SpawnError> spawn(std::span<const std::string> argv,
                                       const Streams& streams = {});

// How a process ended: its exit status, or the signal that ended it. A process that could not
// be waited for counts as neither.
struct Exit {
    bool exited = false;
    int code = 0;
    [[nodiscard]] bool ok() const { return exited && code == 0; }
};

// Waits until the process ends.
Exit wait_exit(pid_t pid);

// Waits until the process ends or `limit` has passed; then it is killed (SIGKILL), reaped, and
// none is answered.
std::optional<Exit> wait_exit_for(pid_t pid, std::chrono::milliseconds limit);

}  // namespace base
