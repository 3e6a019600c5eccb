// The mount step of the helper: mounting a project (listing, scheduler, drive, NFS server, the
// system mount), unmounting it, its status events, the upkeep loop that keeps mounts alive and
// reports changes, the kept-offline fill and each project's lock upkeep.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/http.h"
#include "drive/cache/config.h"
#include "drive/cache/stats.h"
#include "drive/helper/clock.h"
#include "drive/helper/helper.h"
#include "drive/helper/mounts.h"
#include "drive/mounts/drive.h"
#include "drive/mounts/mounted.h"
#include "drive/mounts/tools.h"

namespace tundro::mounts {

struct MountsOptions {
    cache::Config config{};
    // Drives the upkeep loop, the lock upkeep and the unmount's waits.
    std::shared_ptr<helper::Clock> clock = helper::real_clock();
    // Wall-clock time, for telling a sleep of the computer apart.
    std::function<std::chrono::system_clock::time_point()> wall = [] {
        return std::chrono::system_clock::now();
    };
    // Settings of the clients that read the project's files (a CA file to trust instead of
    // the system's; none by default).
    base::HttpOptions http{};
};

// The error of attaching a folder that holds files it could not bring in (left in sight).
inline constexpr std::string_view kHeldOut = "held out";
// The message of a mount folder that holds files.
std::string holds_files(const std::filesystem::path& folder);

// Why a mount failed: the error event's code and message.
struct MountError {
    std::string code;
    std::string text;
    const std::string& message() const { return text; }
};

class ProjectMounts : public helper::Mounts {
  public:
    ProjectMounts(helper::Helper& helper, DriveFactory make_drive, Tools tools,
                  MountsOptions options = {});
    ~ProjectMounts() override;
    ProjectMounts(const ProjectMounts&) = delete;
    ProjectMounts& operator=(const ProjectMounts&) = delete;

    void mount(const helper::MountOp& op, std::stop_token stop) override;
    void unmount(const helper::UnmountOp& op, std::stop_token stop) override;
    void status(std::optional<std::uint64_t> req) override;
    bool pin(std::optional<std::uint64_t> req, const std::string& project_id,
             const std::vector<std::string>& ids, bool on) override;
    std::vector<std::string> mounted() override;
    void upkeep(std::stop_token stop) override;

    // The mounted project, if it is.
    std::shared_ptr<Mounted> find(const std::string& project_id);
    const std::shared_ptr<cache::Stats>& stats() const { return stats_; }
    // The upkeep loop's tick count, published when it starts waiting and after every pass.
    const base::Watch<std::uint64_t>& upkeep_passes() const { return passes_; }

  private:
    std::expected<std::shared_ptr<Mounted>, MountError> mount_inner(const helper::MountOp& op,
                                                                    std::stop_token stop);
    // Mounts the folder on the project's server, the folder kept unwritable while nothing is
    // mounted on it; what a program created in it meanwhile is brought into the mount. The
    // error is the mount tool's text, or kHeldOut when files that could not be brought in
    // were left in sight (the folder unmounted).
    std::expected<void, std::string> attach(const std::filesystem::path& folder,
                                            std::uint16_t port);
    // The upkeep loop's care of one mounted project whose mount it found lost or dead.
    void mount_again(Mounted& m);
    void emit_status(const Mounted& m, std::optional<std::uint64_t> req);
    std::string fingerprint(const Mounted& m) const;
    // Starts the kept-offline fill of the files at `positions` (all when none).
    void fill(const Mounted& m, std::optional<std::set<std::size_t>> positions);
    void lock_loop(std::shared_ptr<Mounted> m);
    void kick(const std::string& project_id);
    // Runs `work` on a thread joined when the mount step goes.
    void spawn(std::function<void(std::stop_token)> work);
    // Waits `limit` on the clock, or less when `a` or `b` stop.
    void wait(std::chrono::nanoseconds limit, std::stop_token a, std::stop_token b);

    helper::Helper& helper_;
    // Callbacks handed to what may outlive this object (a scheduler's detached tasks, a drive's
    // events) reach it through this slot, emptied when it goes.
    const std::shared_ptr<base::Guarded<ProjectMounts*>> self_ =
        std::make_shared<base::Guarded<ProjectMounts*>>(this);
    // Puts the project on the upkeep loop's queue while this object lives.
    std::function<void()> kicker(std::string project_id) const;
    const DriveFactory make_drive_;
    const Tools tools_;
    const MountsOptions options_;
    const std::shared_ptr<cache::Stats> stats_ = std::make_shared<cache::Stats>();
    base::Guarded<std::map<std::string, std::shared_ptr<Mounted>>> mounted_;
    base::Guarded<std::set<std::string>> mounting_;
    base::Watch<std::uint64_t> passes_;
    std::stop_source closing_;
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    base::Guarded<std::vector<Task>> tasks_;
};

// One read of a chunk through the scheduler, as the file system reads an original; the bytes
// are dropped. The error is the read's text.
std::expected<void, std::string> read_through(cache::Scheduler& s, std::size_t file,
                                              std::uint64_t offset, std::uint64_t length);

// A text as a quoted literal with backslash escapes: "a\"b".
std::string debug_quoted(std::string_view text);

}  // namespace tundro::mounts
