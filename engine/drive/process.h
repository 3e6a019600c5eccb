// The drive helper as a child process: started by the first start operation, fed one line per
// operation on its standard input, its standard output read as events on a thread of its own,
// its standard error relayed to the log on another.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "engine/drive/helper.h"

namespace tundro::drive {

// Where diagnostic lines go; called from any thread.
using LogFn = std::function<void(const std::string&)>;

struct ProcessOptions {
    // After the stop line the helper gets stop_waits × stop_wait to end before it is killed.
    int stop_waits = 100;
    std::chrono::milliseconds stop_wait{100};
};

class ProcessHelper final : public DriveHelper {
  public:
    // Starts nothing. Ignores SIGPIPE in this process, so a helper that dies while a line is
    // being written gives a failed write rather than the app's death.
    ProcessHelper(std::filesystem::path program, LogFn log, ProcessOptions options = {});
    ~ProcessHelper() override;
    ProcessHelper(const ProcessHelper&) = delete;
    ProcessHelper& operator=(const ProcessHelper&) = delete;

    [[nodiscard]] bool installed() const override;
    std::expected<void, DriveError> send(Op op) override;
    std::optional<EventReceiver> take_events() override;
    // Writes the stop line, closes the helper's input and waits for it to end; kills it when
    // it does not. Blocks for up to about stop_waits × stop_wait, also when the helper stopped
    // reading and other threads wait to write to it.
    void shutdown() override;

    [[nodiscard]] std::uint64_t process() const override { return process_.load(); }

    // The current process id, if one was started and not shut down (tests).
    [[nodiscard]] std::optional<int> pid();

    class Running;

  private:
    ProcessHelper(std::filesystem::path program, LogFn log, ProcessOptions options,
                  std::pair<EventSender, EventReceiver> channel);

    std::filesystem::path program_;
    std::shared_ptr<const LogFn> log_;
    ProcessOptions options_;
    EventSender events_;
    // Starts the helper for a start operation when none runs.
    std::expected<void, DriveError> started_in(std::shared_ptr<Running>& slot, const Op& op);

    base::Guarded<std::shared_ptr<Running>> child_;
    std::atomic<std::uint64_t> process_{0};
    base::Guarded<std::optional<EventReceiver>> receiver_;
};

}  // namespace tundro::drive
