#include "engine/drive/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/spawn.h"
#include "common/protocol/lines.h"
#include "engine/drive/lines.h"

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

enum class Written { All, Stopped, Stalled, Broken };

// Writes all of `bytes` to a non-blocking descriptor. Gives up when `stop` is asked, when the
// reader takes nothing for `stall_limit`, or when the pipe breaks.
Written write_all(int fd, std::string_view bytes, std::stop_token stop,
                  std::chrono::milliseconds stall_limit) {
    auto last_taken = std::chrono::steady_clock::now();
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            last_taken = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stop.stop_requested()) return Written::Stopped;
            if (std::chrono::steady_clock::now() - last_taken >= stall_limit)
                return Written::Stalled;
            pollfd pfd{fd, POLLOUT, 0};
            (void)::poll(&pfd, 1, 100);
            continue;
        }
        return Written::Broken;
    }
    return Written::All;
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

// The helper's input is non-blocking and written only by the writer thread, from a bounded
// queue: a helper that stops reading holds up no caller and no lock, and is killed once it has
// taken nothing for the stall limit.
class ProcessHelper::Running {
  public:
    Running(pid_t pid, base::Fd input, const ProcessOptions& options,
            std::shared_ptr<const LogFn> log)
        : pid_(pid),
          input_(std::move(input)),
          stall_limit_(options.stall_limit),
          queue_limit_(options.queue_limit),
          log_(std::move(log)) {
        const int flags = ::fcntl(input_.get(), F_GETFL);
        if (flags >= 0) ::fcntl(input_.get(), F_SETFL, flags | O_NONBLOCK);
        writer_ = std::jthread([this](std::stop_token stop) { write_lines(stop); });
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
        writer_.request_stop();
        writer_ = {};  // joined before the queue and the input go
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

    // One whole line after the others; false once the writer gave up or shutdown has begun, or
    // when the queue is full.
    bool queue_line(std::string line) {
        {
            const std::scoped_lock lock(mutex_);
            if (lines_.closing || lines_.ended) return false;
            if (lines_.bytes + line.size() > queue_limit_) return false;
            lines_.bytes += line.size();
            lines_.waiting.push_back(std::move(line));
        }
        queued_.notify_all();
        return true;
    }

    // The last line, whatever the queue holds; the input closes once it is written.
    void queue_last(std::string line) {
        {
            const std::scoped_lock lock(mutex_);
            lines_.closing = true;
            lines_.bytes += line.size();
            lines_.waiting.push_back(std::move(line));
        }
        queued_.notify_all();
    }

    void kill_and_wait() {
        const std::scoped_lock lock(reap_);
        if (gone_) return;
        ::kill(pid_, SIGKILL);
        (void)base::wait_exit(pid_);
        gone_ = true;
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    void write_lines(std::stop_token stop) {
        for (;;) {
            std::string line;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, stop, [&] { return !lines_.waiting.empty() || lines_.closing; });
                if (stop.stop_requested()) return;
                if (lines_.waiting.empty()) break;  // closing, and all written
                line = std::move(lines_.waiting.front());
                lines_.waiting.pop_front();
                lines_.bytes -= line.size();
            }
            const auto written = write_all(input_.get(), line, stop, stall_limit_);
            if (written == Written::All) continue;
            bool closing = false;
            {
                const std::scoped_lock lock(mutex_);
                lines_.ended = true;
                closing = lines_.closing;
                lines_.waiting.clear();
            }
            if (written == Written::Stopped) return;
            if (written == Written::Stalled) {
                (*log_)(fmt::format(
                    "drive: the helper took nothing for {} s; it is stopped",
                    std::chrono::duration_cast<std::chrono::seconds>(stall_limit_).count()));
            }
            // A helper that takes no more lines can do no more work: ended as a crash would
            // end it, so the app starts a new one. At shutdown the caller decides.
            if (!closing) kill_and_wait();
            return;
        }
        input_.reset();
    }

    struct Lines {
        std::deque<std::string> waiting;
        std::size_t bytes = 0;
        bool closing = false;  // the last line is queued
        bool ended = false;    // the writer gave up
    };

    const pid_t pid_;
    base::Fd input_;
    const std::chrono::milliseconds stall_limit_;
    const std::size_t queue_limit_;
    const std::shared_ptr<const LogFn> log_;
    std::mutex mutex_;
    std::condition_variable_any queued_;
    Lines lines_;
    std::mutex reap_;
    bool gone_ = false;
    std::jthread writer_;  // last: it uses every member above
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
    std::shared_ptr<Running> ended;
    {
        auto slot = child_.lock();
        if (auto started = started_in(*slot, op, ended); !started) return started;
        running = *slot;
    }
    if (!running->queue_line(op_line(op))) return std::unexpected(DriveError::Failed{});
    return {};
}

std::expected<void, DriveError> ProcessHelper::started_in(std::shared_ptr<Running>& slot,
                                                          const Op& op,
                                                          std::shared_ptr<Running>& ended) {
    const bool alive = slot && slot->alive();
    if (!alive) {
        ended = std::move(slot);
        if (!op.is_start()) return std::unexpected(DriveError::Failed{});
        auto in = make_pipe();
        auto out = make_pipe();
        auto err = make_pipe();
        if (!in || !out || !err) return std::unexpected(DriveError::Failed{});

        // The helper starts with the signals a fresh process has, whatever the app ignores.
        const std::vector<std::string> argv{program_.string()};
        const auto spawned =
            base::spawn(argv, {in->read.get(), out->write.get(), err->write.get()});
        if (!spawned) return std::unexpected(DriveError::Failed{});
        const pid_t pid = *spawned;

        std::shared_ptr<Running> running;
        try {
            running = std::make_shared<Running>(pid, std::move(in->write), options_, log_);
        } catch (const std::system_error& e) {
            (*log_)(fmt::format("drive: couldn't start a thread for the helper ({})", e.what()));
            ::kill(pid, SIGKILL);
            (void)base::wait_exit(pid);
            return std::unexpected(DriveError::Failed{});
        }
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
    running->queue_last(op_line(Op::Stop{}));
    for (int i = 0; i < options_.stop_waits; ++i) {
        if (!running->alive()) return;
        std::this_thread::sleep_for(options_.stop_wait);
    }
    running->kill_and_wait();
}

}  // namespace tundro::drive
