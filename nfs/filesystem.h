// The file system that the server exposes. An implementation hands this interface to the server;
// the server turns every NFS call into one or two of these operations.
//
// Identity: every file and folder has a 64-bit id, and a file handle of up to 64 opaque bytes
// that the implementation makes from the id (id_to_fh) and reads back (fh_to_id), answering
// NFS3ERR_BADHANDLE for a handle it cannot read and NFS3ERR_STALE for one of another file system
// or of an entry that is gone.
//
// Names arrive as the client's bytes, unchecked: an implementation refuses what it cannot take
// (NFS3ERR_INVAL). Each operation returns its result or an nfsstat3; the server reports that
// status to the client as it is.
//
// Threads: operations run on the server's threads, many at once, and may block (a read may
// wait for remote data); an implementation guards its own state. Reads, writes and commits run
// apart from the other operations, so a slow read holds up no lookup or getattr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nfs/types.h"

namespace tundro::nfs {

enum class Capabilities { read_only, read_write };

struct ReadResult {
    std::size_t count = 0;  // bytes placed at the start of the buffer
    bool eof = false;
    // The file's attributes after the read, when the read has them at hand; the server asks
    // getattr for them otherwise.
    std::optional<fattr3> attr = std::nullopt;
};

struct DirEntry {
    fileid3 fileid = 0;
    std::string name;
    fattr3 attr;
};

struct ReadDirResult {
    std::vector<DirEntry> entries;
    bool end = false;  // no entries follow the last one returned
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Read-only file systems get NFS3ERR_ROFS for every change without being asked.
    virtual Capabilities capabilities() const = 0;
    virtual fileid3 root_dir() const = 0;

    // "." is the folder itself and ".." its parent.
    virtual Result<fileid3> lookup(fileid3 dir, std::string_view name) = 0;
    virtual Result<fattr3> getattr(fileid3 id) = 0;
    // Answers the attributes after the change.
    virtual Result<fattr3> setattr(fileid3 id, const sattr3& attr) = 0;
    // Reads up to out.size() bytes at offset into out.
    virtual Result<ReadResult> read(fileid3 id, std::uint64_t offset, std::span<std::byte> out) = 0;
    // Writes all of data at offset; answers the attributes after the write.
    virtual Result<fattr3> write(fileid3 id, std::uint64_t offset,
                                 std::span<const std::byte> data) = 0;
    // Creates a file, or answers the existing one of that name (set to attr.size when given).
    virtual Result<std::pair<fileid3, fattr3>> create(fileid3 dir, std::string_view name,
                                                      const sattr3& attr) = 0;
    // Creates a file; NFS3ERR_EXIST when the name is taken.
    virtual Result<fileid3> create_exclusive(fileid3 dir, std::string_view name) = 0;
    // Creates a folder and gives it the attributes asked, as setattr would (a size means
    // nothing).
    virtual Result<std::pair<fileid3, fattr3>> mkdir(fileid3 dir, std::string_view name,
                                                     const sattr3& attr) = 0;
    // Removes an entry that is not a folder; NFS3ERR_ISDIR for a folder.
    virtual Result<void> remove(fileid3 dir, std::string_view name) = 0;
    // Removes an empty folder; NFS3ERR_NOTDIR for anything else, NFS3ERR_NOTEMPTY for a folder
    // with entries.
    virtual Result<void> rmdir(fileid3 dir, std::string_view name) = 0;
    virtual Result<void> rename(fileid3 from_dir, std::string_view from_name, fileid3 to_dir,
                                std::string_view to_name) = 0;
    // Entries of a folder after the entry whose id is start_after (0: from the first), at most
    // max_entries of them. An entry's id is its cookie; a start_after that is not in the folder
    // gives NFS3ERR_BAD_COOKIE. "." and ".." are not listed.
    virtual Result<ReadDirResult> readdir(fileid3 dir, fileid3 start_after,
                                          std::size_t max_entries) = 0;
    // Symbolic links: not supported unless overridden.
    virtual Result<std::pair<fileid3, fattr3>> symlink(fileid3 dir, std::string_view name,
                                                       std::string_view target, const sattr3& attr);
    virtual Result<std::string> readlink(fileid3 id);
    // Parameters of the file system; the default gives 1 MiB transfers and the attributes of id.
    virtual Result<fsinfo3> fsinfo(fileid3 root);
    // Space and file counts; the default reports ample room, so clients do not refuse to copy.
    virtual Result<fsstat3> fsstat(fileid3 id);
    virtual Result<pathconf3> pathconf(fileid3 id);
    // The ACCESS3_ bits of requested that the owner may use; the default reads them from the
    // mode's owner bits (peers run as the server's own user) and the capabilities.
    virtual Result<std::uint32_t> access(fileid3 id, std::uint32_t requested);
    // Makes the bytes written so far stable; the default holds writes stable as they are.
    virtual Result<void> commit(fileid3 id, std::uint64_t offset, std::uint32_t count);

    virtual nfs_fh3 id_to_fh(fileid3 id) = 0;
    virtual Result<fileid3> fh_to_id(std::span<const std::byte> fh) = 0;
    // Eight bytes naming this file system; with the server's start time they make the cookie
    // verifier of listings, so a listing does not resume across servers.
    virtual std::array<std::byte, 8> serverid();
};

// The plain handle form for file systems that need nothing more: 8 bytes naming the file-system
// instance, then the 8-byte id.
nfs_fh3 pack_handle(std::uint64_t fsid, fileid3 id);
// The id in such a handle: NFS3ERR_BADHANDLE when it is not one, NFS3ERR_STALE when it names
// another instance.
Result<fileid3> unpack_handle(std::uint64_t fsid, std::span<const std::byte> fh);

}  // namespace tundro::nfs
