/*
 * Serves one local folder as an NFS file system whose file ids are inode numbers. A table of nodes
 * maps an id to its parent, name and generation: enter() fills it as entries are met, where()
 * turns an id back into a path, and open_id() opens that path and checks that the same file is
 * still there. An id is therefore usable only once it has been entered. Two caches spare work:
 * descriptors kept for reading, and folder listings dropped on inotify events. The nodes, the
 * readers and the listings have a lock each, and no two of them are held together.
 */
#include "nfs/testing/folder_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tundro::nfs::testing {

namespace {

constexpr std::size_t kMaxListings = 64;
// Files kept open for reading; an open file cannot have its inode number given to another.
constexpr std::size_t kMaxReaders = 32;
// How long a kept listing answers a listing from the start (see folder_fs.h).
constexpr auto kListingAge = std::chrono::seconds(60);
// Everything that changes which entries a folder holds or what their attributes are.
constexpr std::uint32_t kListingChanges = IN_ATTRIB | IN_MODIFY | IN_CREATE | IN_DELETE |
                                          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                          IN_MOVE_SELF | IN_ONLYDIR;

// An error without a case of its own, such as EMFILE, becomes NFS3ERR_IO.
nfsstat3 from_errno(int e) {
    switch (e) {
        case ENOENT:
            return nfsstat3::NFS3ERR_NOENT;
        case EACCES:
        case EPERM:
        case ELOOP:  // a symbolic link on the way: never followed
            return nfsstat3::NFS3ERR_ACCES;
        case EEXIST:
            return nfsstat3::NFS3ERR_EXIST;
        case ENOTDIR:
            return nfsstat3::NFS3ERR_NOTDIR;
        case EISDIR:
            return nfsstat3::NFS3ERR_ISDIR;
        case EINVAL:
            return nfsstat3::NFS3ERR_INVAL;
        case EFBIG:
            return nfsstat3::NFS3ERR_FBIG;
        case ENOSPC:
            return nfsstat3::NFS3ERR_NOSPC;
        case EROFS:
            return nfsstat3::NFS3ERR_ROFS;
        case ENAMETOOLONG:
            return nfsstat3::NFS3ERR_NAMETOOLONG;
        case ENOTEMPTY:
            return nfsstat3::NFS3ERR_NOTEMPTY;
        case EDQUOT:
            return nfsstat3::NFS3ERR_DQUOT;
        case EXDEV:
            return nfsstat3::NFS3ERR_XDEV;
        default:
            return nfsstat3::NFS3ERR_IO;
    }
}

// Reads errno, so it must come right after the failed call, before another one can overwrite it.
std::unexpected<nfsstat3> fail() {
    return std::unexpected(from_errno(errno));
}

// Refuses names that would lead out of the folder or into another one, and those that a C string
// would cut short at the NUL.
bool bad_name(std::string_view name) {
    return name.empty() || name == "." || name == ".." || name.find('/') != name.npos ||
           name.find('\0') != name.npos;
}

nfstime3 time_of(const struct ::statx_timestamp& t) {
    return {static_cast<std::uint32_t>(t.tv_sec), t.tv_nsec};
}

// The birth time is not among the basic fields and must be asked for, since generation_of()
// depends on it.
constexpr unsigned kStatMask = STATX_BASIC_STATS | STATX_BTIME;

// The status of name in dir_fd, or of dir_fd itself for an empty name; false with errno set.
bool stat_at(int dir_fd, const char* name, struct ::statx& st) {
    // A symbolic link is described itself, not its target. Without AT_EMPTY_PATH statx() would
    // refuse an empty name with ENOENT.
    const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT | (*name ? 0 : AT_EMPTY_PATH);
    return ::statx(dir_fd, name, flags, kStatMask, &st) == 0;
}

// What tells a file from a later one given the same inode: its birth time, where the file
// system keeps one.
std::uint64_t generation_of(const struct ::statx& st) {
    // With no birth time the generation is 0, and checks against it rest on the inode number
    // alone.
    if ((st.stx_mask & STATX_BTIME) == 0) return 0;
    // Nanoseconds since the epoch: 2 s and 5 ns give 2'000'000'005.
    return static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000U + st.stx_btime.tv_nsec;
}

constexpr std::size_t kHandleSize = 24;

// The special values go in tv_nsec; futimens() then ignores tv_sec, so 0 will do there.
timespec to_timespec(const set_time& t) {
    switch (t.how) {
        case time_how::SET_TO_CLIENT_TIME:
            return {static_cast<time_t>(t.time.seconds), static_cast<long>(t.time.nseconds)};
        case time_how::SET_TO_SERVER_TIME:
            return {0, UTIME_NOW};
        default:
            return {0, UTIME_OMIT};
    }
}

// The mode and times of attr, on an open entry; false with errno set when refused.
bool set_mode_and_times(int fd, const sattr3& attr) {
    if (attr.mode && ::fchmod(fd, *attr.mode & 07777) != 0) return false;
    // One call sets both times, so the one not to be changed is passed as UTIME_OMIT.
    if (attr.atime.how != time_how::DONT_CHANGE || attr.mtime.how != time_how::DONT_CHANGE) {
        const timespec times[2] = {to_timespec(attr.atime), to_timespec(attr.mtime)};
        if (::futimens(fd, times) != 0) return false;
    }
    return true;
}

}  // namespace

