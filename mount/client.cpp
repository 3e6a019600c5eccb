/*
 * Carries out file operations as NFSv3 and MOUNT requests and turns the replies into stat structs,
 * errno values and owned strings. A file operation fills an argument struct that borrows from its
 * parameters; nfs() hands it to call(), which connects if needed, submits it and polls until
 * on_answer has filled a Pending on the stack. The reader copies what it needs inside that
 * callback, since libnfs frees the decoded reply afterwards. A failed try goes through drop()
 * before its Pending leaves scope, so no late callback can reach it. Liveness, shared between
 * connections, decides first whether a call may try.
 */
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
#include "base/sync.h"

namespace tundro::mount {
namespace {

using Clock = std::chrono::steady_clock;

// Where the outcome of one request lands, on the stack of connect() or call(). The defaults
// describe a request without an answer: cancelled, with EIO.
struct Pending {
    // Set for failures and cancellations too, so the status has to be looked at once a wait ends.
    bool done = false;
    int status = RPC_STATUS_CANCEL;
    // Stays null for a connect, which has no reply to read.
    const std::function<Errno(void*)>* on_reply = nullptr;
    Errno result = EIO;
};

// Runs on the thread that serves the connection, from within rpc_service() or
// rpc_destroy_context(), so Pending needs no lock.
void on_answer(rpc_context*, int status, void* data, void* priv) {
    auto* pending = static_cast<Pending*>(priv);
    pending->done = true;
    pending->status = status;
    // A procedure with no result (NULL) answers without data; the reader tells.
    if (status == RPC_STATUS_SUCCESS && pending->on_reply != nullptr) {
        pending->result = (*pending->on_reply)(data);
    }
}

// Borrows the bytes of the handle, which must therefore outlive the call. The const_cast is there
// because libnfs's struct has no const pointer; encoding a request only reads from it.
nfs_fh3 fh3(const Handle& handle) {
    nfs_fh3 out{};
    out.data.data_len = static_cast<u_int>(handle.size());
    out.data.data_val = const_cast<char*>(handle.data());
    return out;
}

// Copies by length, as a handle is opaque and may hold zero bytes.
Handle handle_of(const nfs_fh3& fh) {
    return Handle(fh.data.data_val, fh.data.data_len);
}

struct timespec time_of(const nfstime3& t) {
    return {static_cast<time_t>(t.seconds), static_cast<long>(t.nseconds)};
}

struct stat stat_of(const fattr3& a) {
    struct stat st {};
    // An unknown type from the server is shown as a regular file.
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
    // The mask keeps the permission, setuid, setgid and sticky bits and stops stray bits of the
    // server's mode from altering the file type.
    st.st_mode = type | (a.mode & 07777);
    st.st_nlink = a.nlink;
    st.st_uid = a.uid;
    st.st_gid = a.gid;
    st.st_size = static_cast<off_t>(a.size);
    // st_blocks counts 512-byte units whatever st_blksize says, rounded up: 0 bytes used give 0, 1
    // gives 1, and 4097 give 9.
    st.st_blocks = static_cast<blkcnt_t>((a.used + 511) / 512);
    st.st_blksize = 65536;
    st.st_ino = a.fileid;
    st.st_rdev = makedev(a.rdev.specdata1, a.rdev.specdata2);
    st.st_atim = time_of(a.atime);
    st.st_mtim = time_of(a.mtime);
    st.st_ctim = time_of(a.ctime);
    return st;
}

// The verifier is an opaque 8-byte token, so its bytes are copied without regard to byte order.
// The number is good for comparing and for sending back, not for ordering.
std::uint64_t verifier_of(const char* bytes) {
    std::uint64_t out = 0;
    std::memcpy(&out, bytes, sizeof out);
    return out;
}

// Starts from zeroed fields, whose set_it of 0 tells the server to leave them alone; only what the
// caller set is switched on.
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
    // Serves atime and mtime alike. The slot is filled for a client time only, because the other
    // two choices send no time value.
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
    // NFSv3 makes both parts optional even in a successful reply, so success alone does not
    // promise an Entry; made() deals with the gap.
    if (!ok.obj.handle_follows || !ok.obj_attributes.attributes_follow) return std::nullopt;
    return Entry{handle_of(ok.obj.post_op_fh3_u.handle),
                 stat_of(ok.obj_attributes.post_op_attr_u.attributes)};
}

// The attributes of a new file or folder: its mode only.
sattr3 mode_only(mode_t mode) {
    // Owner, size and times stay unset, which leaves them to the server.
    SetAttr set;
    set.mode = mode;
    return sattr_of(set);
}

// The attributes of a post_op_attr, when they follow.
std::optional<struct stat> attr_of(const post_op_attr& a) {
    if (!a.attributes_follow) return std::nullopt;
    return stat_of(a.post_op_attr_u.attributes);
}

// A call's result: its value, or its errno.
template <typename T>
std::expected<T, Errno> done(Errno e, T value) {
    // Callers pass their value even after a failed call; it is dropped here, so a half-filled one
    // never gets out.
    if (e != 0) return std::unexpected(e);
    return value;
}

inline std::expected<void, Errno> done(Errno e) {
    if (e != 0) return std::unexpected(e);
    return {};
}

}  // namespace

