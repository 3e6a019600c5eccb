// The state that a drive's file operations, its settling task and the upload outcomes share:
// the staging folder, the tree behind a reader-writer lock, the journal and the sequence of
// spool names and upload ids.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/guarded.h"
#include "drive/cache/remote.h"
#include "drive/cache/stats.h"
#include "drive/drivefs/drive.h"
#include "drive/drivefs/group_sync.h"
#include "drive/drivefs/journal.h"
#include "drive/drivefs/tree.h"
#include "drive/drivefs/upload.h"

namespace tundro::drivefs {

// The tree, reachable only through a read or a write handle.
class TreeLock {
  public:
    template <typename L, typename T>
    class Handle {
      public:
        Handle(std::shared_mutex& m, T& tree) : lock_(m), tree_(&tree) {}
        T* operator->() const { return tree_; }
        T& operator*() const { return *tree_; }
        void unlock() { lock_.unlock(); }

      private:
        L lock_;
        T* tree_;
    };
    using Read = Handle<std::shared_lock<std::shared_mutex>, const Tree>;
    using Write = Handle<std::unique_lock<std::shared_mutex>, Tree>;

    explicit TreeLock(Tree tree) : tree_(std::move(tree)) {}
    Read read() const { return Read(mutex_, tree_); }
    Write write() { return Write(mutex_, tree_); }

  private:
    mutable std::shared_mutex mutex_;
    Tree tree_;
};

// A spool name or upload id: the time in nanoseconds as lower-case hex, "-", the sequence.
std::string make_id(std::atomic<std::uint64_t>& sequence);

bool valid_utf8(std::string_view bytes);
// A name a change may give: UTF-8, not empty, no "/", neither "." nor "..".
nfs::Result<std::string> name_of(std::string_view bytes);

// True for names of temporary files and editor backups ("name~"), compared in ASCII lower case.
bool is_temp_name(std::string_view name);
// No component is a temporary name and the shared skip rule keeps the path.
bool uploadable_path(std::string_view path);
// A free name for a conflict copy of `name` in `folder` (`self` counts as free).
std::string conflict_name(const Tree& t, FileId folder, std::optional<FileId> self,
                          std::string_view name, std::string_view user);

struct Shared {
    // `generation`: the loaded journal's (see JournalWriter).
    Shared(std::filesystem::path staging, Writes writes, std::vector<cache::FileInfo> files,
           Tree tree, std::shared_ptr<cache::Stats> stats, DriveOptions options,
           std::uint64_t generation);

    const std::filesystem::path staging;
    const Writes writes;
    const std::vector<cache::FileInfo> files;
    const std::shared_ptr<cache::Stats> stats;
    const DriveOptions options;
    TreeLock tree;
    std::atomic<std::uint64_t> sequence{0};
    // The spool folder's entries: a new spool file is noted, and synced before it is answered.
    mutable GroupSync spool_names;

    // An empty spool file whose name is on disk already: made a batch at a time, so that a new
    // save costs no sync of the spool folder of its own. Unused ones are dropped at the next
    // start (an empty spool file that the journal does not list holds nothing).
    std::expected<std::string, std::string> take_spare();
    // A spare that was taken and not used, still empty.
    void give_back(std::string spare);

    ~Shared();

    [[nodiscard]] std::filesystem::path spool(std::string_view name) const;
    [[nodiscard]] std::filesystem::path outbox(std::string_view id) const;
    [[nodiscard]] std::chrono::steady_clock::time_point now() const { return options.now(); }

    // Notes that the journal must change, with the tree the caller holds for writing; the
    // journal task writes the changes of a short window at once. With an id, only that entry
    // changed (its save or local folder, or its going); without, anything may have (a folder
    // moved), and the whole journal is written again.
    void save_journal(const Tree& t) const;
    void save_journal(const Tree& t, FileId id) const;
    // Writes the journal now unless every change noted so far is on disk; false when it cannot
    // be written (reported once per run of failures). Never with the tree's lock held.
    bool sync_journal() const;
    // Whether changes are noted that are not on disk yet.
    [[nodiscard]] bool journal_behind() const;
    // Whether the journal on disk holds the entry `id` as the tree has it (no change of it
    // noted since the last write that succeeded); with the tree held for writing.
    [[nodiscard]] bool journal_holds(FileId id) const;
    // Whether commit marks can be written here; a file system without them turns them off.
    [[nodiscard]] bool marks_work() const { return marks_work_.load(); }
    void mark_failed(int error);
    // Waits (until a stop) for a change not on disk yet.
    bool wait_journal_behind(std::stop_token stop) const;
    std::size_t settle_pass();
    // Applies an upload's outcome. False when it keeps the snapshot until the journal write
    // that records the outcome (so that a crash before it sends the upload again under its id,
    // not the save as a new file); true when the snapshot may go now.
    bool outcome(const std::string& id, Outcome outcome);
    void refuse(const std::string& path, std::string_view op, std::string_view reason) const;
    nfs::nfsstat3 refuse_locked(const std::string& path, std::string_view op,
                                const std::string& by) const;
    [[nodiscard]] std::optional<std::string> original_of(const Tree& t, FileId id) const;

  private:
    struct JournalState {
        std::uint64_t written = 0;  // the last noted change known on disk
        bool writing = false;
        bool failing = false;
    };
    mutable std::atomic<std::uint64_t> journal_noted_{0};
    mutable base::Guarded<JournalState> journal_;
    mutable std::condition_variable_any journal_cv_;
    // Entries changed since the last write; noted under the tree's write lock.
    struct JournalChanges {
        std::set<FileId> ids;
        // The noted change that last changed an entry, until a write past it succeeded.
        std::unordered_map<FileId, std::uint64_t> last_noted;
        bool whole = true;  // the first write of a run is a snapshot
    };
    mutable base::Guarded<JournalChanges> journal_changes_;
    // An entry as the journal on disk has it.
    struct Written {
        bool dir = false;
        std::string key;   // spool name, or the folder's path
        std::string line;  // its record
    };
    // Used by the one writer at a time (JournalState::writing).
    struct JournalDisk {
        JournalWriter writer;
        std::unordered_map<FileId, Written> written;
    };
    mutable base::Guarded<JournalDisk> journal_disk_;
    std::atomic<bool> marks_work_{true};
    base::Guarded<std::vector<std::string>> spares_;
    base::Guarded<std::size_t> batches_;  // held while a batch is made

    bool write_journal_changes() const;
    // Snapshots of finished uploads, each with the noted change that records its outcome.
    mutable base::Guarded<std::vector<std::pair<std::uint64_t, std::filesystem::path>>>
        done_snapshots_;
    void drop_snapshots(std::uint64_t written) const;

    void locked_outcome(const std::string& id, Outcome::Locked locked);
    void reshow_original(Tree& t, const std::string& path) const;
};

}  // namespace tundro::drivefs
