#include "engine/drive/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "common/protocol/lines.h"
#include "engine/drive/lines.h"

extern char** environ;

namespace tundro::drive {
namespace {

struct Pipe {
    base::Fd read;
    base::Fd write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{base::Fd(fds[0]), base::Fd(fds[1])};
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

// Reads to the end of the output: a bad byte or an unknown line never ends it early.
void read_events(base::Fd out, EventSender events, std::shared_ptr<const LogFn> log) {
    protocol::LineReader reader(out.get());
    while (auto raw = reader.next()) {
        const std::string line = utf8_lossy(*raw);
        if (line.find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
        auto event = read_event(line);
        if (!event) {
            (*log)(fmt::format("drive: an event ORVEL Tundro doesn't know ({})",
                               event.error().message()));
            continue;
        }
        // Nobody takes events any more: stop without an exited event.
        if (!events.send(std::move(*event))) return;
    }
    out.reset();
    events.push(DriveEvent::Exited{});
}

void relay_errors(base::Fd err, std::shared_ptr<const LogFn> log) {
    protocol::LineReader reader(err.get());
    while (auto line = reader.next())
        (*log)(fmt::format("drive: {}", utf8_lossy(*line)));
}

}  // namespace

class ProcessHelper::Running {
  public:
    Running(pid_t pid, base::Fd input) : pid_(pid), input_(std::move(input)) {}

    // Asks without blocking; an ended process, or a failure to ask, counts as gone.
    bool alive() {
        if (gone_) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == 0) return true;
        gone_ = true;
        return false;
    }

    bool write_line(std::string_view line) { return write_all(input_.get(), line); }
    void close_input() { input_.reset(); }

    void kill_and_wait() {
        if (gone_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        gone_ = true;
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
    base::Fd input_;
    bool gone_ = false;
};

ProcessHelper::ProcessHelper(std::filesystem::path program, LogFn log, ProcessOptions options)
    : ProcessHelper(std::move(program), std::move(log), options, make_channel<DriveEvent>()) {}

ProcessHelper::ProcessHelper(std::filesystem::path program, LogFn log, ProcessOptions options,
                             std::pair<EventSender, EventReceiver> channel)
    : program_(std::move(program)),
      log_(std::make_shared<const LogFn>(std::move(log))),
      options_(options),
      events_(std::move(channel.first)),
      receiver_(std::in_place, std::move(channel.second)) {
    ignore_sigpipe();
}

ProcessHelper::~ProcessHelper() = default;

bool ProcessHelper::installed() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(program_, ec);
}

std::optional<EventReceiver> ProcessHelper::take_events() {
    auto slot = receiver_.lock();
    return std::exchange(*slot, std::nullopt);
}

std::optional<int> ProcessHelper::pid() {
    auto slot = child_.lock();
    if (!*slot) return std::nullopt;
    return (*slot)->pid();
}

std::expected<void, DriveError> ProcessHelper::send(Op op) {
    auto slot = child_.lock();
    const bool alive = *slot && (*slot)->alive();
    if (!alive) {
        if (!op.is_start()) return std::unexpected(DriveError::Failed{});
        auto in = make_pipe();
        auto out = make_pipe();
        auto err = make_pipe();
        if (!in || !out || !err) return std::unexpected(DriveError::Failed{});

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
        // The helper starts with the signals a fresh process has, whatever the app ignores.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigset_t pipe;
        sigemptyset(&none);
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &pipe);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        const std::string path = program_.string();
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return std::unexpected(DriveError::Failed{});

        auto running = std::make_unique<Running>(pid, std::move(in->write));
        try {
            std::thread(read_events, std::move(out->read), events_, log_).detach();
            std::thread(relay_errors, std::move(err->read), log_).detach();
        } catch (const std::system_error& e) {
            (*log_)(fmt::format("drive: couldn't start a thread for the helper ({})", e.what()));
            running->kill_and_wait();
            return std::unexpected(DriveError::Failed{});
        }
        *slot = std::move(running);
    }
    if (!(*slot)->write_line(op_line(op))) return std::unexpected(DriveError::Failed{});
    return {};
}

void ProcessHelper::shutdown() {
    std::unique_ptr<Running> running = std::move(*child_.lock());
    if (!running) return;
    running->write_line(op_line(Op::Stop{}));
    running->close_input();
    for (int i = 0; i < options_.stop_waits; ++i) {
        if (!running->alive()) return;
        std::this_thread::sleep_for(options_.stop_wait);
    }
    running->kill_and_wait();
}

}  // namespace tundro::drive