std::expected<std::shared_ptr<FolderFs>, Error> FolderFs::open(const std::filesystem::path& root,
                                                               bool read_only) {
    base::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error(root.string() + ": " + std::strerror(errno)));
    struct ::statx st {};
    if (!stat_at(fd.get(), "", st)) {
        return std::unexpected(Error(root.string() + ": " + std::strerror(errno)));
    }
    // The device fills the upper half and the inode number is mixed in: a device value of 5 and
    // inode 7 give 0x500000007. Two folders on one device thus differ, and fh_to_id() refuses the
    // handles of the other.
    const auto fsid =
        (static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)) << 32) ^
        st.stx_ino;
    return std::make_shared<FolderFs>(std::move(fd), st.stx_ino, generation_of(st), fsid,
                                      read_only);
}

// If inotify_init1() fails, changes_ stays empty and the file system still works: the listing code
// tests for this and then reads a folder afresh whenever a listing starts.
FolderFs::FolderFs(base::Fd root, fileid3 root_id, std::uint64_t root_generation,
                   std::uint64_t fsid, bool read_only)
    : root_(std::move(root)),
      root_id_(root_id),
      fsid_(fsid),
      read_only_(read_only),
      changes_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The root is its own parent, so ".." there answers the root itself. Its name is empty because
    // where() stops before using it.
    nodes_.lock()->emplace(root_id_, Node{root_id_, {}, root_generation});
}

// Gathers names from id up to the root and joins them in reverse: file b in folder a gives
// "./a/b", the root ".". The generation is read under the same lock as the names, so the two
// belong together. None when some folder on the way up has no node.
std::optional<std::pair<std::string, std::uint64_t>> FolderFs::where(fileid3 id) const {
    std::vector<std::string> names;
    std::uint64_t generation = 0;
    {
        const auto nodes = nodes_.lock();
        const auto found = nodes->find(id);
        if (found == nodes->end()) return std::nullopt;
        generation = found->second.generation;
        for (auto at = id; at != root_id_;) {
            const auto it = nodes->find(at);
            // The cap ends the walk should stale nodes form a loop of parents, which would
            // otherwise hold the lock forever.
            if (it == nodes->end() || names.size() > 4096) return std::nullopt;
            names.push_back(it->second.name);
            at = it->second.parent;
        }
    }
    std::string path = ".";
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += "/" + *it;
    return std::pair{std::move(path), generation};
}

