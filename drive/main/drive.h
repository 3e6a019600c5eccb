// The drive this build serves for each mounted project: the drive file system with its upload
// queue, lock table and path gate, and its bridges to the app.
#pragma once

#include "drive/mounts/drive.h"

namespace tundro::drive_main {

mounts::DriveFactory drive_factory();

}  // namespace tundro::drive_main
