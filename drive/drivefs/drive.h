// The file system of one mounted project, served through nfs::Server.
//
//   auto uploader = drivefs::Uploader::create(app_hook, app_events);
//   auto locks = drivefs::Locks::create(app_locks, options.locks);
//   auto gate = std::make_shared<drivefs::PathGate>(path_to_file_id, locks);
//   auto drive = drivefs::DriveFs::with_tree(scheduler, files, folders,
//                                            drivefs::staging_folder(cache_dir, id),
//                                            drivefs::server_id_of(id), stats,
//                                            {id, user_name, options.quiet, app_events,
//                                             uploader, gate});
//   nfs::Server::bind(*drive, ...);   // a shared DriveFs is a shared nfs::FileSystem
//
// Originals are read through the scheduler and never change in place; files saved into the
// drive live in the staging folder ("spool", "outbox", "journal.json", "journal.log") and are
// handed to the upload queue once quiet. Dropping the DriveFs stops its settling task; what is
// unsent stays in the staging folder for the next mount.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "drive/cache/remote.h"
#include "drive/cache/scheduler.h"
#include "drive/cache/stats.h"
#include "drive/drivefs/journal.h"
#include "drive/drivefs/locks.h"
#include "drive/drivefs/tree.h"
#include "drive/drivefs/upload.h"
#include "drive/helper/clock.h"
#include "nfs/filesystem.h"

namespace tundro::drivefs {

// What changes of the drive need, handed in by the mount step.
struct Writes {
    std::string project_id;
    std::string user_name;  // names conflict copies; may be empty
    std::chrono::nanoseconds quiet = std::chrono::seconds(5);
    std::shared_ptr<Events> events;      // required
    std::shared_ptr<Uploader> uploader;  // none: saves are kept but never handed out
    std::shared_ptr<Gate> gate;          // none: changes need no lock
};

// Time sources and the settling task; tests put in a ManualClock and a hand-moved `now`.
struct DriveOptions {
    std::shared_ptr<helper::Clock> clock = helper::real_clock();  // read limits
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::chrono::milliseconds settle_every{250};
    // Journal changes within this window go to disk in one write; a COMMIT or an upload
    // writes them at once.
    std::chrono::milliseconds journal_window{50};
    Disk disk;
    bool settle_task = true;  // false: only settle_pass() settles
};

struct IoError {
    std::string text;
    std::error_code code;
    [[nodiscard]] const std::string& message() const { return text; }
};

// cache_dir/staging/<the listing's collision-proof safe name of the project>.
std::filesystem::path staging_folder(const std::filesystem::path& cache_dir,
                                     std::string_view project_id);

// FNV-1a 64 of the project id's bytes: the same server id at every mount of a project.
std::uint64_t server_id_of(std::string_view project_id);

struct Shared;

class DriveFs : public nfs::FileSystem {
  public:
    // Creates staging/spool and staging/outbox, lays out the listing, restores the journal's
    // saves and folders, re-queues uploads that were in flight and starts settling.
    static std::expected<std::shared_ptr<DriveFs>, IoError> with_tree(
        std::shared_ptr<cache::Scheduler> sched, std::span<const cache::FileInfo> files,
        std::span<const std::string> folders, const std::filesystem::path& staging,
        std::uint64_t server_id, std::shared_ptr<cache::Stats> stats, Writes writes,
        DriveOptions options = {});
    ~DriveFs() override;

    // Local saves with changes not yet sent (the status's pending_changes; unmount waits for 0).
    [[nodiscard]] std::size_t pending() const;
    // Paths of the originals that dirty or in-flight saves stand for (their locks are kept).
    [[nodiscard]] std::set<std::string> busy_originals() const;
    // One settling pass now; the number of saves handed out.
    std::size_t settle_pass();

    [[nodiscard]] std::uint64_t server_id() const { return server_id_; }
    [[nodiscard]] const std::shared_ptr<Shared>& shared() const { return shared_; }