// The path comes from the table and may be out of date, so the opened entry is compared with the
// id and generation expected. The check is made on the descriptor, not the path, so what passes it
// is what the caller gets.
Result<base::Fd> FolderFs::open_id(fileid3 id, int flags) const {
    const auto at = where(id);
    if (!at) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    open_how how{};
    // Never waits: opening a FIFO would otherwise block until a peer opens its other end.
    // (openat2 refuses O_NONBLOCK beside O_PATH, which opens nothing anyway.)
    const int nonblock = (flags & O_PATH) != 0 ? 0 : O_NONBLOCK;
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW | nonblock);
    // The walk may not leave root_, and a symbolic link on the way is refused, which O_NOFOLLOW
    // alone would do only for the last name. With O_PATH a link as the last name is opened itself,
    // so getattr() works on links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    base::Fd fd(
        static_cast<int>(::syscall(SYS_openat2, root_.get(), at->first.c_str(), &how, sizeof how)));
    if (!fd) {
        // The id was known once, so a missing path means its file was moved or removed: to the
        // client that is a stale handle, not a wrong name.
        return std::unexpected(errno == ENOENT ? nfsstat3::NFS3ERR_STALE : from_errno(errno));
    }
    struct ::statx st {};
    if (!stat_at(fd.get(), "", st)) return fail();
    // Another file may have taken the name, or the inode number after the first was deleted; the
    // generation tells the second case.
    if (st.stx_ino != id || generation_of(st) != at->second) {
        return std::unexpected(nfsstat3::NFS3ERR_STALE);
    }
    return fd;
}

