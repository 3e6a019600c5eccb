/*
 * Gives a file system its optional operations, so that an implementation has to write only the
 * pure virtual ones, and a plain 16-byte handle form. The defaults that report attributes ask the
 * virtual getattr, so they show what the derived class answers. pack_handle and unpack_handle
 * mirror each other's layout and must change together.
 */
#include "nfs/filesystem.h"

#include <cstring>

namespace tundro::nfs {

Result<std::pair<fileid3, fattr3>> FileSystem::symlink(fileid3, std::string_view, std::string_view,
                                                       const sattr3&) {
    return std::unexpected(nfsstat3::NFS3ERR_NOTSUPP);
}

Result<std::string> FileSystem::readlink(fileid3) {
    return std::unexpected(nfsstat3::NFS3ERR_NOTSUPP);
}

Result<fsinfo3> FileSystem::fsinfo(fileid3 root) {
    fsinfo3 info;
    // A failed getattr only leaves the attributes out; the parameters are still answered as a
    // success.
    if (auto attr = getattr(root)) info.obj_attributes = *attr;
    return info;
}

Result<fsstat3> FileSystem::fsstat(fileid3 id) {
    fsstat3 stat;
    if (auto attr = getattr(id)) stat.obj_attributes = *attr;
    constexpr std::uint64_t kPlenty = 1ULL << 50;
    stat.tbytes = stat.fbytes = stat.abytes = kPlenty;
    stat.tfiles = stat.ffiles = stat.afiles = 1ULL << 32;
    return stat;
}

Result<pathconf3> FileSystem::pathconf(fileid3 id) {
    pathconf3 conf;
    if (auto attr = getattr(id)) conf.obj_attributes = *attr;
    return conf;
}

// A folder of mode 0500 asked for every bit yields READ and LOOKUP; a file of that mode yields
// READ and EXECUTE. A getattr failure is passed on, since no bits can be worked out without the
// mode.
Result<std::uint32_t> FileSystem::access(fileid3 id, std::uint32_t requested) {
    const auto attr = getattr(id);
    if (!attr) return std::unexpected(attr.error());
    const bool dir = attr->type == ftype3::NF3DIR;
    std::uint32_t allowed = 0;
    if (attr->mode & 0400) allowed |= ACCESS3_READ;
    if (attr->mode & 0200) allowed |= ACCESS3_MODIFY | ACCESS3_EXTEND | (dir ? ACCESS3_DELETE : 0);
    if (attr->mode & 0100) allowed |= dir ? ACCESS3_LOOKUP : ACCESS3_EXECUTE;
    // The mode may still show owner write on a read-only file system, so the changing bits are
    // taken out here.
    if (capabilities() == Capabilities::read_only) {
        allowed &= ~(ACCESS3_MODIFY | ACCESS3_EXTEND | ACCESS3_DELETE);
    }
    return requested & allowed;
}

Result<void> FileSystem::commit(fileid3, std::uint64_t, std::uint32_t) {
    return {};
}

std::array<std::byte, 8> FileSystem::serverid() {
    return {};
}

nfs_fh3 pack_handle(std::uint64_t fsid, fileid3 id) {
    nfs_fh3 fh;
    // Both numbers are copied in the machine's own byte order; clients hand the handle back
    // unread, so only unpack_handle has to agree.
    std::memcpy(fh.data.data(), &fsid, 8);
    std::memcpy(fh.data.data() + 8, &id, 8);
    fh.size = 16;
    return fh;
}

Result<fileid3> unpack_handle(std::uint64_t fsid, std::span<const std::byte> fh) {
    // The length is checked first because the two copies below read exactly 16 bytes.
    if (fh.size() != 16) return std::unexpected(nfsstat3::NFS3ERR_BADHANDLE);
    std::uint64_t got;
    fileid3 id;
    std::memcpy(&got, fh.data(), 8);
    std::memcpy(&id, fh.data() + 8, 8);
    if (got != fsid) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    return id;
}

}  // namespace tundro::nfs
