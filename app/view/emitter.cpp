/*
 * Runs one thread that sleeps until the view signal fires, sends a View event, and rests before it
 * listens again.
 */
#include "app/view/emitter.h"

#include <algorithm>

#include "app/view/events.h"

namespace tundro::view {

// The thread member is declared last: it starts once the others are built, and is joined before
// they are destroyed.
Emitter::Emitter(std::shared_ptr<core::Core> core, std::shared_ptr<core::Shell> shell,
                 MainSide side, std::chrono::milliseconds interval)
    : core_(std::move(core)),
      shell_(std::move(shell)),
      side_(std::move(side)),
      interval_(interval),
      thread_([this](std::stop_token stop) { loop(std::move(stop)); }) {}

Emitter::~Emitter() {
    thread_.request_stop();
}

void Emitter::loop(std::stop_token stop) {
    ViewEvents events;
    while (core_->view_dirty().wait(stop)) {
        shell_->view_changed(events.next(build(*core_, side_)));
        bool running = false;
        {
            const auto s = core_->st();
            running = std::ranges::any_of(s->transfers, [](const auto& e) { return e.running; });
        }
        shell_->awake(running);
        std::unique_lock lock(rest_mutex_);
        // The predicate is never true, so only the interval's end or a stop request ends the rest.
        rest_.wait_for(lock, stop, interval_, [] { return false; });
        if (stop.stop_requested()) return;
    }
}

}  // namespace tundro::view
