// The drive's events as the app hears them: refusals, failed uploads, conflict copies and saves
// removed before they were sent become event lines; whatever changes a project's status kicks
// the upkeep loop, which writes the status instead.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "drive/drivefs/upload.h"
#include "drive/helper/link.h"

namespace tundro::helper {

// Puts a project id on the upkeep loop's kick queue; must never wait.
using Kick = std::function<void(const std::string& project_id)>;

class AppEvents : public drivefs::Events {
  public:
    AppEvents(std::shared_ptr<Link> link, Kick kick);
    void emit(drivefs::upload::Event event) override;

  private:
    const std::shared_ptr<Link> link_;
    const Kick kick_;
};

}  // namespace tundro::helper