// For calls that touch data. The type is tested on the open descriptor, so it belongs to the very
// file that will be read or written.
Result<base::Fd> FolderFs::open_file(fileid3 id, int flags) const {
    auto fd = open_id(id, flags);
    if (!fd) return fd;
    struct ::statx st {};
    if (!stat_at(fd->get(), "", st)) return fail();
    if (S_ISDIR(st.stx_mode)) return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
    if (!S_ISREG(st.stx_mode)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    return fd;
}

fattr3 FolderFs::attr_of(const struct ::statx& st) const {
    fattr3 a;
    switch (st.stx_mode & S_IFMT) {
        case S_IFDIR:
            a.type = ftype3::NF3DIR;
            break;
        case S_IFLNK:
            a.type = ftype3::NF3LNK;
            break;
        case S_IFBLK:
            a.type = ftype3::NF3BLK;
            break;
        case S_IFCHR:
            a.type = ftype3::NF3CHR;
            break;
        case S_IFSOCK:
            a.type = ftype3::NF3SOCK;
            break;
        case S_IFIFO:
            a.type = ftype3::NF3FIFO;
            break;
        default:
            a.type = ftype3::NF3REG;
    }
    a.mode = st.stx_mode & 07777;
    a.nlink = st.stx_nlink;
    a.uid = st.stx_uid;
    a.gid = st.stx_gid;
    a.size = st.stx_size;
    // stx_blocks counts units of 512 bytes whatever the block size of the file system: 8 means
    // 4096 bytes.
    a.used = st.stx_blocks * 512;
    a.rdev = {st.stx_rdev_major, st.stx_rdev_minor};
    a.fsid = fsid_;
    a.fileid = st.stx_ino;
    a.atime = time_of(st.stx_atime);
    a.mtime = time_of(st.stx_mtime);
    a.ctime = time_of(st.stx_ctime);
    return a;
}

// Describes an entry and records where it was met, which is what lets later calls open it by id.
// The latest place wins: a file with two hard links is afterwards reached through the one looked
// at last.
Result<std::pair<fileid3, fattr3>> FolderFs::enter(int dir_fd, fileid3 dir, std::string_view name) {
    struct ::statx st {};
    if (!stat_at(dir_fd, std::string(name).c_str(), st)) return fail();
    // The root's node must keep itself as parent, so an entry with the same number leaves the
    // table alone.
    if (st.stx_ino != root_id_) {
        const auto generation = generation_of(st);
        auto nodes = nodes_.lock();
        // Listings revisit known entries: most need no new node.
        const auto it = nodes->find(st.stx_ino);
        if (it == nodes->end() || it->second.parent != dir || it->second.name != name ||
            it->second.generation != generation) {
            nodes->insert_or_assign(st.stx_ino, Node{dir, std::string(name), generation});
        }
    }
    return std::pair{static_cast<fileid3>(st.stx_ino), attr_of(st)};
}

// Called after a change made through this object, so that the next listing is read afresh even
// without inotify. The watch stays, and the next read of the folder uses it again.
void FolderFs::forget_listing(fileid3 dir) {
    kept_.lock()->listings.erase(dir);
}

Result<fileid3> FolderFs::lookup(fileid3 dir, std::string_view name) {
    if (name == ".") {
        // The id comes back unchanged, but only if the folder still exists.
        if (auto attr = getattr(dir); !attr) return std::unexpected(attr.error());
        return dir;
    }
    // Answered from the table without opening the folder.
    if (name == "..") {
        const auto nodes = nodes_.lock();
        const auto it = nodes->find(dir);
        if (it == nodes->end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
        return it->second.parent;
    }
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_NOENT);
    // O_PATH is enough to look up names below the folder and needs no read permission on it.
    auto fd = open_id(dir, O_PATH | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    auto entry = enter(fd->get(), dir, name);
    if (!entry) return std::unexpected(entry.error());
    return entry->first;
}

// Attributes of a folder out of its kept listing, or none when the disk must be asked. Without
// change reports a kept copy could be out of date unnoticed, so it is not used then.
std::optional<fattr3> FolderFs::kept_folder_attr(fileid3 id) {
    if (!changes_) return std::nullopt;
    auto kept = kept_.lock();
    if (!kept->listings.contains(id)) return std::nullopt;  // most ids: no call to the kernel
    take_changes(*kept);
    // Searched again, because take_changes() may just have erased the listing found above.
    const auto it = kept->listings.find(id);
    if (it == kept->listings.end() ||
        std::chrono::steady_clock::now() - it->second->read_at >= kListingAge) {
        return std::nullopt;
    }
    return it->second->folder;
}

Result<fattr3> FolderFs::getattr(fileid3 id) {
    if (auto kept = kept_folder_attr(id)) return *kept;
    auto fd = open_id(id, O_PATH);
    if (!fd) return std::unexpected(fd.error());
    struct ::statx st {};
    if (!stat_at(fd->get(), "", st)) return fail();
    return attr_of(st);
}

Result<fattr3> FolderFs::setattr(fileid3 id, const sattr3& attr) {
    // A new size needs a regular file open for writing; mode and times also apply to folders,
    // which open only for reading. O_PATH would not do, as fchmod() and futimens() refuse such
    // descriptors.
    auto fd = attr.size ? open_file(id, O_WRONLY) : open_id(id, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    // Truncating updates the modification time, so it must come before the times asked for are
    // set.
    if (attr.size && ::ftruncate(fd->get(), static_cast<off_t>(*attr.size)) != 0) return fail();
    if (!set_mode_and_times(fd->get(), attr)) return fail();
    struct ::statx st {};
    if (!stat_at(fd->get(), "", st)) return fail();
    return attr_of(st);
}

// The descriptor is shared so that one evicted or forgotten while another thread reads through it
// stays open until that read ends.
Result<std::shared_ptr<const base::Fd>> FolderFs::reader_of(fileid3 id) {
    {
        const auto readers = readers_.lock();
        if (const auto it = readers->find(id); it != readers->end()) return it->second;
    }
    auto fd = open_file(id, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    auto shared = std::make_shared<const base::Fd>(std::move(*fd));
    // The file was opened without the lock, so two threads may both have opened it. The later one
    // takes the place in the table, and both descriptors work.
    auto readers = readers_.lock();
    // Evicts whichever entry comes first in the container, not the one unused longest.
    if (readers->size() >= kMaxReaders) readers->erase(readers->begin());
    readers->insert_or_assign(id, shared);
    return shared;
}

void FolderFs::forget_reader(fileid3 id) {
    readers_.lock()->erase(id);
}

Result<ReadResult> FolderFs::read(fileid3 id, std::uint64_t offset, std::span<std::byte> out) {
    const auto fd = reader_of(id);
    if (!fd) return std::unexpected(fd.error());
    std::size_t got = 0;
    // pread() may return less than asked, so it is repeated until the buffer is full or the file
    // ends.
    while (got < out.size()) {
        const auto n = ::pread((*fd)->get(), out.data() + got, out.size() - got,
                               static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    struct ::statx st {};
    if (!stat_at((*fd)->get(), "", st)) return fail();
    // A kept descriptor skips the check in open_id() and can still read a deleted file; only the
    // link count shows it.
    if (st.stx_nlink == 0) {
        // Removed since it was opened: the id names nothing any more.
        forget_reader(id);
        return std::unexpected(nfsstat3::NFS3ERR_STALE);
    }
    // For a file of 10 bytes, reading 4 at offset 8 gets 2, and 8 + 2 >= 10 sets eof. A read that
    // stops exactly at the end sets it too.
    return ReadResult{.count = got, .eof = offset + got >= st.stx_size, .attr = attr_of(st)};
}

// Leaves the data in the page cache; commit() is what brings it to disk. A listing that shows the
// old size goes when its IN_MODIFY event is taken.
Result<fattr3> FolderFs::write(fileid3 id, std::uint64_t offset, std::span<const std::byte> data) {
    auto fd = open_file(id, O_WRONLY);
    if (!fd) return std::unexpected(fd.error());
    std::size_t put = 0;
    // An error part way is returned as such, though the bytes before it are already in the file.
    while (put < data.size()) {
        const auto n = ::pwrite(fd->get(), data.data() + put, data.size() - put,
                                static_cast<off_t>(offset + put));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        put += static_cast<std::size_t>(n);
    }
    struct ::statx st {};
    if (!stat_at(fd->get(), "", st)) return fail();
    return attr_of(st);
}

Result<std::pair<fileid3, fattr3>> FolderFs::create(fileid3 dir, std::string_view name,
                                                    const sattr3& attr) {
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    auto dir_fd = open_id(dir, O_PATH | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    const auto mode = attr.mode.value_or(0644) & 07777;
    // Without O_EXCL an existing file is opened as it is, and the mode counts only for a new one.
    // O_NONBLOCK keeps a FIFO of that name from holding up the thread until a reader comes.
    base::Fd fd(::openat(dir_fd->get(), std::string(name).c_str(),
                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    // EISDIR here means that a folder already has the name, which to someone creating a file is
    // "exists".
    if (!fd) return std::unexpected(errno == EISDIR ? nfsstat3::NFS3ERR_EXIST : from_errno(errno));
    if (attr.size && ::ftruncate(fd.get(), static_cast<off_t>(*attr.size)) != 0) return fail();
    forget_listing(dir);
    // Entered after the size is set, so that the attributes returned show it, and so that the new
    // id can be opened.
    return enter(dir_fd->get(), dir, name);
}

Result<fileid3> FolderFs::create_exclusive(fileid3 dir, std::string_view name) {
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    auto dir_fd = open_id(dir, O_PATH | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    // O_EXCL makes the test and the creation one step: of two calls racing for a name one gets
    // NFS3ERR_EXIST. An existing symbolic link counts as taken too.
    base::Fd fd(::openat(dir_fd->get(), std::string(name).c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail();
    forget_listing(dir);
    auto entry = enter(dir_fd->get(), dir, name);
    if (!entry) return std::unexpected(entry.error());
    return entry->first;
}

Result<std::pair<fileid3, fattr3>> FolderFs::mkdir(fileid3 dir, std::string_view name,
                                                   const sattr3& attr) {
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    auto dir_fd = open_id(dir, O_PATH | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    const std::string n(name);
    if (::mkdirat(dir_fd->get(), n.c_str(), 0755) != 0) return fail();
    // Done before the mode is set, since the folder exists from here on even if that fails.
    forget_listing(dir);
    if (attr.mode || attr.atime.how != time_how::DONT_CHANGE ||
        attr.mtime.how != time_how::DONT_CHANGE) {
        // The mode exactly as asked: the client has applied its umask already.
        base::Fd made(
            ::openat(dir_fd->get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made || !set_mode_and_times(made.get(), attr)) return fail();
    }
    return enter(dir_fd->get(), dir, name);
}

Result<void> FolderFs::remove(fileid3 dir, std::string_view name) {
    return remove_entry(dir, name, false);
}

Result<void> FolderFs::rmdir(fileid3 dir, std::string_view name) {
    return remove_entry(dir, name, true);
}

Result<void> FolderFs::remove_entry(fileid3 dir, std::string_view name, bool folder) {
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    auto dir_fd = open_id(dir, O_PATH | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    const std::string n(name);
    struct ::statx st {};
    // Read before the removal, since the inode number and link count are needed afterwards and the
    // name no longer leads to them.
    if (!stat_at(dir_fd->get(), n.c_str(), st)) return fail();
    if (S_ISDIR(st.stx_mode) != folder) {
        return std::unexpected(folder ? nfsstat3::NFS3ERR_NOTDIR : nfsstat3::NFS3ERR_ISDIR);
    }
    const int flags = folder ? AT_REMOVEDIR : 0;
    if (::unlinkat(dir_fd->get(), n.c_str(), flags) != 0) return fail();
    forget_listing(dir);
    // A descriptor left open would keep the deleted file's space in use. If other links remain,
    // the next read opens the file again.
    forget_reader(st.stx_ino);
    // The link count dates from before the removal: at 2 another name remains and the node is
    // kept. A folder's count does not tell this, as its own "." is commonly counted.
    if (st.stx_nlink <= 1 || folder) nodes_.lock()->erase(st.stx_ino);
    return {};
}

Result<void> FolderFs::rename(fileid3 from_dir, std::string_view from_name, fileid3 to_dir,
                              std::string_view to_name) {
    if (bad_name(from_name) || bad_name(to_name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    auto from_fd = open_id(from_dir, O_PATH | O_DIRECTORY);
    if (!from_fd) return std::unexpected(from_fd.error());
    auto to_fd = open_id(to_dir, O_PATH | O_DIRECTORY);
    if (!to_fd) return std::unexpected(to_fd.error());
    const std::string from(from_name);
    const std::string to(to_name);
    // Read under the old name, as the node written below needs the inode number and generation.
    struct ::statx st {};
    if (!stat_at(from_fd->get(), from.c_str(), st)) return fail();
    if (::renameat(from_fd->get(), from.c_str(), to_fd->get(), to.c_str()) != 0) return fail();
    forget_listing(from_dir);
    forget_listing(to_dir);
    // One node is enough even for a folder: where() goes through parents, so everything below it
    // gets the new path. A file replaced at the target keeps its node, but open_id() finds another
    // inode there and calls it stale.
    nodes_.lock()->insert_or_assign(st.stx_ino, Node{to_dir, to, generation_of(st)});
    return {};
}

// Takes all waiting inotify events without blocking; the caller holds the lock on kept. Each event
// for a known watch drops that folder's listing and raises the watch's generation, which tells a
// listing_of() still reading the folder not to keep its result.
void FolderFs::take_changes(Kept& kept) {
    if (!changes_) return;
    alignas(inotify_event) std::array<char, 16 * 1024> buffer;
    while (true) {
        const auto n = ::read(changes_.get(), buffer.data(), buffer.size());
        if (n <= 0) return;  // EAGAIN: every change so far is taken
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            // Events vary in length, as a padded name may follow the 16-byte header: with len 16
            // the next one starts 32 bytes on.
            at += sizeof event + event.len;
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                // Changes were lost: nothing kept can be trusted.
                for (auto& [wd, watch] : kept.watches)
                    ++watch.generation;
                kept.listings.clear();
                continue;
            }
            const auto it = kept.watches.find(event.wd);
            // Events queued before drop_listing() removed a watch still arrive afterwards and are
            // passed over.
            if (it == kept.watches.end()) continue;
            ++it->second.generation;
            kept.listings.erase(it->second.dir);
            // The kernel has ended this watch, for instance because the folder was deleted. The
            // folder's entry in watch_of goes only if it still names this watch and not a newer
            // one.
            if ((event.mask & IN_IGNORED) != 0) {
                if (const auto of = kept.watch_of.find(it->second.dir);
                    of != kept.watch_of.end() && of->second == event.wd) {
                    kept.watch_of.erase(of);
                }
                kept.watches.erase(it);
            }
        }
    }
}

void FolderFs::drop_listing(Kept& kept, fileid3 dir) {
    kept.listings.erase(dir);
    if (const auto of = kept.watch_of.find(dir); of != kept.watch_of.end()) {
        ::inotify_rm_watch(changes_.get(), of->second);
        // The IN_IGNORED event that the removal causes will find no watch. The iterator is erased
        // last because its value is still needed here.
        kept.watches.erase(of->second);
        kept.watch_of.erase(of);
    }
}

Result<std::shared_ptr<const FolderFs::Listing>> FolderFs::read_listing(int dir_fd, fileid3 dir) {
    auto fresh = std::make_shared<Listing>();
    // Taken before the first entry is read, so the age never comes out shorter than it is.
    fresh->read_at = std::chrono::steady_clock::now();
    // A separate open of the same folder: readdir() moves its position and closedir() closes it,
    // and neither may touch the caller's descriptor.
    base::Fd copy(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return fail();
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy.get()), ::closedir);
    if (!stream) return fail();
    static_cast<void>(copy.release());  // the stream owns the descriptor now
    while (const auto* e = ::readdir(stream.get())) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        auto entry = enter(dir_fd, dir, name);
        if (!entry) continue;  // gone since the folder was read
        // Lets readdir() continue after a given id without searching the entries.
        fresh->position.emplace(entry->first, fresh->entries.size());
        fresh->entries.push_back({std::string(name), entry->second});
    }
    struct ::statx st {};
    if (!stat_at(dir_fd, "", st)) return fail();
    fresh->folder = attr_of(st);
    return fresh;
}

// Finds a listing fit for the request or reads one. The folder is read without the lock, so that a
// slow disk holds up no other listing; the watch generation tells afterwards whether the result
// may be kept.
Result<std::shared_ptr<const FolderFs::Listing>> FolderFs::listing_of(fileid3 dir,
                                                                      fileid3 start_after) {
    {
        auto kept = kept_.lock();
        take_changes(*kept);
        // Without change reports a listing is read afresh at its start and kept only for the
        // calls that continue it.
        const auto it = kept->listings.find(dir);
        if (it != kept->listings.end()) {
            const auto& listing = *it->second;
            const bool fresh =
                changes_ && std::chrono::steady_clock::now() - listing.read_at < kListingAge;
            // A listing from the start must be watched and younger than kListingAge. A
            // continuation takes one of any age that holds its id, so that a client paging through
            // sees one consistent order.
            if (start_after == 0 ? fresh : listing.position.contains(start_after)) {
                return it->second;
            }
        }
    }
    auto dir_fd = open_id(dir, O_RDONLY | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    // Watch before reading, so that no change made while reading goes unseen.
    int wd = -1;
    std::uint64_t generation = 0;
    if (changes_) {
        // inotify takes a path, not a descriptor; this one leads to the very folder that open_id()
        // checked, even if it is renamed meanwhile.
        const auto self = "/proc/self/fd/" + std::to_string(dir_fd->get());
        // Held from adding the watch until it is in the table: otherwise another thread could take
        // its first events, find no such watch and lose the change.
        auto kept = kept_.lock();
        wd = ::inotify_add_watch(changes_.get(), self.c_str(), kListingChanges);
        if (wd >= 0) {
            // Watching a folder again gives the same number, so an existing entry and its
            // generation are carried on.
            auto& watch = kept->watches[wd];
            watch.dir = dir;
            kept->watch_of[dir] = wd;
            generation = watch.generation;
        }
    }
    auto fresh = read_listing(dir_fd->get(), dir);
    if (!fresh) return fresh;
    auto kept = kept_.lock();
    // Brings in the events that came during the read, so that the comparison below sees them.
    take_changes(*kept);
    // If the generation was 3 before the read and is 4 now, the listing is returned but not kept.
    // The same holds when inotify works but the watch could not be added.
    bool keep = !changes_;
    if (wd >= 0) {
        const auto it = kept->watches.find(wd);
        keep = it != kept->watches.end() && it->second.generation == generation;
    }
    if (keep) {
        while (kept->listings.size() >= kMaxListings) {
            auto victim = kept->listings.begin();
            // Dropping this folder's own listing would also remove the watch just set for it.
            if (victim->first == dir) ++victim;
            if (victim == kept->listings.end()) break;
            drop_listing(*kept, victim->first);
        }
        kept->listings[dir] = *fresh;
    }
    return fresh;
}

Result<ReadDirResult> FolderFs::readdir(fileid3 dir, fileid3 start_after, std::size_t max_entries) {
    auto listing = listing_of(dir, start_after);
    if (!listing) return std::unexpected(listing.error());
    const auto& entries = (*listing)->entries;
    std::size_t start = 0;
    if (start_after != 0) {
        const auto it = (*listing)->position.find(start_after);
        // The entry the client stopped at is no longer in the folder, so there is no place to
        // continue from and it must start over.
        if (it == (*listing)->position.end()) return std::unexpected(nfsstat3::NFS3ERR_BAD_COOKIE);
        // An id at index 4 continues at 5. At most this equals the number of entries, so the
        // subtraction below cannot wrap.
        start = it->second + 1;
    }
    ReadDirResult result;
    result.entries.reserve(std::min(max_entries, entries.size() - start));
    // Folders change with what happens inside them, and linked files through their other
    // names, unseen by this folder's watch: their attributes are read afresh.
    base::Fd dir_fd;
    std::size_t i = start;
    for (; i < entries.size() && result.entries.size() < max_entries; ++i) {
        const auto& item = entries[i];
        if (item.attr.type != ftype3::NF3DIR && item.attr.nlink <= 1) {
            result.entries.push_back({item.attr.fileid, item.name, item.attr});
            continue;
        }
        // Opened at the first entry that needs it and used for the rest; a page of plain files
        // does without.
        if (!dir_fd) {
            auto opened = open_id(dir, O_PATH | O_DIRECTORY);
            if (!opened) return std::unexpected(opened.error());
            dir_fd = std::move(*opened);
        }
        auto entry = enter(dir_fd.get(), dir, item.name);
        if (!entry) continue;  // gone since the listing was read
        result.entries.push_back({entry->first, item.name, entry->second});
    }
    // Judged by the position reached, not by the number returned, since entries that are gone are
    // skipped. With 10 entries, a start of 8 and room for 4, i ends at 10 and the listing is
    // complete.
    result.end = i >= entries.size();
    return result;
}

Result<fsstat3> FolderFs::fsstat(fileid3 id) {
    struct statvfs vfs {};
    if (::fstatvfs(root_.get(), &vfs) != 0) return fail();
    fsstat3 stat;
    // If this fails the attributes stay unset, and the totals are still answered.
    if (auto attr = getattr(id)) stat.obj_attributes = *attr;
    // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4'096'000 bytes. Widened to
    // 64 bits before multiplying.
    stat.tbytes = std::uint64_t{vfs.f_blocks} * vfs.f_frsize;
    stat.fbytes = std::uint64_t{vfs.f_bfree} * vfs.f_frsize;
    stat.abytes = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
    stat.tfiles = vfs.f_files;
    stat.ffiles = vfs.f_ffree;
    stat.afiles = vfs.f_favail;
    return stat;
}

// Syncs the whole file whatever range is asked for. A descriptor open for reading is enough, and
// writes made through other descriptors are covered.
Result<void> FolderFs::commit(fileid3 id, std::uint64_t, std::uint32_t) {
    auto fd = open_file(id, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    if (::fdatasync(fd->get()) != 0) return fail();
    return {};
}

// The handle is the fsid, the id and the generation, 8 bytes each in host byte order; clients only
// hand it back. An id without a node gets generation 0.
nfs_fh3 FolderFs::id_to_fh(fileid3 id) {
    std::uint64_t generation = 0;
    {
        const auto nodes = nodes_.lock();
        if (const auto it = nodes->find(id); it != nodes->end()) generation = it->second.generation;
    }
    nfs_fh3 fh;
    std::memcpy(fh.data.data(), &fsid_, 8);
    std::memcpy(fh.data.data() + 8, &id, 8);
    std::memcpy(fh.data.data() + 16, &generation, 8);
    fh.size = kHandleSize;
    return fh;
}

// Checks against the table alone; open_id() later checks the disk. The table starts with just the
// root, so after a restart any other handle is stale until a lookup or listing meets its file
// again.
Result<fileid3> FolderFs::fh_to_id(std::span<const std::byte> fh) {
    if (fh.size() != kHandleSize) return std::unexpected(nfsstat3::NFS3ERR_BADHANDLE);
    std::uint64_t fsid;
    fileid3 id;
    std::uint64_t generation;
    std::memcpy(&fsid, fh.data(), 8);
    std::memcpy(&id, fh.data() + 8, 8);
    std::memcpy(&generation, fh.data() + 16, 8);
    if (fsid != fsid_) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    const auto nodes = nodes_.lock();
    const auto it = nodes->find(id);
    // An older file that had this inode: gone.
    if (it == nodes->end() || it->second.generation != generation) {
        return std::unexpected(nfsstat3::NFS3ERR_STALE);
    }
    return id;
}

std::array<std::byte, 8> FolderFs::serverid() {
    std::array<std::byte, 8> id;
    std::memcpy(id.data(), &fsid_, 8);
    return id;
}

}  // namespace tundro::nfs::testing
