/*
 * Runs a program as a child process with its standard streams on pipes and lets a test talk to it
 * line by line. start() opens the pipes, spawns the child and gives each output stream its own
 * reader thread. The readers queue lines under mutex_ and signal changed_, on which next_line()
 * and wait_error() sleep. run_program() shows the full order for a one-shot run: close the input,
 * wait for the exit, join the readers, then collect the lines.
 */
#include "testkit/fake_app.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>

extern char** environ;

namespace testkit {
namespace {

// Both ends close-on-exec; the child gets its ends through dup2, which clears the flag.
struct Pipe {
    // -1 marks an end that is not open, so close_all() also works on a pipe that was not opened or
    // whose child end is already closed.
    int read = -1;
    int write = -1;
    bool open() {
        std::array<int, 2> fds{};
        if (::pipe2(fds.data(), O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void close_all() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
        read = write = -1;
    }
};

// Starts from this process's own variables and applies the changes: a value sets or replaces a
// variable, an empty optional removes it.
std::vector<std::string> environment(const EnvChanges& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
        const auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars)
        out.push_back(name + "=" + value);
    return out;
}

// Follows the shell's convention for a death by signal: SIGKILL, number 9, gives 137.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reads a descriptor to its end, handing over each complete line (and a last partial one).
template <typename OnLine>
void read_lines(int fd, OnLine on_line) {
    std::string buffer;
    std::array<char, 8192> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        // A read can end anywhere: "ab\ncd" hands over "ab" and keeps "cd" until its newline or
        // the end of the stream arrives.
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
            on_line(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
        }
    }
    if (!buffer.empty()) on_line(buffer);
    ::close(fd);
}

// Returns the child's pid or an error text. Either way the child's three pipe ends are closed in
// this process, and the caller keeps the other three.
std::expected<pid_t, std::string> spawn(const std::string& program,
                                        const std::vector<std::string>& args, const EnvChanges& env,
                                        Pipe& in, Pipe& out, Pipe& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    // The child starts with default signal handling whatever the test process ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A child inherits the mask of the calling thread, so a signal blocked there would stay
    // blocked without this empty mask.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The pointers in argv refer to these strings, so the vector must not change once they are
    // taken and must live until the spawn. The program's path doubles as argv[0].
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The path is used as given, with no search through PATH. A failure comes back as the return
    // value and not in errno.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in.read);
    ::close(out.write);
    ::close(err.write);
    // With this process's write ends closed, the readers can see end of file once the child's
    // copies are gone. The -1 keeps a later close_all() from closing the same numbers twice.
    in.read = out.write = err.write = -1;
    if (rc != 0) return std::unexpected("spawn " + program + ": " + ::strerror(rc));
    return pid;
}

// Polls every 5 ms, as waitpid() has no time limit of its own. Empty means still running and -1
// that waiting failed. A limit of 0 still checks once.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return exit_code_of(status);
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

std::expected<std::unique_ptr<FakeApp>, std::string> FakeApp::start(
    const std::string& program, const std::vector<std::string>& args, const EnvChanges& env) {
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        in.close_all();
        out.close_all();
        err.close_all();
        return std::unexpected(std::string("pipe: ") + ::strerror(errno));
    }
    auto pid = spawn(program, args, env, in, out, err);
    if (!pid) {
        in.close_all();
        out.close_all();
        err.close_all();
        return std::unexpected(pid.error());
    }
    std::unique_ptr<FakeApp> app(new FakeApp());
    app->pid_ = *pid;
    app->input_fd_ = in.write;
    // Each reader owns its descriptor from here on, and read_lines() closes it. Separate threads
    // keep a child that fills one stream from blocking while the other is being read. The raw
    // pointer stays valid because the object is on the heap and its destructor joins both threads.
    app->out_reader_ = std::jthread([a = app.get(), fd = out.read] { a->read_output(fd); });
    app->err_reader_ = std::jthread([a = app.get(), fd = err.read] { a->read_errors(fd); });
    return app;
}

// End of input invites the program to quit by itself. If it has not gone after 5 seconds it is
// killed, and the second wait collects its status so that no zombie remains.
FakeApp::~FakeApp() {
    close_input();
    if (!exit_code_ && !wait_exit(5s)) {
        ::kill(pid_, SIGKILL);
        (void)wait_exit(5s);
    }
    // Assigning an empty jthread joins the old one, so neither reader touches the queues or the
    // mutex after they are destroyed.
    out_reader_ = {};
    err_reader_ = {};
}

void FakeApp::read_output(int fd) {
    read_lines(fd, [this](std::string line) {
        {
            const std::scoped_lock lock(mutex_);
            out_lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    });
    {
        const std::scoped_lock lock(mutex_);
        // Lets next_line() return at once after the last line instead of waiting out its limit.
        out_ended_ = true;
    }
    changed_.notify_all();
}

void FakeApp::read_errors(int fd) {
    read_lines(fd, [this](std::string line) {
        {
            const std::scoped_lock lock(mutex_);
            err_lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    });
}

// Adds the newline when it is missing. A pipe may accept only part of the text, so the loop goes
// on with the rest. False means the input is closed or a write failed, perhaps after part of the
// line went out.
bool FakeApp::send(std::string_view line) {
    if (input_fd_ < 0) return false;
    std::string text(line);
    if (!text.ends_with('\n')) text.push_back('\n');
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(input_fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool FakeApp::send_op(const nlohmann::ordered_json& op) {
    // The dumped text has no raw newlines, so an operation is one line. The temporary string lives
    // until send() returns.
    return send(std::string_view(op.dump()));
}

void FakeApp::close_input() {
    if (input_fd_ >= 0) ::close(input_fd_);
    // Makes a second close do nothing and a later send() return false.
    input_fd_ = -1;
}

// Lines queued before the output ended are still handed out. Empty means either that the time ran
// out or that the output ended with nothing left.
std::optional<std::string> FakeApp::next_line(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !out_lines_.empty() || out_ended_; })) {
        return std::nullopt;
    }
    if (out_lines_.empty()) return std::nullopt;
    std::string line = std::move(out_lines_.front());
    out_lines_.erase(out_lines_.begin());
    return line;
}

std::optional<nlohmann::json> FakeApp::next_event(std::chrono::milliseconds limit) {
    auto line = next_line(limit);
    if (!line) return std::nullopt;
    // With exceptions turned off, text that is not JSON gives a discarded value. The line is used
    // up all the same, so an empty result does not tell a timeout from a bad line.
    auto value = nlohmann::json::parse(*line, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The wait applies to each line anew, so a program that keeps writing at shorter gaps keeps this
// going.
std::vector<std::string> FakeApp::drain_lines(std::chrono::milliseconds settle) {
    std::vector<std::string> out;
    while (auto line = next_line(settle))
        out.push_back(std::move(*line));
    return out;
}

std::vector<std::string> FakeApp::error_lines() const {
    const std::scoped_lock lock(mutex_);
    return err_lines_;
}

bool FakeApp::wait_error(std::string_view text, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Error lines are not used up, so text that arrived before the call matches at once. Output
    // lines wake this wait too, and the search then simply runs again.
    return changed_.wait_for(lock, limit, [&] {
        for (const auto& line : err_lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    });
}

void FakeApp::signal(int signal_number) const {
    ::kill(pid_, signal_number);
}

std::optional<int> FakeApp::wait_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so the code is kept for later calls. After a timeout it
    // stays empty and another call may wait again.
    if (!exit_code_) exit_code_ = reap(pid_, limit);
    return exit_code_;
}

void FakeApp::wait_output_end() {
    // The readers finish once the program's ends of the pipes are gone.
    if (out_reader_.joinable()) out_reader_.join();
    // A thread can be joined once, so the check allows repeated calls.
    if (err_reader_.joinable()) err_reader_.join();
}

std::expected<Ran, std::string> run_program(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const EnvChanges& env,
                                            std::chrono::milliseconds limit) {
    auto app = FakeApp::start(program, args, env);
    if (!app) return std::unexpected(app.error());
    (*app)->close_input();
    const auto code = (*app)->wait_exit(limit);
    // Returning here destroys the app, whose destructor may wait another 5 seconds before it kills
    // the program.
    if (!code) return std::unexpected(program + " did not end in time");
    Ran ran;
    ran.exit_code = *code;
    (*app)->wait_output_end();
    // The readers have ended, so all lines are queued and no waiting is needed. Each line gets a
    // newline, even a last one that the program left without.
    for (const auto& line : (*app)->drain_lines(0ms))
        ran.out += line + "\n";
    for (const auto& line : (*app)->error_lines())
        ran.err += line + "\n";
    return ran;
}

}  // namespace testkit
