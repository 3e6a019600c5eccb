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

std::unexpected<nfsstat3> fail() {
    return std::unexpected(from_errno(errno));
}

bool bad_name(std::string_view name) {
    return name.empty() || name == "." || name == ".." || name.find('/') != name.npos ||
           name.find('\0') != name.npos;
}

nfstime3 time_of(const timespec& t) {
    return {static_cast<std::uint32_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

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

}  // namespace

std::expected<std::shared_ptr<FolderFs>, Error> FolderFs::open(const std::filesystem::path& root,
                                                               bool read_only) {
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error(root.string() + ": " + std::strerror(errno)));
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(Error(root.string() + ": " + std::strerror(errno)));
    }
    const auto fsid = (static_cast<std::uint64_t>(st.st_dev) << 32) ^ st.st_ino;
    return std::make_shared<FolderFs>(std::move(fd), st.st_ino, fsid, read_only);
}

FolderFs::FolderFs(Fd root, fileid3 root_id, std::uint64_t fsid, bool read_only)
    : root_(std::move(root)),
      root_id_(root_id),
      fsid_(fsid),
      read_only_(read_only),
      changes_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    nodes_.emplace(root_id_, Node{root_id_, {}});
}

std::string FolderFs::path_of(fileid3 id) const {
    std::vector<const std::string*> names;
    std::shared_lock lock(mutex_);
    for (auto at = id; at != root_id_;) {
        const auto it = nodes_.find(at);
        if (it == nodes_.end() || names.size() > 4096) return {};
        names.push_back(&it->second.name);
        at = it->second.parent;
    }
    std::string path = ".";
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += "/" + **it;
    return path;
}

