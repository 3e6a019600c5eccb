/*
 * Builds the drive for one mounted project and presents it through the mounts interfaces. The
 * factory splits the project's layout into an id map and a file list, then creates the parts in
 * the order they depend on each other: events, lock table, path gate, uploader and file system.
 * The gate, the file system and the mount step all work on one shared lock table. Drive holds the
 * finished parts together.
 */
#include "drive/main/drive.h"

#include <map>

#include "drive/drivefs/drive.h"
#include "drive/drivefs/locks.h"
#include "drive/drivefs/upload.h"
#include "drive/helper/app_locks.h"
#include "drive/helper/fs_events.h"
#include "drive/helper/saves.h"

namespace tundro::drive_main {
namespace {

// An adapter without state of its own: it forwards to the shared table, so a lock change made
// through the gate is what the mount step sees here.
class Locks : public mounts::LockTable {
  public:
    explicit Locks(std::shared_ptr<drivefs::Locks> locks) : locks_(std::move(locks)) {}
    void poll(std::stop_token stop) override { locks_->poll(std::move(stop)); }
    void tick(const std::set<std::string>& busy, std::stop_token stop) override {
        locks_->tick(busy, std::move(stop));
    }
    std::uint64_t version() const override { return locks_->version(); }
    // Blocks until the table's wake fires or a stop is requested, and passes on the wait's result.
    bool wait_wake(std::stop_token stop) override { return locks_->wake().wait(std::move(stop)); }
    void release_all() override { locks_->release_all(); }
    std::vector<protocol::Lock> others() const override { return locks_->others(); }

  private:
    std::shared_ptr<drivefs::Locks> locks_;
};

class Drive : public mounts::Drive {
  public:
    Drive(std::shared_ptr<drivefs::DriveFs> fs, std::shared_ptr<drivefs::PathGate> gate,
          std::shared_ptr<drivefs::Locks> locks, std::shared_ptr<drivefs::Uploader> uploader)
        : uploader_(std::move(uploader)),
          gate_(std::move(gate)),
          locks_(std::move(locks)),
          fs_(std::move(fs)) {}
    // The caller gets a share in the ownership, so a copy kept by it holds the file system alive
    // after this Drive is gone.
    std::shared_ptr<nfs::FileSystem> file_system() override { return fs_; }
    std::uint64_t pending() const override { return fs_->pending(); }
    std::set<std::string> busy_originals() const override {
        // The file system's busy set goes through the gate, which was built with the path-to-id
        // map, before the caller gets it.
        return gate_->entries(fs_->busy_originals());
    }
    mounts::LockTable& locks() override { return locks_; }

  private:
    // The file system goes first (its settling stops), then the queue it hands saves to.
    std::shared_ptr<drivefs::Uploader> uploader_;
    std::shared_ptr<drivefs::PathGate> gate_;
    Locks locks_;
    // Members are destroyed in reverse order of declaration, so this one must stay last and
    // uploader_ first.
    std::shared_ptr<drivefs::DriveFs> fs_;
};

}  // namespace

mounts::DriveFactory drive_factory() {
    return
        [](mounts::DriveParts parts) -> std::expected<std::shared_ptr<mounts::Drive>, std::string> {
            std::map<std::string, std::string> file_ids;
            std::vector<cache::FileInfo> files;
            // files and ids run in parallel: ids[i] belongs to files[i], so ids must be at least
            // as long. If a path came twice, the map would keep the later id while the list kept
            // both entries.
            for (std::size_t i = 0; i < parts.layout.files.size(); ++i) {
                const auto& f = parts.layout.files[i];
                file_ids[f.path] = parts.layout.ids[i];
                files.push_back({f.path, f.tag, f.size, f.modified_at});
            }
            // The callback holds its own copy of kick, so it doesn't depend on parts, which ends
            // with this call. It ignores its argument.
            auto events = std::make_shared<helper::AppEvents>(
                parts.link, [kick = parts.kick](const std::string&) { kick(); });
            auto locks = drivefs::Locks::create(
                std::make_shared<helper::AppLocks>(parts.project_id, parts.link),
                parts.options.locks);
            auto gate = std::make_shared<drivefs::PathGate>(file_ids, locks);
            // file_ids is passed to both the gate and this hook, so it must not be moved into
            // either. The uploader also shares its events object with the file system.
            auto uploader = drivefs::Uploader::create(
                std::make_shared<helper::AppHook>(parts.project_id, parts.link, file_ids), events);
            auto fs = drivefs::DriveFs::with_tree(
                parts.scheduler, files, parts.layout.dirs, parts.staging, parts.server_id,
                parts.stats,
                drivefs::Writes{parts.project_id, parts.user_name, parts.options.quiet, events,
                                uploader, gate});
            // Only this last step reports failure. The caller gets the message text and no Drive
            // is made.
            if (!fs) return std::unexpected(fs.error().message());
            return std::make_shared<Drive>(std::move(*fs), std::move(gate), std::move(locks),
                                           std::move(uploader));
        };
}

}  // namespace tundro::drive_main
