#include "mount/client.h"

// libnfs's headers depend on their order.
// clang-format off
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
// clang-format on
#include <poll.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"

namespace tundro::mount {
namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
    bool done = false;
    int status = RPC_STATUS_CANCEL;
    const std::function<Errno(void*)>* on_reply = nullptr;
    Errno result = EIO;
};

void on_answer(rpc_context*, int status, void* data, void* priv) {
    auto* pending = static_cast<Pending*>(priv);
    pending->done = true;
    pending->status = status;
    if (status == RPC_STATUS_SUCCESS && pending->on_reply != nullptr && data != nullptr) {
        pending->result = (*pending->on_reply)(data);
    }
}

nfs_fh3 fh3(const Handle& handle) {
    nfs_fh3 out{};
    out.data.data_len = static_cast<u_int>(handle.size());
    out.data.data_val = const_cast<char*>(handle.data());
    return out;
}

Handle handle_of(const nfs_fh3& fh) {
    return Handle(fh.data.data_val, fh.data.data_len);
}

struct timespec time_of(const nfstime3& t) {
    return {static_cast<time_t>(t.seconds), static_cast<long>(t.nseconds)};
}

struct stat stat_of(const fattr3& a) {
    struct stat st {};
    mode_t type = S_IFREG;
    switch (a.type) {
        case NF3REG:
            type = S_IFREG;
            break;
        case NF3DIR:
            type = S_IFDIR;
            break;
        case NF3BLK:
            type = S_IFBLK;
            break;
        case NF3CHR:
            type = S_IFCHR;
            break;
        case NF3LNK:
            type = S_IFLNK;
            break;
        case NF3SOCK:
            type = S_IFSOCK;
            break;
        case NF3FIFO:
            type = S_IFIFO;
            break;
    }
    st.st_mode = type | (a.mode & 07777);
    st.st_nlink = a.nlink;
    st.st_uid = a.uid;
    st.st_gid = a.gid;
    st.st_size = static_cast<off_t>(a.size);
    st.st_blocks = static_cast<blkcnt_t>((a.used + 511) / 512);
    st.st_blksize = 65536;
    st.st_ino = a.fileid;
    st.st_rdev = makedev(a.rdev.specdata1, a.rdev.specdata2);
    st.st_atim = time_of(a.atime);
    st.st_mtim = time_of(a.mtime);
    st.st_ctim = time_of(a.ctime);
    return st;
}

std::uint64_t verifier_of(const char* bytes) {
    std::uint64_t out = 0;
    std::memcpy(&out, bytes, sizeof out);
    return out;
}

sattr3 sattr_of(const SetAttr& set) {
    sattr3 s{};
    if (set.mode) {
        s.mode.set_it = 1;
        s.mode.set_mode3_u.mode = *set.mode & 07777;
    }
    if (set.uid) {
        s.uid.set_it = 1;
        s.uid.set_uid3_u.uid = *set.uid;
    }
    if (set.gid) {
        s.gid.set_it = 1;
        s.gid.set_gid3_u.gid = *set.gid;
    }
    if (set.size) {
        s.size.set_it = 1;
        s.size.set_size3_u.size = *set.size;
    }
    const auto time = [](SetAttr::Time how, const struct timespec& value, auto& field,
                         nfstime3& slot) {
        switch (how) {
            case SetAttr::Time::keep:
                field = DONT_CHANGE;
                break;
            case SetAttr::Time::server:
                field = SET_TO_SERVER_TIME;
                break;
            case SetAttr::Time::client:
                field = SET_TO_CLIENT_TIME;
                slot.seconds = static_cast<uint32_t>(value.tv_sec);
                slot.nseconds = static_cast<uint32_t>(value.tv_nsec);
                break;
        }
    };
    time(set.atime, set.atime_value, s.atime.set_it, s.atime.set_atime_u.atime);
    time(set.mtime, set.mtime_value, s.mtime.set_it, s.mtime.set_mtime_u.mtime);
    return s;
}

// The entry a creating call answers with; a missing handle or attributes are looked up.
template <typename Ok>
std::optional<Entry> entry_of(const Ok& ok) {
    if (!ok.obj.handle_follows || !ok.obj_attributes.attributes_follow) return std::nullopt;
    return Entry{handle_of(ok.obj.post_op_fh3_u.handle),
                 stat_of(ok.obj_attributes.post_op_attr_u.attributes)};
}

}  // namespace