    // nfs::FileSystem
    nfs::Capabilities capabilities() const override;
    nfs::fileid3 root_dir() const override;
    nfs::Result<nfs::fileid3> lookup(nfs::fileid3 dir, std::string_view name) override;
    nfs::Result<nfs::fattr3> getattr(nfs::fileid3 id) override;
    nfs::Result<nfs::fattr3> setattr(nfs::fileid3 id, const nfs::sattr3& attr) override;
    nfs::Result<nfs::ReadResult> read(nfs::fileid3 id, std::uint64_t offset,
                                      std::span<std::byte> out) override;
    nfs::Result<nfs::fattr3> write(nfs::fileid3 id, std::uint64_t offset,
                                   std::span<const std::byte> data) override;
    nfs::Result<std::pair<nfs::fileid3, nfs::fattr3>> create(nfs::fileid3 dir,
                                                             std::string_view name,
                                                             const nfs::sattr3& attr) override;
    nfs::Result<nfs::fileid3> create_exclusive(nfs::fileid3 dir, std::string_view name) override;
    nfs::Result<std::pair<nfs::fileid3, nfs::fattr3>> mkdir(nfs::fileid3 dir, std::string_view name,
                                                            const nfs::sattr3& attr) override;
    nfs::Result<void> remove(nfs::fileid3 dir, std::string_view name) override;
    nfs::Result<void> rmdir(nfs::fileid3 dir, std::string_view name) override;
    nfs::Result<void> rename(nfs::fileid3 from_dir, std::string_view from_name, nfs::fileid3 to_dir,
                             std::string_view to_name) override;
    nfs::Result<nfs::ReadDirResult> readdir(nfs::fileid3 dir, nfs::fileid3 start_after,
                                            std::size_t max_entries) override;
    nfs::Result<std::pair<nfs::fileid3, nfs::fattr3>> symlink(nfs::fileid3 dir,
                                                              std::string_view name,
                                                              std::string_view target,
                                                              const nfs::sattr3& attr) override;
    nfs::Result<std::string> readlink(nfs::fileid3 id) override;
    nfs::Result<nfs::fsinfo3> fsinfo(nfs::fileid3 root) override;
    // Makes a save's spool file, its name and the journal durable.
    nfs::Result<void> commit(nfs::fileid3 id, std::uint64_t offset, std::uint32_t count) override;
    nfs::nfs_fh3 id_to_fh(nfs::fileid3 id) override;
    nfs::Result<nfs::fileid3> fh_to_id(std::span<const std::byte> fh) override;
    std::array<std::byte, 8> serverid() override;

  private:
    struct Key {};

  public:
    DriveFs(Key, std::shared_ptr<cache::Scheduler> sched, std::shared_ptr<Shared> shared,
            std::shared_ptr<cache::Stats> stats, std::uint64_t server_id, DriveOptions options);

  private:
    void start_settling();
    void start_journal_task();
    nfs::Result<nfs::fattr3> attr(FileId id) const;
    nfs::fattr3 attr_of(FileId id, const Node& n) const;
    nfs::Result<void> gate(std::string_view op, FileId id);
    bool is_staged(FileId id) const;
    bool held(const Local& l, std::chrono::steady_clock::time_point now) const;
    nfs::Result<FileId> make_file(FileId dir, const std::string& name, bool exclusive,
                                  std::optional<std::uint64_t> size);
    nfs::Result<void> truncate(FileId id, std::uint64_t size);
    // Times and mode: kept on a save, refused on an original, taken and not kept on a folder.
    nfs::Result<void> set_times_and_mode(FileId id, const nfs::sattr3& attr);
    nfs::Result<void> remove_entry(FileId dir, std::string_view name, bool folder);
    nfs::Result<nfs::ReadResult> read_original(std::size_t index, std::uint64_t offset,
                                               std::span<std::byte> out);
    nfs::Result<nfs::ReadResult> read_cached(std::size_t index, std::uint64_t offset,
                                             std::span<std::byte> out);

    const std::shared_ptr<cache::Scheduler> sched_;
    const std::shared_ptr<Shared> shared_;
    const std::shared_ptr<cache::Stats> stats_;
    const std::uint64_t server_id_;
    const DriveOptions options_;
    nfs::nfstime3 mounted_;
    std::uint32_t uid_ = 0;
    std::uint32_t gid_ = 0;
    std::jthread journal_task_;  // writes what the settler noted before it stopped
    std::jthread settler_;       // last: stopped before the rest goes
};

}  // namespace tundro::drivefs
