// The kernel's table of mounts (/proc/<pid>/mountinfo) read into its mount points and types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

struct MountEntry {
    std::string point;  // unescaped: "\040" is a space
    std::string type;   // the file system type after the " - " separator; empty when missing
};

// Every line of a mountinfo text that names a mount point, in order.
std::vector<MountEntry> mountinfo_entries(std::string_view mountinfo);

}  // namespace base
