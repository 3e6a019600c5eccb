// What the mount step needs of a mounted project's drive, and the one seam through which it
// builds it: the file system it serves, its pending saves and its lock table.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/protocol/records.h"
#include "drive/cache/scheduler.h"
#include "drive/cache/stats.h"
#include "drive/helper/link.h"
#include "drive/helper/listing.h"
#include "drive/helper/options.h"
#include "nfs/filesystem.h"

namespace tundro::mounts {

// The locks of one mounted project, as the lock upkeep and the status event use them.
class LockTable {
  public:
    virtual ~LockTable() = default;
    // Refreshes other users' locks from the app.
    virtual void poll(std::stop_token stop) = 0;
    // Renews the held locks still needed and gives back the others; `busy`: file ids of the
    // originals that local saves still refer to.
    virtual void tick(const std::set<std::string>& busy, std::stop_token stop) = 0;
    // Advanced whenever other users' locks change.
    virtual std::uint64_t version() const = 0;
    // Waits for the table's wake signal (a change met another user's lock): true when it came,
    // false when `stop` came first.
    virtual bool wait_wake(std::stop_token stop) = 0;
    // Gives back every held lock (one release to the app when any was held).
    virtual void release_all() = 0;
    // Other users' unexpired locks, in the table's order.
    virtual std::vector<protocol::Lock> others() const = 0;
};

// One mounted project's drive.
class Drive {
  public:
    virtual ~Drive() = default;
    virtual std::shared_ptr<nfs::FileSystem> file_system() = 0;
    // Saves not yet uploaded.
    virtual std::uint64_t pending() const = 0;
    // File ids of the originals that local saves still refer to.
    virtual std::set<std::string> busy_originals() const = 0;
    virtual LockTable& locks() = 0;
};

// Everything a project's drive is built from.
struct DriveParts {
    std::string project_id;
    std::string user_name;
    helper::Layout layout;
    std::shared_ptr<cache::Scheduler> scheduler;
    std::filesystem::path staging;
    std::uint64_t server_id = 0;
    std::shared_ptr<helper::Link> link;
    // Puts the project on the upkeep loop's queue (its status may have changed).
    std::function<void()> kick;
    std::shared_ptr<cache::Stats> stats;
    helper::HelperOptions options;
};

// Builds a project's drive; the error is the system's text (the staging folder).
using DriveFactory =
    std::function<std::expected<std::shared_ptr<Drive>, std::string>(DriveParts parts)>;

// 64-bit FNV-1a of the id's bytes: the server id of the project's file handles.
std::uint64_t server_id(std::string_view project_id);

}  // namespace tundro::mounts
