// Stand-ins for the parts of the helper that later work brings (the block-cache store, the
// mount step and the system mount tools), so the executable speaks the whole protocol now.
#pragma once

#include <memory>

#include "drive/helper/command_line.h"
#include "drive/helper/helper.h"

namespace tundro::drive_main {

// A store that only makes its folder: nothing cached, the given limit as its cap, the keep
// list in memory.
helper::StoreOpener interim_store();

// A mount step that obtains and keeps the project's listing, then reports that this build
// cannot mount; nothing is ever mounted.
std::unique_ptr<helper::Mounts> interim_mounts(helper::Helper& helper);

// Mount tools that refuse: this build has none.
helper::MountTools interim_mount_tools();

}  // namespace tundro::drive_main