// Several statuses share an errno, so the mapping cannot be reversed. EIO also stands for a call
// that got no answer at all.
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
        // A handle the server cannot decode is as useless to the caller as one whose file is gone,
        // so both give ESTALE.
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
        // EAGAIN is how call() recognises a busy server. No other status may map to it, or that
        // error would be retried until the deadline instead of being returned.
        case NFS3ERR_JUKEBOX:
            return EAGAIN;
        default:
            return EIO;
    }
}

Liveness::Liveness(std::function<bool(std::stop_token)> ping) : ping_(std::move(ping)) {}

// Assigning an empty jthread asks the pinger to stop and joins it, while the mutex, the condition
// and ping_ that it uses still exist. The pinger never takes pinging_, so holding that lock while
// joining cannot deadlock.
Liveness::~Liveness() {
    const std::scoped_lock lock(pinging_);
    pinger_ = {};
}

// Marks the server as down. With a ping, the call that turns the flag from up to down also starts
// the background thread; later callers find it already set and return.
void Liveness::timed_out() {
    if (!ping_) {
        down_ = true;
        return;
    }
    const std::scoped_lock lock(pinging_);
    if (down_.exchange(true)) return;
    // The last pinger ended when the server answered it; it is joined before the next starts.
    pinger_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested() && down_.load()) {
            std::uint64_t seen = 0;
            {
                // The count is noted before the ping, so a kick that arrives while the ping is
                // under way differs from it and makes the wait below end at once.
                const std::scoped_lock lock(wake_mutex_);
                seen = kicks_;
            }
            // Runs without wake_mutex_, as a ping may take a whole timeout and recheck() needs the
            // mutex to register its kick.
            const bool up = ping_(stop);
            std::unique_lock lock(wake_mutex_);
            // The flag changes under the mutex that recheck() holds while testing it, so a waiter
            // cannot miss the notification between its test and its wait.
            if (up) {
                down_ = false;
                wake_.notify_all();
                return;
            }
            // A call that asked meanwhile gets a fresh ping at once.
            wake_.wait_for(lock, stop, std::chrono::milliseconds(500),
                           [&] { return kicks_ != seen; });
        }
    });
}

// Works only alongside a running pinger: it bumps the kick count to cut the pinger's pause short,
// then waits for the flag to clear. False means no more than that the server was not seen up
// within the bound.
bool Liveness::recheck(std::chrono::milliseconds bound) {
    std::unique_lock lock(wake_mutex_);
    if (!down_.load()) return true;
    ++kicks_;
    // The pinger and other callers in recheck() wait on the same condition, so waking just one
    // could wake the wrong one.
    wake_.notify_all();
    return wake_.wait_for(lock, bound, [&] { return !down_.load(); });
}

// The endpoint and options are captured by value, since the ping runs later on the pinger's
// thread.
std::shared_ptr<Liveness> pinged_liveness(const Endpoint& endpoint, const Options& options) {
    return std::make_shared<Liveness>([endpoint, options](std::stop_token stop) {
        Options once = options;
        // Soft with no retries makes call() give up after the first failed try, so a ping stays a
        // single question and the loop in Liveness does the repeating.
        once.soft = true;
        once.retrans = 0;
        // A new client has no back-off from earlier failures. It also gets a default Liveness of
        // its own, without a ping, so a failed ping does not start another pinger.
        Client client(endpoint, once);
        return client.ping(stop);
    });
}

Client::Client(Endpoint endpoint, const Options& options, std::shared_ptr<Liveness> liveness)
    : endpoint_(std::move(endpoint)), options_(options), liveness_(std::move(liveness)) {}