Result<Fd> FolderFs::open_id(fileid3 id, int flags) const {
    const auto path = path_of(id);
    if (path.empty()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    Fd fd(static_cast<int>(::syscall(SYS_openat2, root_.get(), path.c_str(), &how, sizeof how)));
    if (!fd) {
        return std::unexpected(errno == ENOENT ? nfsstat3::NFS3ERR_STALE : from_errno(errno));
    }
    struct ::stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail();
    if (st.st_ino != id) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    return fd;
}

fattr3 FolderFs::attr_of(const struct ::stat& st) const {
    fattr3 a;
    switch (st.st_mode & S_IFMT) {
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
    a.mode = st.st_mode & 07777;
    a.nlink = static_cast<std::uint32_t>(st.st_nlink);
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    a.size = static_cast<std::uint64_t>(st.st_size);
    a.used = static_cast<std::uint64_t>(st.st_blocks) * 512;
    a.rdev = {major(st.st_rdev), minor(st.st_rdev)};
    a.fsid = fsid_;
    a.fileid = st.st_ino;
    a.atime = time_of(st.st_atim);
    a.mtime = time_of(st.st_mtim);
    a.ctime = time_of(st.st_ctim);
    return a;
}

Result<std::pair<fileid3, fattr3>> FolderFs::enter(int dir_fd, fileid3 dir, std::string_view name) {
    struct ::stat st {};
    if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
    if (st.st_ino != root_id_) {
        // Listings revisit known entries: look before taking the write lock.
        bool known = false;
        {
            std::shared_lock lock(mutex_);
            const auto it = nodes_.find(st.st_ino);
            known = it != nodes_.end() && it->second.parent == dir && it->second.name == name;
        }
        if (!known) {
            std::unique_lock lock(mutex_);
            nodes_.insert_or_assign(st.st_ino, Node{dir, std::string(name)});
        }
    }
    return std::pair{static_cast<fileid3>(st.st_ino), attr_of(st)};
}

void FolderFs::forget_listing(fileid3 dir) {
    std::scoped_lock lock(listings_mutex_);
    listings_.erase(dir);
}

Result<fileid3> FolderFs::lookup(fileid3 dir, std::string_view name) {
    if (name == ".") {
        if (auto attr = getattr(dir); !attr) return std::unexpected(attr.error());
        return dir;
    }
    if (name == "..") {
        std::shared_lock lock(mutex_);
        const auto it = nodes_.find(dir);
        if (it == nodes_.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
        return it->second.parent;
    }
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_NOENT);
    auto fd = open_id(dir, O_PATH | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    auto entry = enter(fd->get(), dir, name);
    if (!entry) return std::unexpected(entry.error());
    return entry->first;
}

std::optional<fattr3> FolderFs::kept_folder_attr(fileid3 id) {
    if (!changes_) return std::nullopt;
    std::scoped_lock lock(listings_mutex_);
    if (!listings_.contains(id)) return std::nullopt;  // most ids: no call to the kernel
    take_changes();
    const auto it = listings_.find(id);
    if (it == listings_.end() ||
        std::chrono::steady_clock::now() - it->second->read_at >= kListingAge) {
        return std::nullopt;
    }
    return it->second->folder;
}

Result<fattr3> FolderFs::getattr(fileid3 id) {
    if (auto kept = kept_folder_attr(id)) return *kept;
    auto fd = open_id(id, O_PATH);
    if (!fd) return std::unexpected(fd.error());
    struct ::stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail();
    return attr_of(st);
}

Result<fattr3> FolderFs::setattr(fileid3 id, const sattr3& attr) {
    auto fd = open_id(id, attr.size ? O_WRONLY : O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    if (attr.size && ::ftruncate(fd->get(), static_cast<off_t>(*attr.size)) != 0) return fail();
    if (attr.mode && ::fchmod(fd->get(), *attr.mode & 07777) != 0) return fail();
    if (attr.atime.how != time_how::DONT_CHANGE || attr.mtime.how != time_how::DONT_CHANGE) {
        const timespec times[2] = {to_timespec(attr.atime), to_timespec(attr.mtime)};
        if (::futimens(fd->get(), times) != 0) return fail();
    }
    struct ::stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail();
    return attr_of(st);
}

Result<std::shared_ptr<const Fd>> FolderFs::reader_of(fileid3 id) {
    {
        std::scoped_lock lock(readers_mutex_);
        if (const auto it = readers_.find(id); it != readers_.end()) return it->second;
    }
    auto fd = open_id(id, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    auto shared = std::make_shared<const Fd>(std::move(*fd));
    std::scoped_lock lock(readers_mutex_);
    if (readers_.size() >= kMaxReaders) readers_.erase(readers_.begin());
    readers_.insert_or_assign(id, shared);
    return shared;
}

void FolderFs::forget_reader(fileid3 id) {
    std::scoped_lock lock(readers_mutex_);
    readers_.erase(id);
}

Result<ReadResult> FolderFs::read(fileid3 id, std::uint64_t offset, std::span<std::byte> out) {
    const auto fd = reader_of(id);
    if (!fd) return std::unexpected(fd.error());
    std::size_t got = 0;
    while (got < out.size()) {
        const auto n = ::pread((*fd)->get(), out.data() + got, out.size() - got,
                               static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    struct ::stat st {};
    if (::fstat((*fd)->get(), &st) != 0) return fail();
    if (st.st_nlink == 0) {
        // Removed since it was opened: the id names nothing any more.
        forget_reader(id);
        return std::unexpected(nfsstat3::NFS3ERR_STALE);
    }
    return ReadResult{.count = got,
                      .eof = offset + got >= static_cast<std::uint64_t>(st.st_size),
                      .attr = attr_of(st)};
}

Result<fattr3> FolderFs::write(fileid3 id, std::uint64_t offset, std::span<const std::byte> data) {
    auto fd = open_id(id, O_WRONLY);
    if (!fd) return std::unexpected(fd.error());
    std::size_t put = 0;
    while (put < data.size()) {
        const auto n = ::pwrite(fd->get(), data.data() + put, data.size() - put,
                                static_cast<off_t>(offset + put));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        put += static_cast<std::size_t>(n);
    }
    struct ::stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail();
    return attr_of(st);
}

Result<std::pair<fileid3, fattr3>> FolderFs::create(fileid3 dir, std::string_view name,
                                                    const sattr3& attr) {
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    auto dir_fd = open_id(dir, O_PATH | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    const auto mode = attr.mode.value_or(0644) & 07777;
    Fd fd(::openat(dir_fd->get(), std::string(name).c_str(),
                   O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(errno == EISDIR ? nfsstat3::NFS3ERR_EXIST : from_errno(errno));
    if (attr.size && ::ftruncate(fd.get(), static_cast<off_t>(*attr.size)) != 0) return fail();
    forget_listing(dir);
    return enter(dir_fd->get(), dir, name);
}

Result<fileid3> FolderFs::create_exclusive(fileid3 dir, std::string_view name) {
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    auto dir_fd = open_id(dir, O_PATH | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    Fd fd(::openat(dir_fd->get(), std::string(name).c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail();
    forget_listing(dir);
    auto entry = enter(dir_fd->get(), dir, name);
    if (!entry) return std::unexpected(entry.error());
    return entry->first;
}

Result<std::pair<fileid3, fattr3>> FolderFs::mkdir(fileid3 dir, std::string_view name) {
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    auto dir_fd = open_id(dir, O_PATH | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    if (::mkdirat(dir_fd->get(), std::string(name).c_str(), 0755) != 0) return fail();
    forget_listing(dir);
    return enter(dir_fd->get(), dir, name);
}

Result<void> FolderFs::remove(fileid3 dir, std::string_view name) {
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    auto dir_fd = open_id(dir, O_PATH | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    const std::string n(name);
    struct ::stat st {};
    if (::fstatat(dir_fd->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
    const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(dir_fd->get(), n.c_str(), flags) != 0) return fail();
    forget_listing(dir);
    forget_reader(st.st_ino);
    std::unique_lock lock(mutex_);
    if (st.st_nlink <= 1 || flags != 0) nodes_.erase(st.st_ino);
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
    struct ::stat st {};
    if (::fstatat(from_fd->get(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
    if (::renameat(from_fd->get(), from.c_str(), to_fd->get(), to.c_str()) != 0) return fail();
    forget_listing(from_dir);
    forget_listing(to_dir);
    std::unique_lock lock(mutex_);
    nodes_.insert_or_assign(st.st_ino, Node{to_dir, to});
    return {};
}

void FolderFs::take_changes() {
    if (!changes_) return;
    alignas(inotify_event) std::array<char, 16 * 1024> buffer;
    while (true) {
        const auto n = ::read(changes_.get(), buffer.data(), buffer.size());
        if (n <= 0) return;  // EAGAIN: every change so far is taken
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            at += sizeof event + event.len;
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                // Changes were lost: nothing kept can be trusted.
                for (auto& [wd, watch] : watches_)
                    ++watch.generation;
                listings_.clear();
                continue;
            }
            const auto it = watches_.find(event.wd);
            if (it == watches_.end()) continue;
            ++it->second.generation;
            listings_.erase(it->second.dir);
            if ((event.mask & IN_IGNORED) != 0) {
                if (const auto of = watch_of_.find(it->second.dir);
                    of != watch_of_.end() && of->second == event.wd) {
                    watch_of_.erase(of);
                }
                watches_.erase(it);
            }
        }
    }
}

void FolderFs::drop_listing(fileid3 dir) {
    listings_.erase(dir);
    if (const auto of = watch_of_.find(dir); of != watch_of_.end()) {
        ::inotify_rm_watch(changes_.get(), of->second);
        watches_.erase(of->second);
        watch_of_.erase(of);
    }
}

Result<std::shared_ptr<const FolderFs::Listing>> FolderFs::read_listing(int dir_fd, fileid3 dir) {
    auto fresh = std::make_shared<Listing>();
    fresh->read_at = std::chrono::steady_clock::now();
    Fd copy(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return fail();
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy.get()), ::closedir);
    if (!stream) return fail();
    copy.release();  // the stream owns the descriptor now
    while (const auto* e = ::readdir(stream.get())) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        auto entry = enter(dir_fd, dir, name);
        if (!entry) continue;  // gone since the folder was read
        fresh->position.emplace(entry->first, fresh->entries.size());
        fresh->entries.push_back({std::string(name), entry->second});
    }
    struct ::stat st {};
    if (::fstat(dir_fd, &st) != 0) return fail();
    fresh->folder = attr_of(st);
    return fresh;
}

Result<std::shared_ptr<const FolderFs::Listing>> FolderFs::listing_of(fileid3 dir,
                                                                      fileid3 start_after) {
    {
        std::scoped_lock lock(listings_mutex_);
        take_changes();
        // Without change reports a listing is read afresh at its start and kept only for the
        // calls that continue it.
        const auto it = listings_.find(dir);
        if (it != listings_.end()) {
            const auto& kept = *it->second;
            const bool fresh =
                changes_ && std::chrono::steady_clock::now() - kept.read_at < kListingAge;
            if (start_after == 0 ? fresh : kept.position.contains(start_after)) return it->second;
        }
    }
    auto dir_fd = open_id(dir, O_RDONLY | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(dir_fd.error());
    // Watch before reading, so that no change made while reading goes unseen.
    int wd = -1;
    std::uint64_t generation = 0;
    if (changes_) {
        const auto self = "/proc/self/fd/" + std::to_string(dir_fd->get());
        std::scoped_lock lock(listings_mutex_);
        wd = ::inotify_add_watch(changes_.get(), self.c_str(), kListingChanges);
        if (wd >= 0) {
            auto& watch = watches_[wd];
            watch.dir = dir;
            watch_of_[dir] = wd;
            generation = watch.generation;
        }
    }
    auto fresh = read_listing(dir_fd->get(), dir);
    if (!fresh) return fresh;
    std::scoped_lock lock(listings_mutex_);
    take_changes();
    bool keep = !changes_;
    if (wd >= 0) {
        const auto it = watches_.find(wd);
        keep = it != watches_.end() && it->second.generation == generation;
    }
    if (keep) {
        while (listings_.size() >= kMaxListings) {
            auto victim = listings_.begin();
            if (victim->first == dir) ++victim;
            if (victim == listings_.end()) break;
            drop_listing(victim->first);
        }
        listings_[dir] = *fresh;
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
        if (it == (*listing)->position.end()) return std::unexpected(nfsstat3::NFS3ERR_BAD_COOKIE);
        start = it->second + 1;
    }
    ReadDirResult result;
    result.entries.reserve(std::min(max_entries, entries.size() - start));
    // Folders change with what happens inside them, and linked files through their other
    // names, unseen by this folder's watch: their attributes are read afresh.
    Fd dir_fd;
    std::size_t i = start;
    for (; i < entries.size() && result.entries.size() < max_entries; ++i) {
        const auto& item = entries[i];
        if (item.attr.type != ftype3::NF3DIR && item.attr.nlink <= 1) {
            result.entries.push_back({item.attr.fileid, item.name, item.attr});
            continue;
        }
        if (!dir_fd) {
            auto opened = open_id(dir, O_PATH | O_DIRECTORY);
            if (!opened) return std::unexpected(opened.error());
            dir_fd = std::move(*opened);
        }
        auto entry = enter(dir_fd.get(), dir, item.name);
        if (!entry) continue;  // gone since the listing was read
        result.entries.push_back({entry->first, item.name, entry->second});
    }
    result.end = i >= entries.size();
    return result;
}

Result<fsstat3> FolderFs::fsstat(fileid3 id) {
    struct statvfs vfs {};
    if (::fstatvfs(root_.get(), &vfs) != 0) return fail();
    fsstat3 stat;
    if (auto attr = getattr(id)) stat.obj_attributes = *attr;
    stat.tbytes = std::uint64_t{vfs.f_blocks} * vfs.f_frsize;
    stat.fbytes = std::uint64_t{vfs.f_bfree} * vfs.f_frsize;
    stat.abytes = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
    stat.tfiles = vfs.f_files;
    stat.ffiles = vfs.f_ffree;
    stat.afiles = vfs.f_favail;
    return stat;
}

Result<void> FolderFs::commit(fileid3 id, std::uint64_t, std::uint32_t) {
    auto fd = open_id(id, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    if (::fdatasync(fd->get()) != 0) return fail();
    return {};
}

nfs_fh3 FolderFs::id_to_fh(fileid3 id) {
    return pack_handle(fsid_, id);
}

Result<fileid3> FolderFs::fh_to_id(std::span<const std::byte> fh) {
    const auto id = unpack_handle(fsid_, fh);
    if (!id) return id;
    std::shared_lock lock(mutex_);
    if (!nodes_.contains(*id)) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    return id;
}

std::array<std::byte, 8> FolderFs::serverid() {
    std::array<std::byte, 8> id;
    std::memcpy(id.data(), &fsid_, 8);
    return id;
}

}  // namespace tundro::nfs::testing
