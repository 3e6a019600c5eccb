// A scripted app for drive tests: runs a program (the real tundro-drive, or any other) with its
// three standard streams on pipes, writes operation lines to it and reads its event lines and
// its log lines back.
//
//   auto app = testkit::FakeApp::start(TUNDRO_DRIVE_PROGRAM);
//   (*app)->send(R"({"op":"start","req":1,"cache_dir":"/tmp/x"})");
//   auto line = (*app)->next_line();          // {"event":"started","req":1,"version":1}
//   (*app)->close_input();
//   auto code = (*app)->wait_exit();          // 0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testkit {

using namespace std::chrono_literals;

// Changes to the test's own environment for the program: a value sets, none unsets.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class FakeApp {
  public:
    static std::expected<std::unique_ptr<FakeApp>, std::string> start(
        const std::string& program, const std::vector<std::string>& args = {},
        const EnvChanges& env = {});

    // Closes the program's input; kills it if it has not ended soon after; reaps it.
    ~FakeApp();
    FakeApp(const FakeApp&) = delete;
    FakeApp& operator=(const FakeApp&) = delete;

    // Writes a line ("\n" added when missing); false when the program no longer reads.
    bool send(std::string_view line);
    // An operation as the app writes it: compact, keys in the order built.
    bool send_op(const nlohmann::ordered_json& op);
    void close_input();

    // The next line of standard output, without its "\n"; nothing when none came within
    // `limit` or the output ended.
    std::optional<std::string> next_line(std::chrono::milliseconds limit = 10s);
    // next_line read as JSON (nothing when it is not).
    std::optional<nlohmann::json> next_event(std::chrono::milliseconds limit = 10s);
    // Lines of standard output that came and were not taken yet, waiting `settle` for more.
    std::vector<std::string> drain_lines(std::chrono::milliseconds settle = 200ms);

    // Standard error's lines so far.
    std::vector<std::string> error_lines() const;
    // Waits until a line of standard error contains `text`.
    bool wait_error(std::string_view text, std::chrono::milliseconds limit = 10s) const;

    void signal(int signal_number) const;
    // The exit code, or 128 + the signal that ended it; nothing while it still runs after
    // `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);

    // Waits until both output pipes have ended (after the program exited).
    void wait_output_end();

    pid_t pid() const { return pid_; }

  private:
    FakeApp() = default;
    void read_output(int fd);
    void read_errors(int fd);

    pid_t pid_ = -1;
    int input_fd_ = -1;
    std::optional<int> exit_code_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> out_lines_;  // not taken yet
    bool out_ended_ = false;
    std::vector<std::string> err_lines_;

    std::jthread out_reader_;
    std::jthread err_reader_;
};

// A run of a program to its end: exit code (or 128 + signal), standard output and error.
struct Ran {
    int exit_code = -1;
    std::string out;
    std::string err;
};
std::expected<Ran, std::string> run_program(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const EnvChanges& env = {},
                                            std::chrono::milliseconds limit = 10s);

}  // namespace testkit