Client::~Client() {
    drop();
}

// Must be called while the Pending of an outstanding request is still in scope. Calling it without
// a connection is harmless.
void Client::drop() {
    if (rpc_ != nullptr) {
        // Outstanding callbacks run with a cancel status here, while their state still lives.
        rpc_destroy_context(rpc_);
        rpc_ = nullptr;
    }
    connected_port_ = 0;
}

// Makes rpc_ a live connection to the port, or leaves it null and returns false. One client holds
// one connection, so going from the mount port to the NFS port closes the first and opens the
// second.
bool Client::connect(std::uint16_t port, Clock::time_point deadline) {
    if (rpc_ != nullptr && connected_port_ == port) return true;
    drop();
    // The first failure leads to a wait of 200 ms, then 400, 800 and 1600, and from the fifth on
    // 3200 cut to 2000. Limiting the exponent to 5 keeps the shift small however long the server
    // is away. The count outlives a single call and is cleared by a successful connect.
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
    while (!pending.done && !stop_.stop_requested()) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        // The socket and the wanted events are asked for on each pass, because serving the
        // connection can change both.
        pollfd pfd{rpc_get_fd(rpc_), static_cast<short>(rpc_which_events(rpc_)), 0};
        // Sleeps of at most 100 ms let a stop request be noticed soon. The added 1 makes up for
        // the truncation: with 0.4 ms left the wait is 1 ms, where 0 would spin.
        const int ms = static_cast<int>(std::min<std::int64_t>(
            100, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
        // A signal that interrupts poll is no failure; the loop goes on with the time that
        // remains.
        if (poll(&pfd, 1, ms) < 0 && errno != EINTR) break;
        if (rpc_service(rpc_, pfd.revents) < 0) break;
    }
    // Covers a timeout, a stop, a broken socket and a refused connection alike. The drop() here
    // has to happen before pending goes out of scope.
    if (!pending.done || pending.status != RPC_STATUS_SUCCESS) {
        ++failed_connects_;
        drop();
        return false;
    }
    failed_connects_ = 0;
    connected_port_ = port;
    return true;
}

// Retries transport failures on a new connection and busy answers on the same one. Any other
// answer, including an NFS error, is returned at once.
Errno Client::call(const Submit& submit, const std::function<Errno(void*)>& on_reply,
                   std::uint16_t port) {
    // While the server is down, calls fail at once while the ping asks it (after a brief fresh
    // ping: a restarted server is answered at the first call), or, without a ping, one call at
    // a time tries it, once.
    bool trying = liveness_->down();
    if (trying && liveness_->pings()) {
        // A tenth of the timeout, at most 200 ms: a timeo of 1 s allows 100 ms, one of 5 s allows
        // 200 ms.
        const auto bound = std::min(std::chrono::milliseconds(options_.timeo) / 10,
                                    std::chrono::milliseconds(200));
        if (!liveness_->recheck(bound)) return EIO;
        // The ping found the server up, so this goes on as an ordinary call with its full limit
        // and retries.
        trying = false;
    }
    if (trying && !liveness_->take_turn()) return EIO;
    // Gives the turn back on every way out. A turn that was never released would keep later
    // callers from trying the server while it is down.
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
        // A soft mount with retrans at 2 goes on while 0, 1 or 2 tries have failed, which makes
        // three tries. A call probing a down server stops after its first failure.
        return (options_.soft || trying) && failed_tries > (trying ? 0 : options_.retrans);
    };
    while (Clock::now() < deadline && !out_of_tries() && !stop_.stop_requested()) {
        // One budget covers the back-off, the connect and the wait for the answer, so a slow
        // connect leaves less time for the reply.
        const auto try_deadline = std::min(deadline, Clock::now() + options_.timeo);
        if (!connect(port, try_deadline)) {
            ++failed_tries;
            continue;
        }
        // New for each try, so nothing from a dropped request carries over.
        Pending pending;
        pending.on_reply = &on_reply;
        if (submit(rpc_, on_answer, &pending) != 0) {
            drop();
            ++failed_tries;
            continue;
        }
        while (!pending.done && !stop_.stop_requested()) {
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
        // Any reply proves that the server is alive, even one that carries an error, so this comes
        // before the result is looked at.
        liveness_->answered();
        // Busy answers do not count as failed tries, so even a soft mount keeps asking until the
        // deadline. The pauses run 50, 100, 200, 400, 800 and then 1000 ms.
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

// Takes args by reference because each try encodes them again; they and whatever they point to
// must stay unchanged until this returns. on_ok runs only for NFS3_OK, so the caller's outputs
// keep their initial values on failure.
template <typename Res, typename Args, typename OnOk>
Errno Client::nfs(int (*submit)(rpc_context*, Callback, Args*, void*), Args& args, OnOk&& on_ok) {
    return call(
        [&](rpc_context* rpc, Callback cb, void* priv) { return submit(rpc, cb, &args, priv); },
        [&](void* data) -> Errno {
            if (data == nullptr) return EIO;
            const auto& res = *static_cast<const Res*>(data);
            if (res.status != NFS3_OK) return errno_of(res.status);
            on_ok(res);
            return 0;
        },
        endpoint_.port);
}

// A creating call may succeed without saying what it made, and then costs one more round trip to
// look the name up. A failure of that lookup is reported although the object exists.
std::expected<Entry, Errno> Client::made(Errno e, const std::optional<Entry>& out,
                                         const Handle& dir, const std::string& name) {
    if (e != 0) return std::unexpected(e);
    if (out) return *out;
    return lookup(dir, name);
}

bool Client::ping(std::stop_token stop) {
    // Stays in place for later calls on this client. Clients that never ping keep the default
    // token, which is never stopped.
    stop_ = std::move(stop);
    return call([](rpc_context* rpc, Callback cb,
                   void* priv) { return rpc_nfs3_null_async(rpc, cb, priv); },
                [](void*) -> Errno { return 0; }, endpoint_.port) == 0;
}

// Talks to the mount port, so the next NFS call on this client reconnects to the other port.
std::expected<Handle, std::string> Client::mount_root(const std::string& export_path) {
    std::optional<Handle> root;
    int mount_status = 0;
    std::string path = export_path;
    const Errno e =
        call([&](rpc_context* rpc, Callback cb,
                 void* priv) { return rpc_mount3_mnt_async(rpc, cb, path.data(), priv); },
             [&](void* data) -> Errno {
                 if (data == nullptr) return EIO;
                 const auto* res = static_cast<mountres3*>(data);
                 // Kept apart from the errno so that a refusal can be told from silence: it stays
                 // 0 unless the server answered with an error.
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
    GETATTR3args args{.object = fh3(fh)};
    const Errno e = nfs<GETATTR3res>(rpc_nfs3_getattr_async, args, [&](const GETATTR3res& r) {
        out = stat_of(r.GETATTR3res_u.resok.obj_attributes);
    });
    return done(e, out);
}

std::expected<struct stat, Errno> Client::setattr(const Handle& fh, const SetAttr& set) {
    std::optional<struct stat> out;
    // The empty guard makes the change unconditional, whatever the file's ctime on the server.
    SETATTR3args args{.object = fh3(fh), .new_attributes = sattr_of(set), .guard = {}};
    const Errno e = nfs<SETATTR3res>(rpc_nfs3_setattr_async, args, [&](const SETATTR3res& r) {
        out = attr_of(r.SETATTR3res_u.resok.obj_wcc.after);
    });
    if (e != 0) return std::unexpected(e);
    // The attributes after the change are optional in the reply, so their absence is made up for
    // with a GETATTR.
    if (out) return *out;
    return getattr(fh);
}

std::expected<Entry, Errno> Client::lookup(const Handle& dir, const std::string& name) {
    std::optional<Handle> found;
    std::optional<struct stat> attr;
    // The argument struct wants a mutable char pointer, hence a local copy that lives until the
    // call returns. The other methods that take names do the same.
    std::string name_copy = name;
    LOOKUP3args args{.what = {.dir = fh3(dir), .name = name_copy.data()}};
    const Errno e = nfs<LOOKUP3res>(rpc_nfs3_lookup_async, args, [&](const LOOKUP3res& r) {
        found = handle_of(r.LOOKUP3res_u.resok.object);
        attr = attr_of(r.LOOKUP3res_u.resok.obj_attributes);
    });
    if (e != 0) return std::unexpected(e);
    if (!attr) {
        // Success implies that the reader ran and set found, so it can be dereferenced here.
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
    READ3args args{.file = fh3(fh), .offset = offset, .count = static_cast<count3>(out.size())};
    const Errno e = nfs<READ3res>(rpc_nfs3_read_async, args, [&](const READ3res& r) {
        const auto& ok = r.READ3res_u.resok;
        // The smallest of the announced count, the bytes received and the room in out, so a wrong
        // reply can neither overrun the buffer nor read past its data. With 4096 bytes received
        // and room for 1000, got is 1000.
        got = std::min<std::size_t>({ok.count, ok.data.data_len, out.size()});
        std::memcpy(out.data(), ok.data.data_val, got);
        // A short read does not by itself mean the end of the file; callers should go by this
        // flag.
        eof = ok.eof != 0;
    });
    return done(e, std::pair{got, eof});
}

// The server may take fewer bytes than offered, so the caller has to compare count with the size
// of its data.
std::expected<WriteResult, Errno> Client::write(const Handle& fh, std::uint64_t offset,
                                                std::span<const char> data, bool stable) {
    WriteResult out;
    WRITE3args args{.file = fh3(fh),
                    .offset = offset,
                    .count = static_cast<count3>(data.size()),
                    .stable = stable ? FILE_SYNC : UNSTABLE,
                    .data = {.data_len = static_cast<u_int>(data.size()),
                             .data_val = const_cast<char*>(data.data())}};
    const Errno e = nfs<WRITE3res>(rpc_nfs3_write_async, args, [&](const WRITE3res& r) {
        const auto& ok = r.WRITE3res_u.resok;
        out.count = ok.count;
        out.verifier = verifier_of(ok.verf);
        // A server may write through although only UNSTABLE was asked for, so this follows the
        // reply rather than the request.
        out.stable = ok.committed != UNSTABLE;
    });
    return done(e, out);
}

std::expected<std::uint64_t, Errno> Client::commit(const Handle& fh) {
    std::uint64_t verifier = 0;
    // Offset and count of 0 mean the whole file in NFSv3. The verifier returned is to be compared
    // with those of earlier unstable writes: a different one means the server may have lost them.
    COMMIT3args args{.file = fh3(fh), .offset = 0, .count = 0};
    const Errno e = nfs<COMMIT3res>(rpc_nfs3_commit_async, args, [&](const COMMIT3res& r) {
        verifier = verifier_of(r.COMMIT3res_u.resok.verf);
    });
    return done(e, verifier);
}

std::expected<Entry, Errno> Client::create(const Handle& dir, const std::string& name, mode_t mode,
                                           bool exclusive) {
    std::optional<Entry> out;
    std::string name_copy = name;
    CREATE3args args{.where = {.dir = fh3(dir), .name = name_copy.data()}, .how = {}};
    // GUARDED fails with EEXIST when the name is taken, while UNCHECKED accepts an existing file.
    // Both carry attributes, so the mode is sent in the same request.
    args.how.mode = exclusive ? GUARDED : UNCHECKED;
    args.how.createhow3_u.obj_attributes = mode_only(mode);
    const Errno e = nfs<CREATE3res>(rpc_nfs3_create_async, args, [&](const CREATE3res& r) {
        out = entry_of(r.CREATE3res_u.resok);
    });
    return made(e, out, dir, name);
}

std::expected<Entry, Errno> Client::mkdir(const Handle& dir, const std::string& name, mode_t mode) {
    std::optional<Entry> out;
    std::string name_copy = name;
    MKDIR3args args{.where = {.dir = fh3(dir), .name = name_copy.data()},
                    .attributes = mode_only(mode)};
    const Errno e = nfs<MKDIR3res>(rpc_nfs3_mkdir_async, args, [&](const MKDIR3res& r) {
        out = entry_of(r.MKDIR3res_u.resok);
    });
    return made(e, out, dir, name);
}

// The link's own attributes are left unset, and the target is sent as given, without being
// resolved or checked.
std::expected<Entry, Errno> Client::symlink(const Handle& dir, const std::string& name,
                                            const std::string& target) {
    std::optional<Entry> out;
    std::string name_copy = name;
    std::string target_copy = target;
    SYMLINK3args args{.where = {.dir = fh3(dir), .name = name_copy.data()},
                      .symlink = {.symlink_attributes = {}, .symlink_data = target_copy.data()}};
    const Errno e = nfs<SYMLINK3res>(rpc_nfs3_symlink_async, args, [&](const SYMLINK3res& r) {
        out = entry_of(r.SYMLINK3res_u.resok);
    });
    return made(e, out, dir, name);
}

std::expected<std::string, Errno> Client::readlink(const Handle& fh) {
    std::string out;
    READLINK3args args{.symlink = fh3(fh)};
    const Errno e = nfs<READLINK3res>(rpc_nfs3_readlink_async, args, [&](const READLINK3res& r) {
        // Copies the text up to its terminating zero while the reply is still valid.
        out = r.READLINK3res_u.resok.data;
    });
    return done(e, out);
}

std::expected<void, Errno> Client::remove(const Handle& dir, const std::string& name) {
    std::string name_copy = name;
    REMOVE3args args{.object = {.dir = fh3(dir), .name = name_copy.data()}};
    // A good reply has nothing the caller needs, so the reader is empty and the status alone
    // decides.
    return done(nfs<REMOVE3res>(rpc_nfs3_remove_async, args, [](const REMOVE3res&) {}));
}

std::expected<void, Errno> Client::rmdir(const Handle& dir, const std::string& name) {
    std::string name_copy = name;
    RMDIR3args args{.object = {.dir = fh3(dir), .name = name_copy.data()}};
    return done(nfs<RMDIR3res>(rpc_nfs3_rmdir_async, args, [](const RMDIR3res&) {}));
}

std::expected<void, Errno> Client::rename(const Handle& from_dir, const std::string& from,
                                          const Handle& to_dir, const std::string& to) {
    std::string from_copy = from;
    std::string to_copy = to;
    RENAME3args args{.from = {.dir = fh3(from_dir), .name = from_copy.data()},
                     .to = {.dir = fh3(to_dir), .name = to_copy.data()}};
    return done(nfs<RENAME3res>(rpc_nfs3_rename_async, args, [](const RENAME3res&) {}));
}

std::expected<void, Errno> Client::link(const Handle& fh, const Handle& dir,
                                        const std::string& name) {
    std::string name_copy = name;
    LINK3args args{.file = fh3(fh), .link = {.dir = fh3(dir), .name = name_copy.data()}};
    return done(nfs<LINK3res>(rpc_nfs3_link_async, args, [](const LINK3res&) {}));
}

// A listing starts with cookie and verifier 0. It goes on with the cookie of the last entry taken
// and the verifier of the page it came from, until eof is set.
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
        nfs<READDIRPLUS3res>(rpc_nfs3_readdirplus_async, args, [&](const READDIRPLUS3res& r) {
            const auto& ok = r.READDIRPLUS3res_u.resok;
            page.verifier = verifier_of(ok.cookieverf);
            page.eof = ok.reply.eof != 0;
            page.entries.clear();
            // The reply is a linked list in libnfs's memory, so names, handles and attributes are
            // copied out before the callback ends.
            for (const entryplus3* e = ok.reply.entries; e != nullptr; e = e->nextentry) {
                DirEntry entry{e->name, e->cookie, e->fileid, std::nullopt};
                // Both parts are needed for an Entry. Without them the name is still listed, and
                // the caller has to look it up itself.
                if (const auto attr = attr_of(e->name_attributes);
                    attr && e->name_handle.handle_follows) {
                    entry.entry = Entry{handle_of(e->name_handle.post_op_fh3_u.handle), *attr};
                }
                page.entries.push_back(std::move(entry));
            }
        });
    return done(e, std::move(page));
}

std::expected<struct statvfs, Errno> Client::statfs(const Handle& fh) {
    struct statvfs out {};
    FSSTAT3args args{.fsroot = fh3(fh)};
    const Errno e = nfs<FSSTAT3res>(rpc_nfs3_fsstat_async, args, [&](const FSSTAT3res& r) {
        const auto& ok = r.FSSTAT3res_u.resok;
        // NFS reports bytes while statvfs counts blocks, so sizes are divided by this unit and
        // rounded down: 10000 free bytes show as 2 blocks.
        constexpr std::uint64_t block = 4096;
        out.f_bsize = block;
        out.f_frsize = block;
        out.f_blocks = ok.tbytes / block;
        out.f_bfree = ok.fbytes / block;
        out.f_bavail = ok.abytes / block;
        out.f_files = ok.tfiles;
        out.f_ffree = ok.ffiles;
        out.f_favail = ok.afiles;
        // A fixed limit, not asked of the server; FSSTAT does not report one.
        out.f_namemax = 255;
    });
    return done(e, out);
}

}  // namespace tundro::mount
