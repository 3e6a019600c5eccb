// Mount folders and the system's mount tools: where a project's folder goes, the option text of
// the mount tool, and running tundro-mount and fusermount3 with time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/helper/options.h"

namespace tundro::mounts {

inline constexpr std::string_view kBadPath =
    "The Live drive mounts in a folder in your home folder only.";

// The project's name made fit for a folder name; "Project" when nothing is left.
std::string clean_name(std::string_view name);

// The mount folder of a project: `at` when given and not empty, else home/ORVEL/<clean name>;
// resolved through the links of its existing part, and refused (kBadPath) unless it lies inside
// the home folder, outside /tmp, /media, /mnt and /run.
std::expected<std::filesystem::path, std::string> mount_point(const std::filesystem::path& home,
                                                              const std::optional<std::string>& at,
                                                              std::string_view name);

// The option text tundro-mount takes for the helper's server on `port`.
std::string mount_options(std::uint16_t port, const helper::MountOpts& opts);

// The mount points listed in a mountinfo text, unescaped (\040 is a space).
std::vector<std::string> mount_points(std::string_view mountinfo);

// A program run to its end: how it ended and what it printed.
struct Ran {
    bool exited = false;  // false: killed by a signal
    int code = 0;         // exit code, or the signal
    std::string out;
    std::string err;
    bool ok() const { return exited && code == 0; }
    // "exit status: 1" or "signal: 9"
    std::string status() const;
};

// Runs argv (argv[0] an absolute path) without a shell, standard input empty, no descriptor of
// ours inherited; killed when it runs longer than `limit`. The error says why it did not start
// or that it was killed for taking too long.
std::expected<Ran, std::string> run(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds limit);

// The blocking mount tools the helper uses; tests put in their own.
struct Tools {
    std::function<bool(const std::filesystem::path& folder)> is_mounted;
    // Whether a mounted folder lost what served it (its mount process died: it answers
    // ENOTCONN). A folder that does not answer in time is not counted as lost.
    std::function<bool(const std::filesystem::path& folder)> lost;
    std::function<std::expected<void, std::string>(
        const std::filesystem::path& folder, std::uint16_t port, const helper::MountOpts& opts)>
        mount;
    // Unforced: fails while the folder is in use. Forced: a folder still in use is detached
    // (lazily). A folder that is not mounted is unmounted already.
    std::function<std::expected<void, std::string>(const std::filesystem::path& folder, bool force)>
        unmount;
};

// tundro-mount beside this executable.
std::filesystem::path default_mount_program();

// The real tools: `mount_program` (tundro-mount) to mount, fusermount3 to unmount, this
// process's mountinfo to tell mount points.
Tools system_tools(std::filesystem::path mount_program = default_mount_program());

// Whether `folder` is a mount point now (its parent resolved, its own name compared as it is).
// A mount table that cannot be read counts as mounted: nothing is mounted over it, nor counted
// as lost.
bool is_mounted(const std::filesystem::path& folder);
// Whether the folder answers ENOTCONN, asked on a thread of its own so that a hung mount holds
// up nobody: one that has not answered within `limit` counts as not lost.
bool lost(const std::filesystem::path& folder, std::chrono::milliseconds limit);
// Whether `folder` is one of the mount points of a mountinfo text, exactly.
bool listed(std::string_view mountinfo, const std::filesystem::path& folder);

}  // namespace tundro::mounts
