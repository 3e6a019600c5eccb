// The saves, drops and selection downloads on top of the application core: what each needs of
// it, with the core held weakly.
#pragma once

#include <memory>

#include "app/core/core.h"
#include "app/live/drive.h"
#include "app/live/saves.h"
#include "app/projects/drops.h"
#include "app/projects/selection.h"

namespace tundro::live {

SaveHost save_host(const std::shared_ptr<core::Core>& core);

// The uploader to install with Drive::use_drive for this core and its drive.
std::shared_ptr<drive::DriveUploader> core_uploader(const std::shared_ptr<core::Core>& core,
                                                    const std::shared_ptr<Drive>& drive,
                                                    projects::MainLock& main);

// For projects::upload_paths: signed in, the client, and Core::upload_to_assets.
projects::DropHost drop_host(const std::shared_ptr<core::Core>& core);

// For projects::download_selection: the client and Core::download_assets_titled.
projects::SelectionHost selection_host(const std::shared_ptr<core::Core>& core);

}  // namespace tundro::live
