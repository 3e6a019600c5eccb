// The helper's settings: NFS mount options, the quiet time of saves and the lock timings; and
// the open-file limit raised at process start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tundro::helper {

// Options of an NFS mount; each number goes to the mount tool as the option of the same name.
struct MountOpts {
    std::string extra;               // appended to the option text; empty when none
    std::uint32_t rwsize = 1048576;  // read and write size, bytes
    std::uint32_t readahead = 16;
    std::uint32_t timeo = 60;
    std::uint32_t retrans = 2;
    std::uint32_t deadtimeout = 15;

    bool operator==(const MountOpts&) const = default;
};

// Handed unchanged, in this order, to each mounted project's lock table.
struct LockTimings {
    std::chrono::seconds gate_limit{2};      // a change waits this long for a lock
    std::chrono::seconds renew_every{45};    // renewal period of held locks
    std::chrono::seconds idle_release{900};  // a held lock unused this long is given back
    std::chrono::seconds list_every{15};     // listing period of the project's locks
    std::chrono::seconds renew_limit{10};    // one renewal waits this long
};

struct HelperOptions {
    std::filesystem::path home;  // mount folders must lie inside it
    MountOpts mount;
    std::chrono::seconds quiet{5};  // a save unchanged this long is settled
    LockTimings locks;

    // home from $HOME ("/nonexistent" when unset), the rest as above.
    static HelperOptions defaults();
};

// Raises the soft limit of open files towards min(hard, 65536), or to 10240 when that is
// refused; never lowers it, never reports.
void raise_fd_limit();

}  // namespace tundro::helper