Errno errno_of(int status) {
    switch (status) {
        case NFS3_OK:
            return 0;
        case NFS3ERR_PERM:
            return EPERM;
        case NFS3ERR_NOENT:
            return ENOENT;
        case NFS3ERR_IO:
            return EIO;
        case NFS3ERR_NXIO:
            return ENXIO;
        case NFS3ERR_ACCES:
            return EACCES;
        case NFS3ERR_EXIST:
            return EEXIST;
        case NFS3ERR_XDEV:
            return EXDEV;
        case NFS3ERR_NODEV:
            return ENODEV;
        case NFS3ERR_NOTDIR:
            return ENOTDIR;
        case NFS3ERR_ISDIR:
            return EISDIR;
        case NFS3ERR_INVAL:
            return EINVAL;
        case NFS3ERR_FBIG:
            return EFBIG;
        case NFS3ERR_NOSPC:
            return ENOSPC;
        case NFS3ERR_ROFS:
            return EROFS;
        case NFS3ERR_MLINK:
            return EMLINK;
        case NFS3ERR_NAMETOOLONG:
            return ENAMETOOLONG;
        case NFS3ERR_NOTEMPTY:
            return ENOTEMPTY;
        case NFS3ERR_DQUOT:
            return EDQUOT;
        case NFS3ERR_STALE:
            return ESTALE;
        case NFS3ERR_REMOTE:
            return EREMOTE;
        case NFS3ERR_BADHANDLE:
            return ESTALE;
        case NFS3ERR_NOT_SYNC:
            return EINVAL;
        case NFS3ERR_BAD_COOKIE:
            return ESTALE;
        case NFS3ERR_NOTSUPP:
            return EOPNOTSUPP;
        case NFS3ERR_TOOSMALL:
            return ERANGE;
        case NFS3ERR_SERVERFAULT:
            return EIO;
        case NFS3ERR_BADTYPE:
            return EOPNOTSUPP;
        case NFS3ERR_JUKEBOX:
            return EAGAIN;
        default:
            return EIO;
    }
}

Client::Client(Endpoint endpoint, const Options& options, std::shared_ptr<Liveness> liveness)
    : endpoint_(std::move(endpoint)), options_(options), liveness_(std::move(liveness)) {}

Client::~Client() {
    drop();
}

void Client::drop() {
    if (rpc_ != nullptr) {
        // Outstanding callbacks run with a cancel status here, while their state still lives.
        rpc_destroy_context(rpc_);
        rpc_ = nullptr;
    }
    connected_port_ = 0;
}

