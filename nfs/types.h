// The NFS version 3 data types of RFC 1813 that the file system interface speaks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

namespace tundro::nfs {

// These numbers go over the wire, so an enumerator must not be renumbered. The 32-bit base type
// fills one XDR word.
enum class nfsstat3 : std::uint32_t {
    NFS3_OK = 0,
    NFS3ERR_PERM = 1,
    NFS3ERR_NOENT = 2,
    NFS3ERR_IO = 5,
    NFS3ERR_NXIO = 6,
    NFS3ERR_ACCES = 13,
    NFS3ERR_EXIST = 17,
    NFS3ERR_XDEV = 18,
    NFS3ERR_NODEV = 19,
    NFS3ERR_NOTDIR = 20,
    NFS3ERR_ISDIR = 21,
    NFS3ERR_INVAL = 22,
    NFS3ERR_FBIG = 27,
    NFS3ERR_NOSPC = 28,
    NFS3ERR_ROFS = 30,
    NFS3ERR_MLINK = 31,
    NFS3ERR_NAMETOOLONG = 63,
    NFS3ERR_NOTEMPTY = 66,
    NFS3ERR_DQUOT = 69,
    NFS3ERR_STALE = 70,
    NFS3ERR_REMOTE = 71,
    NFS3ERR_BADHANDLE = 10001,
    NFS3ERR_NOT_SYNC = 10002,
    NFS3ERR_BAD_COOKIE = 10003,
    NFS3ERR_NOTSUPP = 10004,
    NFS3ERR_TOOSMALL = 10005,
    NFS3ERR_SERVERFAULT = 10006,
    NFS3ERR_BADTYPE = 10007,
    NFS3ERR_JUKEBOX = 10008,
};

// A file system operation's result, or the NFS status it failed with.
template <typename T>
using Result = std::expected<T, nfsstat3>;

using fileid3 = std::uint64_t;

// Numbering starts at 1, so a zero-filled value names no type, and fattr3 gives its type an
// explicit default.
enum class ftype3 : std::uint32_t {
    NF3REG = 1,
    NF3DIR = 2,
    NF3BLK = 3,
    NF3CHR = 4,
    NF3LNK = 5,
    NF3SOCK = 6,
    NF3FIFO = 7,
};

// Equality compares both fields as they stand: 1 s and 0 ns differs from 0 s and 1,000,000,000 ns,
// so nseconds has to stay below one full second.
struct nfstime3 {
    std::uint32_t seconds = 0;
    std::uint32_t nseconds = 0;
    bool operator==(const nfstime3&) const = default;
};

struct specdata3 {
    std::uint32_t specdata1 = 0;
    std::uint32_t specdata2 = 0;
};

struct fattr3 {
    ftype3 type = ftype3::NF3REG;
    std::uint32_t mode = 0;
    std::uint32_t nlink = 1;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t size = 0;
    std::uint64_t used = 0;
    specdata3 rdev;
    std::uint64_t fsid = 0;
    fileid3 fileid = 0;
    nfstime3 atime;
    nfstime3 mtime;
    nfstime3 ctime;
};

enum class time_how { DONT_CHANGE = 0, SET_TO_SERVER_TIME = 1, SET_TO_CLIENT_TIME = 2 };

// The time field has a meaning only with SET_TO_CLIENT_TIME.
struct set_time {
    time_how how = time_how::DONT_CHANGE;
    nfstime3 time;
};

// Attributes a client asks to set; absent fields stay as they are.
struct sattr3 {
    // Absent and 0 differ: a mode of 0 asks to clear the permission bits, and a size of 0 asks to
    // empty the file.
    std::optional<std::uint32_t> mode;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint64_t> size;
    // The times need no optional, as DONT_CHANGE plays the part of absence.
    set_time atime;
    set_time mtime;
};

constexpr std::size_t NFS3_FHSIZE = 64;

// An opaque file handle of up to 64 bytes.
struct nfs_fh3 {
    std::array<std::byte, NFS3_FHSIZE> data{};
    // Must be at most NFS3_FHSIZE: bytes() does not check it and would otherwise reach past the
    // array.
    std::size_t size = 0;

    // The span points into this object and must not outlive it.
    std::span<const std::byte> bytes() const { return {data.data(), size}; }
};

constexpr std::uint32_t FSF3_LINK = 0x0001;
constexpr std::uint32_t FSF3_SYMLINK = 0x0002;
constexpr std::uint32_t FSF3_HOMOGENEOUS = 0x0008;
constexpr std::uint32_t FSF3_CANSETTIME = 0x0010;

struct fsinfo3 {
    std::optional<fattr3> obj_attributes;
    std::uint32_t rtmax = 1U << 20;
    std::uint32_t rtpref = 1U << 20;
    std::uint32_t rtmult = 4096;
    std::uint32_t wtmax = 1U << 20;
    std::uint32_t wtpref = 1U << 20;
    std::uint32_t wtmult = 4096;
    std::uint32_t dtpref = 65536;
    std::uint64_t maxfilesize = 1ULL << 42;
    // Zero seconds and one million nanoseconds, a time granularity of 1 ms.
    nfstime3 time_delta{0, 1'000'000};
    // Hard and symbolic links are left out by default; a file system that has them must add
    // FSF3_LINK and FSF3_SYMLINK.
    std::uint32_t properties = FSF3_HOMOGENEOUS | FSF3_CANSETTIME;
};

struct fsstat3 {
    std::optional<fattr3> obj_attributes;
    std::uint64_t tbytes = 0;
    std::uint64_t fbytes = 0;
    std::uint64_t abytes = 0;
    std::uint64_t tfiles = 0;
    std::uint64_t ffiles = 0;
    std::uint64_t afiles = 0;
    // 0 promises nothing: the figures may change at once.
    std::uint32_t invarsec = 0;
};

struct pathconf3 {
    std::optional<fattr3> obj_attributes;
    // One link means no hard links, in keeping with the FSF3_LINK bit that fsinfo3 leaves unset by
    // default.
    std::uint32_t linkmax = 1;
    std::uint32_t name_max = 255;
    bool no_trunc = true;
    bool chown_restricted = true;
    bool case_insensitive = false;
    bool case_preserving = true;
};

constexpr std::uint32_t ACCESS3_READ = 0x0001;
constexpr std::uint32_t ACCESS3_LOOKUP = 0x0002;
constexpr std::uint32_t ACCESS3_MODIFY = 0x0004;
constexpr std::uint32_t ACCESS3_EXTEND = 0x0008;
constexpr std::uint32_t ACCESS3_DELETE = 0x0010;
constexpr std::uint32_t ACCESS3_EXECUTE = 0x0020;

}  // namespace tundro::nfs
