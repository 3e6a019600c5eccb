// The View's emitter: after each wake of the core's view signal it builds the View, hands it
// to the shell as the "view" event (app/view/events.h: file lists as what changed), switches
// keep-awake, then rests, so that at most one View goes out per interval however often the
// signal fires, and the last change always goes out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/core/core.h"
#include "app/view/build.h"

namespace tundro::view {

class Emitter {
  public:
    Emitter(std::shared_ptr<core::Core> core, std::shared_ptr<core::Shell> shell, MainSide side,
            std::chrono::milliseconds interval = std::chrono::milliseconds(250));
    ~Emitter();  // stops the loop and joins it
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

  private:
    void loop(std::stop_token stop);

    const std::shared_ptr<core::Core> core_;
    const std::shared_ptr<core::Shell> shell_;
    const MainSide side_;
    const std::chrono::milliseconds interval_;
    std::mutex rest_mutex_;
    std::condition_variable_any rest_;
    std::jthread thread_;
};

}  // namespace tundro::view
