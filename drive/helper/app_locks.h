// The lock server of one mounted project: the app takes, lists and gives back the service's
// file locks for the helper ("need_lock", "need_locks", "release_locks").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/drivefs/locks.h"
#include "drive/helper/link.h"

namespace tundro::helper {

class AppLocks : public drivefs::LockServer {
  public:
    AppLocks(std::string project_id, std::shared_ptr<Link> link);

    drivefs::Taken take(const std::string& file_id, std::stop_token stop) override;
    // Waits at most 20 s.
    std::optional<std::vector<drivefs::Lock>> list(std::stop_token stop) override;
    // One "release_locks" event per 200 ids.
    void release(const std::vector<std::string>& file_ids) override;

  private:
    const std::string project_id_;
    const std::shared_ptr<Link> link_;
};

}  // namespace tundro::helper
