// What the dispatcher hands to the mount step: everything that touches mounted projects. The
// dispatcher checks the common fields first (a project id, a started store) and runs mount and
// unmount on tasks of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tundro::helper {

struct MountOp {
    std::optional<std::uint64_t> req;
    std::string project_id;  // not empty
    std::string name;
    std::optional<std::string> at;  // the folder to mount on
    std::optional<std::uint16_t> port;

    bool operator==(const MountOp&) const = default;
};

enum class UnmountReason { ejected, quit };

struct UnmountOp {
    std::optional<std::uint64_t> req;
    std::string project_id;
    bool force = false;
    UnmountReason reason = UnmountReason::ejected;

    bool operator==(const UnmountOp&) const = default;
};

class Mounts {
  public:
    virtual ~Mounts() = default;

    // The mount task: answers with mounting, then mounted or an error. `stop` is the helper's
    // shutdown.
    virtual void mount(const MountOp& op, std::stop_token stop) = 0;
    // The unmount sequence; a project that is not mounted answers "unmounted" without a path.
    // A stopped `stop` hurries a wait for pending saves on.
    virtual void unmount(const UnmountOp& op, std::stop_token stop) = 0;
    // A status event with `req` for every mounted project, in map order.
    virtual void status(std::optional<std::uint64_t> req) = 0;
    // For a mounted project: its keep-offline fill cancelled, started again when `on` (ids
    // empty: the whole project), and its status event written. False when not mounted.
    virtual bool pin(std::optional<std::uint64_t> req, const std::string& project_id,
                     const std::vector<std::string>& ids, bool on) = 0;
    // The ids of the mounted projects, in map order.
    virtual std::vector<std::string> mounted() = 0;
    // The upkeep loop, for the helper's whole life; returns when `stop` is requested.
    virtual void upkeep(std::stop_token stop) = 0;
};

}  // namespace tundro::helper
