/*
 * Feeds the app's input lines to the helper and turns a termination signal into an ordinary
 * wake-up of the same loop. The handler writes one byte to a pipe, poll sees it beside the input,
 * and the loop ends. Whatever ended the loop, shutdown runs next and the upkeep thread is joined
 * last. The SignalPipe must outlive run_stdio, and only one may exist at a time, since its state
 * is process-wide.
 */
#include "drive/helper/run_stdio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "base/json_read.h"
#include "base/log.h"
#include "common/protocol/lines.h"

namespace tundro::helper {
namespace {

// One pipe per process: the handler may only write to a descriptor.
std::atomic<int> signal_write_fd{-1};
// Kept at file scope for the destructor to restore.
struct sigaction previous_term {};
struct sigaction previous_int {};

// Runs in the middle of other code, so it keeps to async-signal-safe calls and puts errno back for
// whatever it interrupted.
extern "C" void on_signal(int) {
    const int saved = errno;
    const int fd = signal_write_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

std::string_view trimmed(std::string_view line) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = line.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return line.substr(first, line.find_last_not_of(space) - first + 1);
}

// Blank lines are ignored, and a line that doesn't parse is logged without its content; neither
// ends the reading.
void handle_line(Helper& helper, std::string_view line) {
    const std::string_view text = trimmed(line);
    if (text.empty()) return;
    auto value = base::parse_json(text);
    if (!value) {
        base::log("a line that isn't JSON");
        return;
    }
    helper.op(*value);
}

}  // namespace

SignalPipe::SignalPipe() {
    std::array<int, 2> fds{};
    // Non-blocking, so a full pipe can't hang the handler; a lost byte doesn't matter when others
    // already wait.
    if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Set before the handlers are installed, so the first signal already finds the pipe.
    signal_write_fd = fds[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, &previous_term) != 0 ||
        ::sigaction(SIGINT, &action, &previous_int) != 0) {
        signal_write_fd = -1;
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    read_fd_ = fds[0];
}

SignalPipe::~SignalPipe() {
    if (read_fd_ < 0) return;
    ::sigaction(SIGTERM, &previous_term, nullptr);
    ::sigaction(SIGINT, &previous_int, nullptr);
    // The old handlers are back by now; closing earlier could let a signal write to a closed or
    // reused descriptor.
    const int write_fd = signal_write_fd.exchange(-1);
    ::close(write_fd);
    ::close(read_fd_);
}

void run_stdio(Helper& helper, int input_fd, const SignalPipe& signals) {
    std::jthread upkeep([&helper] { helper.mounts().upkeep(helper.shutdown_token()); });
    protocol::LineReader reader(input_fd);
    const std::stop_token stop = helper.shutdown_token();
    bool reading = true;
    while (!stop.stop_requested()) {
        // Lines already buffered must go first: poll reports only what is still in the descriptor
        // and could sleep while they wait.
        if (auto line = reader.take()) {
            handle_line(helper, *line);
            continue;
        }
        if (!reading) break;  // the end of input, once the lines before it are handled
        std::array<pollfd, 2> watch{pollfd{input_fd, POLLIN, 0}, pollfd{signals.fd(), POLLIN, 0}};
        if (::poll(watch.data(), watch.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((watch[1].revents & POLLIN) != 0) break;
        // Any event counts, not just POLLIN, because a closed pipe may report only a hang-up and
        // fill has to find the end.
        if (watch[0].revents != 0) reading = reader.fill() == protocol::LineReader::Fill::data;
    }
    // Shutdown comes before the join, as upkeep returns only once its stop is requested.
    helper.shutdown();
    upkeep.join();
}

}  // namespace tundro::helper