bool Client::connect(std::uint16_t port, Clock::time_point deadline) {
    if (rpc_ != nullptr && connected_port_ == port) return true;
    drop();
    if (failed_connects_ > 0) {
        // Back off after failures, never past the call's own limit.
        const auto wait = std::min(std::chrono::milliseconds(100 << std::min(failed_connects_, 5)),
                                   std::chrono::milliseconds(2000));
        const auto until = std::min(Clock::now() + wait, deadline);
        std::this_thread::sleep_until(until);
    }
    rpc_ = rpc_init_context();
    if (rpc_ == nullptr) return false;
    Pending pending;
    if (rpc_connect_async(rpc_, endpoint_.host.c_str(), port, on_answer, &pending) != 0) {
        ++failed_connects_;
        drop();
        return false;
    }
    while (!pending.done) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        pollfd pfd{rpc_get_fd(rpc_), static_cast<short>(rpc_which_events(rpc_)), 0};
        const int ms = static_cast<int>(std::min<std::int64_t>(
            100, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
        if (poll(&pfd, 1, ms) < 0 && errno != EINTR) break;
        if (rpc_service(rpc_, pfd.revents) < 0) break;
    }
    if (!pending.done || pending.status != RPC_STATUS_SUCCESS) {
        ++failed_connects_;
        drop();
        return false;
    }
    failed_connects_ = 0;
    connected_port_ = port;
    return true;
}

Errno Client::call(const Submit& submit, const std::function<Errno(void*)>& on_reply,
                   std::uint16_t port) {
    // While the server is down, one call at a time tries it, once; the others fail at once.
    const bool trying = liveness_->down();
    if (trying && !liveness_->take_turn()) return EIO;
    const struct Turn {
        Liveness& liveness;
        bool held;
        ~Turn() {
            if (held) liveness.tried();
        }
    } turn{*liveness_, trying};
    const auto deadline =
        Clock::now() + (trying ? std::chrono::milliseconds(options_.timeo) : call_limit(options_));
    auto jukebox_wait = std::chrono::milliseconds(50);
    std::uint32_t failed_tries = 0;
    // A soft mount gives up after its retries; a hard one only at the deadline.
    const auto out_of_tries = [&] {
        return (options_.soft || trying) && failed_tries > (trying ? 0 : options_.retrans);
    };
    while (Clock::now() < deadline && !out_of_tries()) {
        const auto try_deadline = std::min(deadline, Clock::now() + options_.timeo);
        if (!connect(port, try_deadline)) {
            ++failed_tries;
            continue;
        }
        Pending pending;
        pending.on_reply = &on_reply;
        if (submit(rpc_, on_answer, &pending) != 0) {
            drop();
            ++failed_tries;
            continue;
        }
        while (!pending.done) {
            const auto left = try_deadline - Clock::now();
            if (left <= Clock::duration::zero()) break;
            pollfd pfd{rpc_get_fd(rpc_), static_cast<short>(rpc_which_events(rpc_)), 0};
            const int ms = static_cast<int>(std::min<std::int64_t>(
                100, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
            if (poll(&pfd, 1, ms) < 0 && errno != EINTR) break;
            if (rpc_service(rpc_, pfd.revents) < 0) break;
        }
        if (!pending.done || pending.status != RPC_STATUS_SUCCESS) {
            // No answer in time, or the connection broke: start again on a fresh one.
            drop();
            ++failed_tries;
            continue;
        }
        liveness_->answered();
        if (pending.result == EAGAIN) {
            // The server is busy fetching the data: wait a little and ask again.
            std::this_thread::sleep_until(std::min(deadline, Clock::now() + jukebox_wait));
            jukebox_wait = std::min(jukebox_wait * 2, std::chrono::milliseconds(1000));
            continue;
        }
        return pending.result;
    }
    liveness_->timed_out();
    return EIO;
}

std::expected<Handle, std::string> Client::mount_root(const std::string& export_path) {
    std::optional<Handle> root;
    int mount_status = 0;
    std::string path = export_path;
    const Errno e =
        call([&](rpc_context* rpc, auto cb,
                 void* priv) { return rpc_mount3_mnt_async(rpc, cb, path.data(), priv); },
             [&](void* data) -> Errno {
                 const auto* res = static_cast<mountres3*>(data);
                 mount_status = res->fhs_status;
                 if (res->fhs_status != MNT3_OK) return EACCES;
                 const auto& fh = res->mountres3_u.mountinfo.fhandle;
                 root = Handle(fh.fhandle3_val, fh.fhandle3_len);
                 return 0;
             },
             endpoint_.mountport);
    if (e == 0 && root) return *root;
    if (mount_status != 0) {
        return std::unexpected("the server refused to mount " + export_path + " (status " +
                               std::to_string(mount_status) + ")");
    }
    return std::unexpected("no answer from " + endpoint_.host + ":" +
                           std::to_string(endpoint_.mountport));
}

std::expected<struct stat, Errno> Client::getattr(const Handle& fh) {
    struct stat out {};
    GETATTR3args args{};
    args.object = fh3(fh);
    const Errno e = call([&](rpc_context* rpc, auto cb,
                             void* priv) { return rpc_nfs3_getattr_async(rpc, cb, &args, priv); },
                         [&](void* data) -> Errno {
                             const auto* res = static_cast<GETATTR3res*>(data);
                             if (res->status != NFS3_OK) return errno_of(res->status);
                             out = stat_of(res->GETATTR3res_u.resok.obj_attributes);
                             return 0;
                         },
                         endpoint_.port);
    if (e != 0) return std::unexpected(e);
    return out;
}

std::expected<struct stat, Errno> Client::setattr(const Handle& fh, const SetAttr& set) {
    std::optional<struct stat> out;
    SETATTR3args args{};
    args.object = fh3(fh);
    args.new_attributes = sattr_of(set);
    const Errno e = call([&](rpc_context* rpc, auto cb,
                             void* priv) { return rpc_nfs3_setattr_async(rpc, cb, &args, priv); },
                         [&](void* data) -> Errno {
                             const auto* res = static_cast<SETATTR3res*>(data);
                             if (res->status != NFS3_OK) return errno_of(res->status);
                             const auto& after = res->SETATTR3res_u.resok.obj_wcc.after;
                             if (after.attributes_follow)
                                 out = stat_of(after.post_op_attr_u.attributes);
                             return 0;
                         },
                         endpoint_.port);
    if (e != 0) return std::unexpected(e);
    if (out) return *out;
    return getattr(fh);
}

std::expected<Entry, Errno> Client::lookup(const Handle& dir, const std::string& name) {
    std::optional<Handle> found;
    std::optional<struct stat> attr;
    LOOKUP3args args{};
    args.what.dir = fh3(dir);
    std::string name_copy = name;
    args.what.name = name_copy.data();
    const Errno e = call([&](rpc_context* rpc, auto cb,
                             void* priv) { return rpc_nfs3_lookup_async(rpc, cb, &args, priv); },
                         [&](void* data) -> Errno {
                             const auto* res = static_cast<LOOKUP3res*>(data);
                             if (res->status != NFS3_OK) return errno_of(res->status);
                             const auto& ok = res->LOOKUP3res_u.resok;
                             found = handle_of(ok.object);
                             if (ok.obj_attributes.attributes_follow) {
                                 attr = stat_of(ok.obj_attributes.post_op_attr_u.attributes);
                             }
                             return 0;
                         },
                         endpoint_.port);
    if (e != 0) return std::unexpected(e);
    if (!attr) {
        auto got = getattr(*found);
        if (!got) return std::unexpected(got.error());
        attr = *got;
    }
    return Entry{*found, *attr};
}

std::expected<std::pair<std::size_t, bool>, Errno> Client::read(const Handle& fh,
                                                                std::uint64_t offset,
                                                                std::span<char> out) {
    std::size_t got = 0;
    bool eof = false;
    READ3args args{};
    args.file = fh3(fh);
    args.offset = offset;
    args.count = static_cast<count3>(out.size());
    const Errno e = call([&](rpc_context* rpc, auto cb,
                             void* priv) { return rpc_nfs3_read_async(rpc, cb, &args, priv); },
                         [&](void* data) -> Errno {
                             const auto* res = static_cast<READ3res*>(data);
                             if (res->status != NFS3_OK) return errno_of(res->status);
                             const auto& ok = res->READ3res_u.resok;
                             got = std::min<std::size_t>({ok.count, ok.data.data_len, out.size()});
                             std::memcpy(out.data(), ok.data.data_val, got);
                             eof = ok.eof != 0;
                             return 0;
                         },
                         endpoint_.port);
    if (e != 0) return std::unexpected(e);
    return std::pair{got, eof};
}

std::expected<WriteResult, Errno> Client::write(const Handle& fh, std::uint64_t offset,
                                                std::span<const char> data, bool stable) {
    WriteResult out;
    WRITE3args args{};
    args.file = fh3(fh);
    args.offset = offset;
    args.count = static_cast<count3>(data.size());
    args.stable = stable ? FILE_SYNC : UNSTABLE;
    args.data.data_len = static_cast<u_int>(data.size());
    args.data.data_val = const_cast<char*>(data.data());
    const Errno e = call([&](rpc_context* rpc, auto cb,
                             void* priv) { return rpc_nfs3_write_async(rpc, cb, &args, priv); },
                         [&](void* reply) -> Errno {
                             const auto* res = static_cast<WRITE3res*>(reply);
                             if (res->status != NFS3_OK) return errno_of(res->status);
                             const auto& ok = res->WRITE3res_u.resok;
                             out.count = ok.count;
                             out.verifier = verifier_of(ok.verf);
                             out.stable = ok.committed != UNSTABLE;
                             return 0;
                         },
                         endpoint_.port);
    if (e != 0) return std::unexpected(e);
    return out;
}

std::expected<std::uint64_t, Errno> Client::commit(const Handle& fh) {
    std::uint64_t verifier = 0;
    COMMIT3args args{};
    args.file = fh3(fh);
    const Errno e = call([&](rpc_context* rpc, auto cb,
                             void* priv) { return rpc_nfs3_commit_async(rpc, cb, &args, priv); },
                         [&](void* data) -> Errno {
                             const auto* res = static_cast<COMMIT3res*>(data);
                             if (res->status != NFS3_OK) return errno_of(res->status);
                             verifier = verifier_of(res->COMMIT3res_u.resok.verf);
                             return 0;
                         },
                         endpoint_.port);
    if (e != 0) return std::unexpected(e);
    return verifier;
}

std::expected<Entry, Errno> Client::create(const Handle& dir, const std::string& name, mode_t mode,
                                           bool exclusive) {
    std::optional<Entry> out;
    CREATE3args args{};
    args.where.dir = fh3(dir);
    std::string name_copy = name;
    args.where.name = name_copy.data();
    SetAttr set;
    set.mode = mode;
    args.how.mode = exclusive ? GUARDED : UNCHECKED;
    args.how.createhow3_u.obj_attributes = sattr_of(set);
    const Errno e = call([&](rpc_context* rpc, auto cb,
                             void* priv) { return rpc_nfs3_create_async(rpc, cb, &args, priv); },
                         [&](void* data) -> Errno {
                             const auto* res = static_cast<CREATE3res*>(data);
                             if (res->status != NFS3_OK) return errno_of(res->status);
                             out = entry_of(res->CREATE3res_u.resok);
                             return 0;
                         },
                         endpoint_.port);
    if (e != 0) return std::unexpected(e);
    if (out) return *out;
    return lookup(dir, name);
}

std::expected<Entry, Errno> Client::mkdir(const Handle& dir, const std::string& name, mode_t mode) {
    std::optional<Entry> out;
    MKDIR3args args{};
    args.where.dir = fh3(dir);
    std::string name_copy = name;
    args.where.name = name_copy.data();
    SetAttr set;
    set.mode = mode;
    args.attributes = sattr_of(set);
    const Errno e = call([&](rpc_context* rpc, auto cb,
                             void* priv) { return rpc_nfs3_mkdir_async(rpc, cb, &args, priv); },
                         [&](void* data) -> Errno {
                             const auto* res = static_cast<MKDIR3res*>(data);
                             if (res->status != NFS3_OK) return errno_of(res->status);
                             out = entry_of(res->MKDIR3res_u.resok);
                             return 0;
                         },
                         endpoint_.port);
    if (e != 0) return std::unexpected(e);
    if (out) return *out;
    return lookup(dir, name);
}

std::expected<Entry, Errno> Client::symlink(const Handle& dir, const std::string& name,
                                            const std::string& target) {
    std::optional<Entry> out;
    SYMLINK3args args{};
    args.where.dir = fh3(dir);
    std::string name_copy = name;
    std::string target_copy = target;
    args.where.name = name_copy.data();
    args.symlink.symlink_data = target_copy.data();
    const Errno e = call([&](rpc_context* rpc, auto cb,
                             void* priv) { return rpc_nfs3_symlink_async(rpc, cb, &args, priv); },
                         [&](void* data) -> Errno {
                             const auto* res = static_cast<SYMLINK3res*>(data);
                             if (res->status != NFS3_OK) return errno_of(res->status);
                             out = entry_of(res->SYMLINK3res_u.resok);
                             return 0;
                         },
                         endpoint_.port);
    if (e != 0) return std::unexpected(e);
    if (out) return *out;
    return lookup(dir, name);
}

std::expected<std::string, Errno> Client::readlink(const Handle& fh) {
    std::string out;
    READLINK3args args{};
    args.symlink = fh3(fh);
    const Errno e = call([&](rpc_context* rpc, auto cb,
                             void* priv) { return rpc_nfs3_readlink_async(rpc, cb, &args, priv); },
                         [&](void* data) -> Errno {
                             const auto* res = static_cast<READLINK3res*>(data);
                             if (res->status != NFS3_OK) return errno_of(res->status);
                             out = res->READLINK3res_u.resok.data;
                             return 0;
                         },
                         endpoint_.port);
    if (e != 0) return std::unexpected(e);
    return out;
}

std::expected<void, Errno> Client::remove(const Handle& dir, const std::string& name) {
    REMOVE3args args{};
    args.object.dir = fh3(dir);
    std::string name_copy = name;
    args.object.name = name_copy.data();
    const Errno e =
        call([&](rpc_context* rpc, auto cb,
                 void* priv) { return rpc_nfs3_remove_async(rpc, cb, &args, priv); },
             [](void* data) -> Errno { return errno_of(static_cast<REMOVE3res*>(data)->status); },
             endpoint_.port);
    if (e != 0) return std::unexpected(e);
    return {};
}

std::expected<void, Errno> Client::rmdir(const Handle& dir, const std::string& name) {
    RMDIR3args args{};
    args.object.dir = fh3(dir);
    std::string name_copy = name;
    args.object.name = name_copy.data();
    const Errno e =
        call([&](rpc_context* rpc, auto cb,
                 void* priv) { return rpc_nfs3_rmdir_async(rpc, cb, &args, priv); },
             [](void* data) -> Errno { return errno_of(static_cast<RMDIR3res*>(data)->status); },
             endpoint_.port);
    if (e != 0) return std::unexpected(e);
    return {};
}

std::expected<void, Errno> Client::rename(const Handle& from_dir, const std::string& from,
                                          const Handle& to_dir, const std::string& to) {
    RENAME3args args{};
    std::string from_copy = from;
    std::string to_copy = to;
    args.from.dir = fh3(from_dir);
    args.from.name = from_copy.data();
    args.to.dir = fh3(to_dir);
    args.to.name = to_copy.data();
    const Errno e =
        call([&](rpc_context* rpc, auto cb,
                 void* priv) { return rpc_nfs3_rename_async(rpc, cb, &args, priv); },
             [](void* data) -> Errno { return errno_of(static_cast<RENAME3res*>(data)->status); },
             endpoint_.port);
    if (e != 0) return std::unexpected(e);
    return {};
}

std::expected<void, Errno> Client::link(const Handle& fh, const Handle& dir,
                                        const std::string& name) {
    LINK3args args{};
    std::string name_copy = name;
    args.file = fh3(fh);
    args.link.dir = fh3(dir);
    args.link.name = name_copy.data();
    const Errno e =
        call([&](rpc_context* rpc, auto cb,
                 void* priv) { return rpc_nfs3_link_async(rpc, cb, &args, priv); },
             [](void* data) -> Errno { return errno_of(static_cast<LINK3res*>(data)->status); },
             endpoint_.port);
    if (e != 0) return std::unexpected(e);
    return {};
}

std::expected<DirPage, Errno> Client::readdirplus(const Handle& dir, std::uint64_t cookie,
                                                  std::uint64_t verifier, std::uint32_t maxcount) {
    DirPage page;
    READDIRPLUS3args args{};
    args.dir = fh3(dir);
    args.cookie = cookie;
    std::memcpy(args.cookieverf, &verifier, sizeof verifier);
    args.dircount = maxcount;
    args.maxcount = maxcount;
    const Errno e =
        call([&](rpc_context* rpc, auto cb,
                 void* priv) { return rpc_nfs3_readdirplus_async(rpc, cb, &args, priv); },
             [&](void* data) -> Errno {
                 const auto* res = static_cast<READDIRPLUS3res*>(data);
                 if (res->status != NFS3_OK) return errno_of(res->status);
                 const auto& ok = res->READDIRPLUS3res_u.resok;
                 page.verifier = verifier_of(ok.cookieverf);
                 page.eof = ok.reply.eof != 0;
                 page.entries.clear();
                 for (const entryplus3* e = ok.reply.entries; e != nullptr; e = e->nextentry) {
                     DirEntry entry{e->name, e->cookie, e->fileid, std::nullopt};
                     if (e->name_handle.handle_follows && e->name_attributes.attributes_follow) {
                         entry.entry = Entry{handle_of(e->name_handle.post_op_fh3_u.handle),
                                             stat_of(e->name_attributes.post_op_attr_u.attributes)};
                     }
                     page.entries.push_back(std::move(entry));
                 }
                 return 0;
             },
             endpoint_.port);
    if (e != 0) return std::unexpected(e);
    return page;
}

std::expected<struct statvfs, Errno> Client::statfs(const Handle& fh) {
    struct statvfs out {};
    FSSTAT3args args{};
    args.fsroot = fh3(fh);
    const Errno e = call([&](rpc_context* rpc, auto cb,
                             void* priv) { return rpc_nfs3_fsstat_async(rpc, cb, &args, priv); },
                         [&](void* data) -> Errno {
                             const auto* res = static_cast<FSSTAT3res*>(data);
                             if (res->status != NFS3_OK) return errno_of(res->status);
                             const auto& ok = res->FSSTAT3res_u.resok;
                             constexpr std::uint64_t block = 4096;
                             out.f_bsize = block;
                             out.f_frsize = block;
                             out.f_blocks = ok.tbytes / block;
                             out.f_bfree = ok.fbytes / block;
                             out.f_bavail = ok.abytes / block;
                             out.f_files = ok.tfiles;
                             out.f_ffree = ok.ffiles;
                             out.f_favail = ok.afiles;
                             out.f_namemax = 255;
                             return 0;
                         },
                         endpoint_.port);
    if (e != 0) return std::unexpected(e);
    return out;
}

}  // namespace tundro::mount
