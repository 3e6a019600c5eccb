// The exit gate: an exit request without a code is refused; the first one with a code (other
// than the restart code) becomes the quit task; every later one goes through at once.
#pragma once

#include <atomic>
#include <optional>

namespace tundro::shell {

inline constexpr int restart_code = 2147483647;

enum class ExitDecision { refuse, let_through, start_quit_task };

class QuitGate {
  public:
    ExitDecision on_exit_request(std::optional<int> code) {
        if (!code) return ExitDecision::refuse;
        if (*code == restart_code) return ExitDecision::let_through;
        return quitting_.exchange(true) ? ExitDecision::let_through : ExitDecision::start_quit_task;
    }
    bool quitting() const { return quitting_.load(); }

  private:
    std::atomic<bool> quitting_{false};
};

}  // namespace tundro::shell
