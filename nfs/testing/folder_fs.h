// A file system over a local folder, for the example server and tests. Entries are known by
// their inode numbers; a handle is the folder's device-and-inode id, the entry's inode and its
// birth time, so that a handle of a file removed beside the server never names a new file that
// was given the same inode. Paths never leave the folder: every open resolves beneath it and
// follows no symbolic link; opens do not wait (a FIFO never blocks a worker), and only regular
// files are read or written.
//
// Listings are kept, with the attributes of every entry, while inotify reports no change in
// the folder (entries added, removed, renamed, written or given new attributes), so that a
// client paging through a large folder, or listing it again, costs no file-status call per
// entry. Folders, and files with more than one link, change unseen by the folder's watch
// (through their contents, through their other names): their attributes are read afresh each
// time. A file that gains a name in another folder after its listing was kept, and is changed
// through it, shows stale attributes in listings until the folder changes or the listing is a
// minute old, as long as clients keep attributes anyway; getattr of a file always reads afresh.
// The attributes of a folder whose listing is kept come from it too (only its access time may
// lag). Files read are kept open, a few dozen at most, for the reads that follow; one removed
// since reads as NFS3ERR_STALE.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "base/guarded.h"
#include "nfs/error.h"
#include "nfs/filesystem.h"

namespace tundro::nfs::testing {

class FolderFs final : public FileSystem {
  public:
    static std::expected<std::shared_ptr<FolderFs>, Error> open(const std::filesystem::path& root,
                                                                bool read_only);
    FolderFs(base::Fd root, fileid3 root_id, std::uint64_t root_generation, std::uint64_t fsid,
             bool read_only);

    Capabilities capabilities() const override {
        return read_only_ ? Capabilities::read_only : Capabilities::read_write;
    }
    fileid3 root_dir() const override { return root_id_; }
    Result<fileid3> lookup(fileid3 dir, std::string_view name) override;
    Result<fattr3> getattr(fileid3 id) override;
    Result<fattr3> setattr(fileid3 id, const sattr3& attr) override;
    Result<ReadResult> read(fileid3 id, std::uint64_t offset, std::span<std::byte> out) override;
    Result<fattr3> write(fileid3 id, std::uint64_t offset,
                         std::span<const std::byte> data) override;
    Result<std::pair<fileid3, fattr3>> create(fileid3 dir, std::string_view name,
                                              const sattr3& attr) override;
    Result<fileid3> create_exclusive(fileid3 dir, std::string_view name) override;
    Result<std::pair<fileid3, fattr3>> mkdir(fileid3 dir, std::string_view name,
                                             const sattr3& attr) override;
    Result<void> remove(fileid3 dir, std::string_view name) override;
    Result<void> rmdir(fileid3 dir, std::string_view name) override;
    Result<void> rename(fileid3 from_dir, std::string_view from_name, fileid3 to_dir,
                        std::string_view to_name) override;
    Result<ReadDirResult> readdir(fileid3 dir, fileid3 start_after,
                                  std::size_t max_entries) override;
    Result<fsstat3> fsstat(fileid3 id) override;
    Result<void> commit(fileid3 id, std::uint64_t offset, std::uint32_t count) override;
    nfs_fh3 id_to_fh(fileid3 id) override;
    Result<fileid3> fh_to_id(std::span<const std::byte> fh) override;
    std::array<std::byte, 8> serverid() override;

  private:
    struct Node {
        fileid3 parent;
        std::string name;
        std::uint64_t generation = 0;  // tells this file from a later one with its inode
    };
    using Nodes = std::unordered_map<fileid3, Node>;
    struct Listing {
        struct Item {
            std::string name;
            fattr3 attr;
        };
        std::vector<Item> entries;
        std::unordered_map<fileid3, std::size_t> position;
        fattr3 folder;  // the folder's own attributes
        std::chrono::steady_clock::time_point read_at;
    };
    struct Watch {
        fileid3 dir = 0;
        std::uint64_t generation = 0;  // changes seen so far
    };
    // Listings kept, and the inotify watches that tell when one is out of date.
    struct Kept {
        std::unordered_map<fileid3, std::shared_ptr<const Listing>> listings;
        std::unordered_map<int, Watch> watches;
        std::unordered_map<fileid3, int> watch_of;
    };
    using Readers = std::unordered_map<fileid3, std::shared_ptr<const base::Fd>>;

    // The entry's path beneath the root and its generation; none for an unknown id.
    std::optional<std::pair<std::string, std::uint64_t>> where(fileid3 id) const;
    // Opens a known entry, without waiting, and checks it is still the same file.
    Result<base::Fd> open_id(fileid3 id, int flags) const;
    // Opens a known regular file for its contents.
    Result<base::Fd> open_file(fileid3 id, int flags) const;
    // Stats name in folder dir and records where the entry lives.
    Result<std::pair<fileid3, fattr3>> enter(int dir_fd, fileid3 dir, std::string_view name);
    fattr3 attr_of(const struct ::statx& st) const;
    Result<void> remove_entry(fileid3 dir, std::string_view name, bool folder);
    void forget_listing(fileid3 dir);
    // The attributes of a folder whose listing is kept.
    std::optional<fattr3> kept_folder_attr(fileid3 id);
    // A file open for reading, kept for the calls that read it next.
    Result<std::shared_ptr<const base::Fd>> reader_of(fileid3 id);
    void forget_reader(fileid3 id);
    // Reads the folder and the attributes of its entries.
    Result<std::shared_ptr<const Listing>> read_listing(int dir_fd, fileid3 dir);
    // A kept listing of dir, or a fresh one that is kept when no change came while reading it.
    Result<std::shared_ptr<const Listing>> listing_of(fileid3 dir, fileid3 start_after);
    // Drops the listings of folders that changed.
    void take_changes(Kept& kept);
    void drop_listing(Kept& kept, fileid3 dir);

    base::Fd root_;
    fileid3 root_id_;
    std::uint64_t fsid_;
    bool read_only_;
    base::Guarded<Nodes> nodes_;
    base::Guarded<Readers> readers_;
    base::Fd changes_;  // inotify; none when unavailable, and then nothing is kept
    base::Guarded<Kept> kept_;
};

}  // namespace tundro::nfs::testing
