/*
 * Fills in the settings that depend on the environment and lifts the process's soft limit on open
 * files as far as the system allows.
 */
#include "drive/helper/options.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

namespace tundro::helper {

HelperOptions HelperOptions::defaults() {
    HelperOptions options;
    const char* home = std::getenv("HOME");
    options.home = home != nullptr ? home : "/nonexistent";
    return options;
}

void raise_fd_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    constexpr rlim_t wanted = 65536;
    // With soft 256 and hard 4096 the target is 4096; a soft limit already above 65536 is kept by
    // the max below.
    const rlim_t target = std::min(limit.rlim_max, wanted);
    rlimit raised = limit;
    raised.rlim_cur = std::max(limit.rlim_cur, target);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    if (limit.rlim_cur >= 10240) return;
    raised.rlim_cur = 10240;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
}

}  // namespace tundro::helper
