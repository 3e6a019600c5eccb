// One sync shared by everyone who needs it at about the same time: a caller whose change was
// noted before a sync began waits for that sync; otherwise it runs the next one for all that
// were noted meanwhile. Each caller still returns only once its change is on disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>

#include "base/guarded.h"

namespace tundro::drivefs {

class GroupSync {
  public:
    // `sync`: makes every change so far durable; false when it could not.
    explicit GroupSync(std::function<bool()> sync) : sync_(std::move(sync)) {}

    // A change that the next sync must cover; call it once the change is made.
    void note();
    // Returns once every change noted before the call is on disk; false when a sync failed.
    bool sync();

  private:
    struct State {
        std::uint64_t noted = 0;
        std::uint64_t done = 0;
        bool running = false;
    };
    const std::function<bool()> sync_;
    base::Guarded<State> state_;
    std::condition_variable_any cv_;
};

}  // namespace tundro::drivefs
