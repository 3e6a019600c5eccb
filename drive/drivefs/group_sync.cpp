/*
 * Lets callers share one sync by counting: `noted` numbers the changes, `done` the highest number
 * a finished sync covers, and the callback runs with the lock released.
 */
#include "drive/drivefs/group_sync.h"

#include <algorithm>

namespace tundro::drivefs {

void GroupSync::note() {
    ++state_.lock()->noted;
}

bool GroupSync::sync() {
    std::uint64_t target = 0;
    {
        auto s = state_.lock();
        target = s->noted;
        s.wait(cv_, {}, [&](const State& st) { return st.done >= target || !st.running; });
        if (s->done >= target) return true;
        s->running = true;
        target = s->noted;  // this sync covers everything noted up to now
    }
    const bool ok = sync_();
    {
        auto s = state_.lock();
        s->running = false;
        // After a failure `done` stays put, so a woken waiter syncs again itself.
        if (ok) s->done = std::max(s->done, target);
    }
    cv_.notify_all();
    return ok;
}

}  // namespace tundro::drivefs
