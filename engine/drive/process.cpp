#include "engine/drive/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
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

// Writes all of `bytes` to a non-blocking descriptor, waiting for room while `go_on` says so.
bool write_all(int fd, std::string_view bytes, const std::function<bool()>& go_on) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!go_on()) return false;
            pollfd pfd{fd, POLLOUT, 0};
            (void)::poll(&pfd, 1, 100);
            continue;
        }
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
void read_events(base::Fd out, EventSender events, std::shared_ptr<const LogFn> log,
                 std::uint64_t process) {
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
    events.push(DriveEvent::Exited{process});
}

void relay_errors(base::Fd err, std::shared_ptr<const LogFn> log) {
    protocol::LineReader reader(err.get());
    while (auto line = reader.next())
        (*log)(fmt::format("drive: {}", utf8_lossy(*line)));
}

}  // namespace

// The helper's input is non-blocking: a helper that stops reading holds up its writers only
// until shutdown begins, and never the slot's lock.
class ProcessHelper::Running {
  public:
    Running(pid_t pid, base::Fd input) : pid_(pid), input_(std::move(input)) {
        const int flags = ::fcntl(input_.get(), F_GETFL);
        if (flags >= 0) ::fcntl(input_.get(), F_SETFL, flags | O_NONBLOCK);
    }

    // Asks without blocking; an ended process, or a failure to ask, counts as gone.
    bool alive() {
        const std::scoped_lock lock(reap_);
        if (gone_) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == 0) return true;
        gone_ = true;
        return false;
    }

    // One whole line, after the lines of other threads; false once shutdown has begun.
    bool write_line(std::string_view line) {
        const std::scoped_lock lock(writing_);
        if (closing_) return false;
        return write_all(input_.get(), line, [this] { return !closing_.load(); });
    }

    // Ends every writer's wait, then writes the last line, waiting for room until `until`.
    void write_last(std::string_view line, std::chrono::steady_clock::time_point until) {
        closing_ = true;
        const std::scoped_lock lock(writing_);
        (void)write_all(input_.get(), line,
                        [until] { return std::chrono::steady_clock::now() < until; });
        input_.reset();
    }

    void kill_and_wait() {
        const std::scoped_lock lock(reap_);
        if (gone_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        gone_ = true;
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    const pid_t pid_;
    std::mutex writing_;
    base::Fd input_;
    std::atomic<bool> closing_{false};
    std::mutex reap_;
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
    std::shared_ptr<Running> running;
    {
        auto slot = child_.lock();
        if (auto started = started_in(*slot, op); !started) return started;
        running = *slot;
    }
    // Written outside the slot's lock: a full pipe must not hold up shutdown.
    if (!running->write_line(op_line(op))) return std::unexpected(DriveError::Failed{});
    return {};
}

std::expected<void, DriveError> ProcessHelper::started_in(std::shared_ptr<Running>& slot,
                                                          const Op& op) {
    const bool alive = slot && slot->alive();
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

        auto running = std::make_shared<Running>(pid, std::move(in->write));
        const std::uint64_t process = process_.fetch_add(1) + 1;
        try {
            std::thread(read_events, std::move(out->read), events_, log_, process).detach();
            std::thread(relay_errors, std::move(err->read), log_).detach();
        } catch (const std::system_error& e) {
            (*log_)(fmt::format("drive: couldn't start a thread for the helper ({})", e.what()));
            running->kill_and_wait();
            return std::unexpected(DriveError::Failed{});
        }
        slot = std::move(running);
    }
    return {};
}

void ProcessHelper::shutdown() {
    std::shared_ptr<Running> running = std::move(*child_.lock());
    if (!running) return;
    const auto budget = options_.stop_wait * options_.stop_waits;
    running->write_last(op_line(Op::Stop{}), std::chrono::steady_clock::now() + budget);
    for (int i = 0; i < options_.stop_waits; ++i) {
        if (!running->alive()) return;
        std::this_thread::sleep_for(options_.stop_wait);
    }
    running->kill_and_wait();
}

}  // namespace tundro::drive
