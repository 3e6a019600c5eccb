// The drive helper as a child process: started by the first start operation, fed one line per
// operation on its standard input by a writer thread of its own (a send only queues the line, so
// no caller ever waits on the helper), its standard output read as events on another thread,
// its standard error relayed to the log on a third.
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
    // A helper that takes none of the waiting bytes for this long is killed, as a crash would
    // end it (its exited event follows).
    std::chrono::milliseconds stall_limit{10'000};
    // Lines waiting for the helper beyond this many bytes are refused.
    std::size_t queue_limit = 64u << 20;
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
    // Queues the line and returns; fails when no helper runs (a start starts one), when it has
    // stopped taking lines, or when the queue is full.
    std::expected<void, DriveError> send(Op op) override;
    std::optional<EventReceiver> take_events() override;
    // Queues the stop line after the others, closes the helper's input once they are written
    // and waits for it to end; kills it when it does not. Blocks for up to about
    // stop_waits × stop_wait, also when the helper stopped reading.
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
    // Starts the helper for a start operation when none runs; the process it replaces goes to
    // `ended`, to be let go of outside the slot's lock.
    std::expected<void, DriveError> started_in(std::shared_ptr<Running>& slot, const Op& op,
                                               std::shared_ptr<Running>& ended);

    base::Guarded<std::shared_ptr<Running>> child_;
    std::atomic<std::uint64_t> process_{0};
    base::Guarded<std::optional<EventReceiver>> receiver_;
};

}  // namespace tundro::drive
