// A file system held in memory, for tests and the fuzz target. Handles are 16 bytes: the file
// system's id, then the entry's id, both little-endian.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/guarded.h"
#include "nfs/filesystem.h"

namespace tundro::nfs::testing {

class MemoryFs final : public FileSystem {
  public:
    explicit MemoryFs(Capabilities caps = Capabilities::read_write, std::uint64_t fsid = 0x5eed);

    // Building the tree in tests.
    fileid3 add_dir(fileid3 parent, const std::string& name);
    fileid3 add_file(fileid3 parent, const std::string& name, std::string_view bytes);
    // The bytes of the file at a path like "a/b.txt"; none when there is no such file.
    std::optional<std::string> contents(const std::string& path) const;
    bool exists(const std::string& path) const;

    // Runs at the start of every read, on the reading thread: tests hold reads there.
    std::function<void(fileid3)> before_read;
    // Runs at the start of every getattr, likewise.
    std::function<void(fileid3)> before_getattr;
    // Runs at the start of every create, mkdir, remove, rmdir and rename, with the name.
    std::function<void(std::string_view)> before_change;
    // Writes that would make a file larger than this fail with NFS3ERR_FBIG.
    std::uint64_t max_file_size = 1ULL << 30;
    // How many creates, exclusive creates, mkdirs, removes, rmdirs and renames ran.
    std::atomic<int> changes{0};

    Capabilities capabilities() const override { return caps_; }
    fileid3 root_dir() const override { return 1; }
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
    nfs_fh3 id_to_fh(fileid3 id) override;
    Result<fileid3> fh_to_id(std::span<const std::byte> fh) override;

  private:
    struct Node {
        std::string name;
        fileid3 parent = 1;
        bool dir = false;
        std::uint32_t mode = 0644;
        std::vector<fileid3> children;
        std::string data;
    };

    // The tree of entries, and the next id to give.
    struct Tree {
        std::unordered_map<fileid3, Node> nodes;
        fileid3 next = 2;

        std::optional<fileid3> child(fileid3 dir, std::string_view name) const;
        std::optional<fileid3> find(const std::string& path) const;
        fileid3 add(fileid3 parent, std::string_view name, bool dir);
        void unlink(fileid3 id);
    };

    fattr3 attr_of(fileid3 id, const Node& node) const;
    // Counts a change and runs before_change.
    void changing(std::string_view name);
    Result<void> remove_entry(fileid3 dir, std::string_view name, bool folder);

    Capabilities caps_;
    std::uint64_t fsid_;
    base::Guarded<Tree> tree_;
};

}  // namespace tundro::nfs::testing
