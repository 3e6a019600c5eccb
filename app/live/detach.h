// The dead mounts a helper leaves when the app gives up on it: found by their exact mount points
// in this process's mount table, detached with fusermount3, and their emptied folders left
// read-only, so that nothing is saved into a plain folder where a project was.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tundro::live {

// The mount points of FUSE file systems in a mountinfo text, unescaped (\040 is a space).
std::vector<std::string> fuse_mount_points(std::string_view mountinfo);

// Detaches each folder that /proc/self/mountinfo lists as a FUSE mount point (fusermount3 -u,
// then -u -z when that fails), then makes the folder left there read-only (0555), also when its
// mount had gone already. `log` gets one line per failure. The folders made read-only.
std::vector<std::filesystem::path> detach_dead_mounts(
    std::span<const std::filesystem::path> folders,
    const std::function<void(std::string_view)>& log);

}  // namespace tundro::live
