// The arguments and results of the NFS version 3 procedures (RFC 1813 section 3.3), typed, with
// their XDR forms. Arguments point into the call's record; decode_* answer false for garbage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nfs/rpc.h"
#include "nfs/types.h"
#include "nfs/xdr.h"

namespace tundro::nfs::nfs3 {

using Handle = std::span<const std::byte>;
using Verifier = std::array<std::byte, 8>;

enum class StableHow : std::uint32_t { unstable = 0, data_sync = 1, file_sync = 2 };
enum class CreateMode : std::uint32_t { unchecked = 0, guarded = 1, exclusive = 2 };

struct NoArgs {};
// GETATTR, READLINK, FSSTAT, FSINFO and PATHCONF: one handle.
struct ObjectArgs {
    Handle object;
};
// An entry of a folder: LOOKUP, REMOVE and RMDIR, and part of others.
struct DirOpArgs {
    Handle dir;
    std::string_view name;
};
struct SetattrArgs {
    Handle object;
    sattr3 attrs;
    std::optional<nfstime3> guard;  // the ctime the object must still have
};
struct AccessArgs {
    Handle object;
    std::uint32_t access = 0;
};
struct ReadArgs {
    Handle file;
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
};
struct WriteArgs {
    Handle file;
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
    StableHow stable = StableHow::unstable;
    std::span<const std::byte> data;
};
struct CreateArgs {
    DirOpArgs where;
    CreateMode mode = CreateMode::unchecked;
    sattr3 attrs;  // unchecked and guarded; exclusive carries a verifier instead
};
struct MkdirArgs {
    DirOpArgs where;
    sattr3 attrs;
};
struct SymlinkArgs {
    DirOpArgs where;
    sattr3 attrs;
    std::string_view target;
};
// Only where the node would go: none is ever made.
struct MknodArgs {
    DirOpArgs where;
};
struct RenameArgs {
    DirOpArgs from;
    DirOpArgs to;
};
struct LinkArgs {
    Handle file;
    DirOpArgs link;
};
struct ReaddirArgs {
    Handle dir;
    std::uint64_t cookie = 0;
    std::span<const std::byte> verifier;
    std::uint32_t dircount = 0;  // READDIRPLUS only
    std::uint32_t maxcount = 0;
    bool plus = false;
};
struct ReaddirplusArgs : ReaddirArgs {
    ReaddirplusArgs() { plus = true; }
};
struct CommitArgs {
    Handle file;
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
};

bool decode(XdrReader& r, NoArgs& a);
bool decode(XdrReader& r, ObjectArgs& a);
bool decode(XdrReader& r, DirOpArgs& a);
bool decode(XdrReader& r, SetattrArgs& a);
bool decode(XdrReader& r, AccessArgs& a);
bool decode(XdrReader& r, ReadArgs& a);
bool decode(XdrReader& r, WriteArgs& a, std::uint32_t max_data);
bool decode(XdrReader& r, CreateArgs& a);
bool decode(XdrReader& r, MkdirArgs& a);
bool decode(XdrReader& r, SymlinkArgs& a);
bool decode(XdrReader& r, MknodArgs& a);
bool decode(XdrReader& r, RenameArgs& a);
bool decode(XdrReader& r, LinkArgs& a);
bool decode(XdrReader& r, ReaddirArgs& a);
bool decode(XdrReader& r, ReaddirplusArgs& a);
bool decode(XdrReader& r, CommitArgs& a);

// Every result starts with its status; what follows a failure is the post-operation
// attributes the procedure reports either way.
struct NoRes {};
struct GetattrRes {
    nfsstat3 status = nfsstat3::NFS3_OK;
    fattr3 attr;
};
// SETATTR, REMOVE and RMDIR: the object's or folder's attributes after the call.
struct WccRes {
    nfsstat3 status = nfsstat3::NFS3_OK;
    std::optional<fattr3> after;
};
struct LookupRes {
    nfsstat3 status = nfsstat3::NFS3_OK;
    nfs_fh3 object;
    std::optional<fattr3> object_attr;
    std::optional<fattr3> dir_attr;
};
struct AccessRes {
    nfsstat3 status = nfsstat3::NFS3_OK;
    std::optional<fattr3> attr;
    std::uint32_t access = 0;
};
struct ReadlinkRes {
    nfsstat3 status = nfsstat3::NFS3_OK;
    std::optional<fattr3> attr;
    std::string target;
};
// The data goes out behind the reply's head, padded, without another copy.
struct ReadRes {
    nfsstat3 status = nfsstat3::NFS3_OK;
    std::optional<fattr3> attr;
    std::uint32_t count = 0;
    bool eof = false;
    std::unique_ptr<std::byte[]> data;
    std::size_t padded = 0;
};
struct WriteRes {
    nfsstat3 status = nfsstat3::NFS3_OK;
    std::optional<fattr3> after;
    std::uint32_t count = 0;
    StableHow committed = StableHow::unstable;
    Verifier verifier{};
};
// CREATE, MKDIR, SYMLINK and MKNOD.
struct MadeRes {
    nfsstat3 status = nfsstat3::NFS3_OK;
    std::optional<nfs_fh3> object;
    std::optional<fattr3> object_attr;
    std::optional<fattr3> dir_after;
};
struct RenameRes {
    nfsstat3 status = nfsstat3::NFS3_OK;
    std::optional<fattr3> from_after;
    std::optional<fattr3> to_after;
};
struct LinkRes {
    nfsstat3 status = nfsstat3::NFS3_OK;
    std::optional<fattr3> file_attr;
    std::optional<fattr3> dir_after;
};
struct ReaddirRes {
    struct Entry {
        fileid3 fileid = 0;
        std::string name;
        std::optional<fattr3> attr;     // READDIRPLUS only
        std::optional<nfs_fh3> handle;  // READDIRPLUS only
    };
    nfsstat3 status = nfsstat3::NFS3_OK;
    bool plus = false;
    std::optional<fattr3> dir_attr;
    Verifier verifier{};
    std::vector<Entry> entries;
    bool eof = false;
};
// FSSTAT, FSINFO and PATHCONF: what the file system tells of itself; on failure only the
// object's attributes in it go out.
template <typename Info>
struct InfoRes {
    nfsstat3 status = nfsstat3::NFS3_OK;
    Info info;
};
using FsstatRes = InfoRes<fsstat3>;
using FsinfoRes = InfoRes<fsinfo3>;
using PathconfRes = InfoRes<pathconf3>;
struct CommitRes {
    nfsstat3 status = nfsstat3::NFS3_OK;
    std::optional<fattr3> after;
    Verifier verifier{};
};

// Each writes its result after the accepted header already in reply.
void encode(Reply& reply, NoRes&& res);
void encode(Reply& reply, GetattrRes&& res);
void encode(Reply& reply, WccRes&& res);
void encode(Reply& reply, LookupRes&& res);
void encode(Reply& reply, AccessRes&& res);
void encode(Reply& reply, ReadlinkRes&& res);
void encode(Reply& reply, ReadRes&& res);
void encode(Reply& reply, WriteRes&& res);
void encode(Reply& reply, MadeRes&& res);
void encode(Reply& reply, RenameRes&& res);
void encode(Reply& reply, LinkRes&& res);
void encode(Reply& reply, ReaddirRes&& res);
void encode(Reply& reply, FsstatRes&& res);
void encode(Reply& reply, FsinfoRes&& res);
void encode(Reply& reply, PathconfRes&& res);
void encode(Reply& reply, CommitRes&& res);

}  // namespace tundro::nfs::nfs3
