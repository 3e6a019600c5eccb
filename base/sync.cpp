#include "base/sync.h"

namespace base::detail {

bool sleep_ns(std::stop_token stop, std::chrono::nanoseconds duration) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate never holds, so only a stop or the time-out ends the wait.
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace base::detail
