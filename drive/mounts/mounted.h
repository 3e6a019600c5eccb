// One mounted project: its folder, its files, its drive and scheduler, the NFS server that
// serves it, and the tokens that stop its lock upkeep, its unmount wait and its fill.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "drive/cache/scheduler.h"
#include "drive/mounts/drive.h"
#include "nfs/server.h"

namespace tundro::mounts {

// The project's NFS server on its own thread; stopped, joined and closed when dropped or aborted.
class Serving {
  public:
    explicit Serving(std::unique_ptr<nfs::Server> server);
    ~Serving() { abort(); }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    std::uint16_t port() const { return port_; }
    void abort();

  private:
    std::unique_ptr<nfs::Server> server_;
    std::uint16_t port_;
    std::jthread thread_;
};

struct Mounted {
    std::string project_id;
    std::string name;
    std::filesystem::path folder;
    std::vector<std::string> file_ids;         // in layout order: a file's position
    std::map<std::string, std::string> paths;  // file id -> path inside the drive
    std::shared_ptr<Drive> drive;
    std::shared_ptr<cache::Scheduler> scheduler;
    std::unique_ptr<Serving> server;
    std::uint16_t port = 0;
    std::atomic<bool> unmounting{false};
    // The mount was lost and the app told so; cleared once it is mounted again.
    std::atomic<bool> lost{false};
    // Files saved into the folder while nothing was mounted could not be brought in: it stays
    // unmounted, its files in sight, until they are moved out.
    std::atomic<bool> held_out{false};
    // Ends the lock upkeep; replaced after an unmount that failed.
    base::Guarded<std::stop_source> stop;
    // Ends an unmount's wait for pending saves.
    base::Guarded<std::stop_source> unmount_wait;
    // Ends the kept-offline fill.
    base::Guarded<std::stop_source> fill;

    std::uint64_t file_count() const { return file_ids.size(); }
    std::stop_token stop_token() const { return stop.lock()->get_token(); }
    std::stop_token fill_token() const { return fill.lock()->get_token(); }
    // Cancels the token in the slot and puts a fresh one in its place.
    static void renew(base::Guarded<std::stop_source>& slot);
};

}  // namespace tundro::mounts
