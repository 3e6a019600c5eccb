// The drive's Host on top of the application core: its app store settings, service client,
// account names, job list, view signal, log and tasks. Holds the core only weakly, so the drive
// never keeps it alive.
#pragma once

#include <functional>
#include <memory>

#include "app/core/core.h"
#include "app/live/drive.h"

namespace tundro::live {

// `refresh_projects` reloads the project list and the Live summary to its end.
Host core_host(const std::shared_ptr<core::Core>& core, std::function<void()> refresh_projects);

}  // namespace tundro::live
