#define FUSE_USE_VERSION 312
#include "mount/fs.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"

namespace tundro::mount {
namespace {

// Unstable data kept per open file before it is committed on its own.
constexpr std::size_t kUnstableLimit = 64u << 20;

Fs& fs_of(fuse_req_t req) {
    return *static_cast<Fs*>(fuse_req_userdata(req));
}

double seconds(std::chrono::seconds s) {
    return static_cast<double>(s.count());
}

// Remembers the node and answers the kernel with it (one more lookup of that node).
void reply_entry(fuse_req_t req, Fs& fs, fuse_ino_t parent, const char* name, const Entry& entry) {
    const std::uint64_t ino =
        fs.ino_of(static_cast<std::uint64_t>(entry.attr.st_ino), entry.handle);
    {
        auto state = fs.state().lock();
        auto& node = state->nodes[ino];
        node.handle = entry.handle;
        ++node.lookups;
        node.parent = parent;
        node.name = name;
    }
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = entry.attr;
    e.attr.st_ino = ino;
    e.attr_timeout = seconds(fs.options().actimeo);
    e.entry_timeout = seconds(fs.options().actimeo);
    if (fuse_reply_entry(req, &e) != 0) {
        // The kernel never saw it (the call was interrupted): take the lookup back.
        auto state = fs.state().lock();
        auto it = state->nodes.find(ino);
        if (it != state->nodes.end() && --it->second.lookups == 0 && ino != FUSE_ROOT_ID &&
            it->second.opens == 0) {
            state->nodes.erase(it);
        }
    }
}

void reply_attr(fuse_req_t req, Fs& fs, fuse_ino_t ino, struct stat attr) {
    attr.st_ino = ino;
    fuse_reply_attr(req, &attr, seconds(fs.options().actimeo));
}

// Runs `f(handle)` for a node the kernel still knows, or answers ESTALE.
template <typename F>
void with_node(fuse_req_t req, fuse_ino_t ino, F&& f) {
    auto& fs = fs_of(req);
    const auto handle = fs.handle_of(ino);
    if (!handle) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    f(fs, *handle);
}

std::shared_ptr<base::Guarded<Fs::OpenFile>> open_file(Fs& fs, const fuse_file_info* fi) {
    auto state = fs.state().lock();
    const auto it = state->files.find(fi->fh);
    return it == state->files.end() ? nullptr : it->second;
}

using Writes = std::map<std::uint64_t, Fs::Unstable::Write>;

// The file's record of uncommitted data, made on first use.
std::shared_ptr<base::Guarded<Fs::Unstable>> unstable_of(Fs& fs, std::uint64_t ino) {
    auto state = fs.state().lock();
    auto& slot = state->unstable[ino];
    if (!slot) slot = std::make_shared<base::Guarded<Fs::Unstable>>();
    return slot;
}

// Sends data again, stably, in the order it was first written.
Errno resend(Fs& fs, const Handle& handle, const Writes& writes) {
    auto& client = fs.client();
    for (const auto& [seq, w] : writes) {
        std::size_t done = 0;
        while (done < w.bytes.size()) {
            const auto chunk = std::min<std::size_t>(w.bytes.size() - done, fs.options().wsize);
            const auto wrote = client.write(handle, w.offset + done,
                                            std::span(w.bytes.data() + done, chunk), true);
            if (!wrote) return wrote.error();
            if (wrote->count == 0) return EIO;
            done += wrote->count;
        }
    }
    return 0;
}

// Commits data written unstably (answered with `verifier`); sends it again when the server
// lost it.
Errno commit_data(Fs& fs, const Handle& handle, const Writes& writes,
                  std::optional<std::uint64_t> verifier) {
    if (writes.empty()) return 0;
    const auto now = fs.client().commit(handle);
    if (!now) return now.error();
    if (!verifier || *now == *verifier) return 0;
    return resend(fs, handle, writes);
}

// Commits everything the file holds unstably, under its lock.
Errno commit(Fs& fs, const Handle& handle, Fs::Unstable& file) {
    if (file.writes.empty() && file.reshaped) {
        if (const auto now = fs.client().commit(handle); !now) return now.error();
    } else if (const Errno e = commit_data(fs, handle, file.writes, file.verifier); e != 0) {
        return e;
    }
    file.reshaped = false;
    file.writes.clear();
    file.bytes = 0;
    file.verifier.reset();
    return 0;
}

// Commits what the node holds unstably, whichever descriptor wrote it.
Errno commit_node(Fs& fs, std::uint64_t ino, const Handle& handle) {
    std::shared_ptr<base::Guarded<Fs::Unstable>> unstable;
    {
        auto state = fs.state().lock();
        const auto it = state->unstable.find(ino);
        if (it == state->unstable.end()) return 0;
        unstable = it->second;
    }
    auto u = unstable->lock();
    return commit(fs, handle, *u);
}

// A file created or truncated: committed with its open's last close, or at once when no open
// of ours holds it (a truncate by path).
Errno note_reshaped(Fs& fs, std::uint64_t ino, const Handle& handle) {
    std::shared_ptr<base::Guarded<Fs::Unstable>> unstable;
    {
        auto state = fs.state().lock();
        const auto node = state->nodes.find(ino);
        if (node != state->nodes.end() && node->second.opens > 0) {
            auto& slot = state->unstable[ino];
            if (!slot) slot = std::make_shared<base::Guarded<Fs::Unstable>>();
            unstable = slot;
        }
    }
    if (unstable) {
        unstable->lock()->reshaped = true;
        return 0;
    }
    const auto now = fs.client().commit(handle);
    return now ? 0 : now.error();
}

void op_init(void* userdata, fuse_conn_info* conn) {
    auto& fs = *static_cast<Fs*>(userdata);
    conn->max_write = fs.options().wsize;
    // The kernel reads a FUSE file ahead by at most its own default (128 KiB) whatever is asked
    // here; only root can raise that, through the mount's read_ahead_kb. The mount reads ahead
    // of sequential readers itself (readahead.h).
    conn->max_readahead = std::min<std::uint64_t>(
        std::uint64_t{fs.options().readahead} * fs.options().rsize, 4u << 20);
    // Room for the kernel's read-ahead and written pages to go out side by side, one connection
    // per worker thread (a dozen in flight halved the write rate).
    conn->max_background = 64;
    conn->congestion_threshold = 48;
    // Written pages are kept by the kernel and sent from its own threads, many at once, up to
    // close or fsync, as an NFS client does; otherwise each write() waits for its own round
    // trip (dd into the mount ran two to three times slower).
    const unsigned wanted = FUSE_CAP_ASYNC_READ | FUSE_CAP_ATOMIC_O_TRUNC |
                            FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_READDIRPLUS |
                            FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_WRITEBACK_CACHE;
    conn->want |= conn->capable & wanted;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    with_node(req, parent, [&](Fs& fs, const Handle& dir) {
        const auto found = fs.client().lookup(dir, name);
        if (found) return reply_entry(req, fs, parent, name, *found);
        if (found.error() == ENOENT && fs.options().negative_cache) {
            fuse_entry_param e{};
            e.entry_timeout = seconds(fs.options().actimeo);
            fuse_reply_entry(req, &e);
            return;
        }
        fuse_reply_err(req, found.error());
    });
}

void forget_one(Fs& fs, fuse_ino_t ino, std::uint64_t n) {
    if (ino == FUSE_ROOT_ID) return;
    auto state = fs.state().lock();
    auto it = state->nodes.find(ino);
    if (it == state->nodes.end()) return;
    it->second.lookups -= std::min(it->second.lookups, n);
    if (it->second.lookups == 0 && it->second.opens == 0) state->nodes.erase(it);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
    forget_one(fs_of(req), ino, nlookup);
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
    for (std::size_t i = 0; i < count; ++i)
        forget_one(fs_of(req), forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    with_node(req, ino, [&](Fs& fs, const Handle& fh) {
        const auto attr = fs.client().getattr(fh);
        if (!attr) return (void)fuse_reply_err(req, attr.error());
        reply_attr(req, fs, ino, *attr);
    });
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
    with_node(req, ino, [&](Fs& fs, const Handle& fh) {
        SetAttr set;
        if (to_set & FUSE_SET_ATTR_MODE) set.mode = attr->st_mode;
        if (to_set & FUSE_SET_ATTR_UID) set.uid = attr->st_uid;
        if (to_set & FUSE_SET_ATTR_GID) set.gid = attr->st_gid;
        if (to_set & FUSE_SET_ATTR_SIZE) set.size = static_cast<std::uint64_t>(attr->st_size);
        if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
            set.atime = SetAttr::Time::server;
        } else if (to_set & FUSE_SET_ATTR_ATIME) {
            set.atime = SetAttr::Time::client;
            set.atime_value = attr->st_atim;
        }
        if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
            set.mtime = SetAttr::Time::server;
        } else if (to_set & FUSE_SET_ATTR_MTIME) {
            set.mtime = SetAttr::Time::client;
            set.mtime_value = attr->st_mtim;
        }
        if (set.size) {
            // Data written before the size change must not land after it.
            if (const Errno e = commit_node(fs, ino, fh); e != 0) {
                fuse_reply_err(req, e);
                return fs.forget_cached(ino);
            }
        }
        const auto after = fs.client().setattr(fh, set);
        if (set.size) fs.read_ahead().drop(ino);
        if (!after) return (void)fuse_reply_err(req, after.error());
        if (set.size) {
            if (const Errno e = note_reshaped(fs, ino, fh); e != 0) {
                return (void)fuse_reply_err(req, e);
            }
        }
        reply_attr(req, fs, ino, *after);
    });
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
    with_node(req, ino, [&](Fs& fs, const Handle& fh) {
        const auto target = fs.client().readlink(fh);
        if (!target) return (void)fuse_reply_err(req, target.error());
        fuse_reply_readlink(req, target->c_str());
    });
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    with_node(req, parent, [&](Fs& fs, const Handle& dir) {
        const auto made = fs.client().mkdir(dir, name, mode & ~fuse_req_ctx(req)->umask);
        if (!made) return (void)fuse_reply_err(req, made.error());
        reply_entry(req, fs, parent, name, *made);
    });
}

void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
    with_node(req, parent, [&](Fs& fs, const Handle& dir) {
        const auto made = fs.client().symlink(dir, name, target);
        if (!made) return (void)fuse_reply_err(req, made.error());
        reply_entry(req, fs, parent, name, *made);
    });
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
    auto& fs = fs_of(req);
    const auto fh = fs.handle_of(ino);
    const auto dir = fs.handle_of(parent);
    if (!fh || !dir) return (void)fuse_reply_err(req, ESTALE);
    if (const auto linked = fs.client().link(*fh, *dir, name); !linked) {
        return (void)fuse_reply_err(req, linked.error());
    }
    const auto found = fs.client().lookup(*dir, name);
    if (!found) return (void)fuse_reply_err(req, found.error());
    reply_entry(req, fs, parent, name, *found);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    with_node(req, parent, [&](Fs& fs, const Handle& dir) {
        // A file still open stays readable: it moves to a hidden name until its last close.
        if (const auto found = fs.client().lookup(dir, name)) {
            const auto ino =
                fs.ino_of(static_cast<std::uint64_t>(found->attr.st_ino), found->handle);
            std::optional<std::string> hidden;
            {
                auto state = fs.state().lock();
                const auto it = state->nodes.find(ino);
                if (it != state->nodes.end() && it->second.opens > 0 && !it->second.hidden) {
                    hidden = ".tundro-mount-" + std::to_string(ino) + "-" +
                             std::to_string(++state->hidden_counter);
                }
            }
            if (hidden) {
                if (fs.client().rename(dir, name, dir, *hidden)) {
                    auto state = fs.state().lock();
                    const auto it = state->nodes.find(ino);
                    if (it != state->nodes.end()) it->second.hidden = std::pair{dir, *hidden};
                    return (void)fuse_reply_err(req, 0);
                }
            }
        }
        const auto removed = fs.client().remove(dir, name);
        fuse_reply_err(req, removed ? 0 : removed.error());
    });
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    with_node(req, parent, [&](Fs& fs, const Handle& dir) {
        const auto removed = fs.client().rmdir(dir, name);
        fuse_reply_err(req, removed ? 0 : removed.error());
    });
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
               const char* newname, unsigned int flags) {
    auto& fs = fs_of(req);
    const auto from = fs.handle_of(parent);
    const auto to = fs.handle_of(newparent);
    if (!from || !to) return (void)fuse_reply_err(req, ESTALE);
    if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
    if (flags & RENAME_NOREPLACE) {
        // NFSv3 has no such rename; the look first is as close as it gets.
        const auto there = fs.client().lookup(*to, newname);
        if (there) return (void)fuse_reply_err(req, EEXIST);
        if (there.error() != ENOENT) return (void)fuse_reply_err(req, there.error());
    }
    const auto renamed = fs.client().rename(*from, name, *to, newname);
    fuse_reply_err(req, renamed ? 0 : renamed.error());
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    with_node(req, ino, [&](Fs& fs, const Handle& fh) {
        if (fi->flags & O_TRUNC) {
            SetAttr set;
            set.size = 0;
            const auto done = fs.client().setattr(fh, set);
            fs.read_ahead().drop(ino);
            if (!done) return (void)fuse_reply_err(req, done.error());
        }
        {
            auto state = fs.state().lock();
            const std::uint64_t id = state->next_file++;
            auto file = std::make_shared<base::Guarded<Fs::OpenFile>>();
            file->with([&](Fs::OpenFile& f) {
                f.ino = ino;
                f.handle = fh;
            });
            state->files.emplace(id, std::move(file));
            ++state->nodes[ino].opens;
            fi->fh = id;
        }
        if (fi->flags & O_TRUNC) (void)note_reshaped(fs, ino, fh);
        fi->keep_cache = 1;
        if (fuse_reply_open(req, fi) != 0) {
            auto state = fs.state().lock();
            state->files.erase(fi->fh);
            --state->nodes[ino].opens;
        }
    });
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               fuse_file_info* fi) {
    with_node(req, parent, [&](Fs& fs, const Handle& dir) {
        const bool exclusive = (fi->flags & O_EXCL) != 0;
        auto made = fs.client().create(dir, name, mode & ~fuse_req_ctx(req)->umask, exclusive);
        if (!made) return (void)fuse_reply_err(req, made.error());
        if (!exclusive && (fi->flags & O_TRUNC) && made->attr.st_size != 0) {
            SetAttr set;
            set.size = 0;
            const auto done = fs.client().setattr(made->handle, set);
            fs.read_ahead().drop(
                fs.ino_of(static_cast<std::uint64_t>(made->attr.st_ino), made->handle));
            if (!done) return (void)fuse_reply_err(req, done.error());
            made->attr = *done;
        }
        const std::uint64_t ino =
            fs.ino_of(static_cast<std::uint64_t>(made->attr.st_ino), made->handle);
        {
            auto state = fs.state().lock();
            auto& node = state->nodes[ino];
            node.handle = made->handle;
            ++node.lookups;
            ++node.opens;
            node.parent = parent;
            node.name = name;
            const std::uint64_t id = state->next_file++;
            auto file = std::make_shared<base::Guarded<Fs::OpenFile>>();
            file->with([&](Fs::OpenFile& f) {
                f.ino = ino;
                f.handle = made->handle;
            });
            state->files.emplace(id, std::move(file));
            fi->fh = id;
        }
        (void)note_reshaped(fs, ino, made->handle);
        fi->keep_cache = 1;
        fuse_entry_param e{};
        e.ino = ino;
        e.attr = made->attr;
        e.attr.st_ino = ino;
        e.attr_timeout = seconds(fs.options().actimeo);
        e.entry_timeout = seconds(fs.options().actimeo);
        fuse_reply_create(req, &e, fi);
    });
}

void op_read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
    with_node(req, ino, [&](Fs& fs, const Handle& fh) {
        // One buffer per worker thread: a fresh megabyte per read costs page faults and zeroing.
        thread_local std::vector<char> buffer;
        if (buffer.size() < size) buffer.resize(size);
        std::size_t filled = 0;
        bool stop = false;  // at the end of the file, or the server failed already
        if (const auto ahead = fs.read_ahead().read(
                fi->fh, ino, fh, static_cast<std::uint64_t>(off), std::span(buffer.data(), size))) {
            if (ahead->hold) {
                return (void)fuse_reply_buf(req, ahead->bytes.data(), ahead->bytes.size());
            }
            filled = ahead->bytes.size();
            // A failed fetch already waited out the server: asking again would wait as long.
            if (ahead->error != 0 && filled == 0) return (void)fuse_reply_err(req, ahead->error);
            stop = ahead->eof || ahead->error != 0;
        }
        while (!stop && filled < size) {
            const auto chunk = std::min<std::size_t>(size - filled, fs.options().rsize);
            const auto got = fs.client().read(fh, static_cast<std::uint64_t>(off) + filled,
                                              std::span(buffer.data() + filled, chunk));
            if (!got) {
                if (filled > 0) break;
                return (void)fuse_reply_err(req, got.error());
            }
            filled += got->first;
            if (got->second || got->first == 0) break;
        }
        fuse_reply_buf(req, buffer.data(), filled);
    });
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, std::size_t size, off_t off,
              fuse_file_info* fi) {
    auto& fs = fs_of(req);
    const auto file = open_file(fs, fi);
    if (!file) return (void)fuse_reply_err(req, EBADF);
    const Handle handle = file->lock()->handle;
    const auto unstable = unstable_of(fs, ino);
    // Whatever was read ahead of this write is not served after it, however the write ends.
    const struct Dropped {
        Fs& fs;
        fuse_ino_t ino;
        ~Dropped() { fs.read_ahead().drop(ino); }
    } dropped{fs, ino};
    // The call goes out without the file's lock, so that the kernel's writes of one file run side
    // by side; what came back unstable is recorded under it, in the order the calls went out.
    std::size_t done = 0;
    bool refused = false;
    while (done < size) {
        const auto chunk = std::min<std::size_t>(size - done, fs.options().wsize);
        const auto offset = static_cast<std::uint64_t>(off) + done;
        const auto seq = unstable->lock()->next++;
        const auto wrote = fs.client().write(handle, offset, std::span(buf + done, chunk), false);
        if (!wrote) {
            refused = true;
            if (done > 0) break;
            fuse_reply_err(req, wrote.error());
            return fs.forget_cached(ino);
        }
        if (wrote->count == 0) break;
        if (!wrote->stable) {
            auto u = unstable->lock();
            if (u->verifier && *u->verifier != wrote->verifier) {
                // The server restarted since earlier unstable writes: they may be lost.
                if (resend(fs, handle, u->writes) != 0) {
                    fuse_reply_err(req, EIO);
                    return fs.forget_cached(ino);
                }
                u->writes.clear();
                u->bytes = 0;
            }
            u->verifier = wrote->verifier;
            u->writes[seq] = Fs::Unstable::Write{offset, std::string(buf + done, wrote->count)};
            u->bytes += wrote->count;
        }
        done += wrote->count;
    }
    // Past the bound, what is held so far is committed; the file stays unlocked meanwhile, so
    // that other writes go on while the server makes it stable.
    Writes taken;
    std::optional<std::uint64_t> verifier;
    {
        auto u = unstable->lock();
        if (u->bytes > kUnstableLimit) {
            taken = std::exchange(u->writes, {});
            u->bytes = 0;
            verifier = u->verifier;
        }
    }
    if (const Errno e = commit_data(fs, handle, taken, verifier); e != 0) {
        // Kept for the next commit, unless a new server took its place; their order stays.
        auto u = unstable->lock();
        if (u->verifier == verifier) {
            u->writes.merge(taken);
            u->bytes = 0;
            for (const auto& [seq, w] : u->writes)
                u->bytes += w.bytes.size();
        }
        fuse_reply_err(req, e);
        return fs.forget_cached(ino);
    }
    fuse_reply_write(req, done);
    if (refused) fs.forget_cached(ino);
}

void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& fs = fs_of(req);
    const auto file = open_file(fs, fi);
    if (!file) return (void)fuse_reply_err(req, 0);
    const Handle handle = file->lock()->handle;
    const Errno e = commit_node(fs, ino, handle);
    fuse_reply_err(req, e);
    if (e != 0) fs.forget_cached(ino);
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi) {
    op_flush(req, ino, fi);
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& fs = fs_of(req);
    Errno result = 0;
    if (const auto file = open_file(fs, fi)) {
        const Handle handle = file->lock()->handle;
        result = commit_node(fs, ino, handle);
    }
    fs.read_ahead().close(fi->fh);
    std::optional<std::pair<Handle, std::string>> remove_hidden;
    {
        auto state = fs.state().lock();
        state->files.erase(fi->fh);
        const auto it = state->nodes.find(ino);
        if (it != state->nodes.end() && --it->second.opens == 0) {
            // Committed above, or kept by a failure that the close reported.
            state->unstable.erase(ino);
            remove_hidden = std::exchange(it->second.hidden, std::nullopt);
            if (it->second.lookups == 0) state->nodes.erase(it);
        }
    }
    if (remove_hidden) (void)fs.client().remove(remove_hidden->first, remove_hidden->second);
    fuse_reply_err(req, result);
    if (result != 0) fs.forget_cached(ino);
}

struct DirHandle {
    std::uint64_t verifier = 0;
};

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& fs = fs_of(req);
    if (!fs.handle_of(ino)) return (void)fuse_reply_err(req, ESTALE);
    fi->fh = 0;  // the cookie verifier of the listing, learnt from the first page
    fi->cache_readdir = 0;
    fuse_reply_open(req, fi);
}

void readdir_common(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi,
                    bool plus) {
    with_node(req, ino, [&](Fs& fs, const Handle& dir) {
        const auto maxcount = static_cast<std::uint32_t>(
            std::clamp<std::size_t>(size * 4, 16384, fs.options().rsize));
        auto page = fs.client().readdirplus(dir, static_cast<std::uint64_t>(off), fi->fh, maxcount);
        if (!page && page.error() == ESTALE && off != 0) {
            // The listing changed under a resumed read: start it again from the cookie alone.
            page = fs.client().readdirplus(dir, static_cast<std::uint64_t>(off), 0, maxcount);
        }
        if (!page) return (void)fuse_reply_err(req, page.error());
        fi->fh = page->verifier;
        std::vector<char> buffer(size);
        std::size_t used = 0;
        for (const auto& entry : page->entries) {
            const char* name = entry.name.c_str();
            const bool dots = entry.name == "." || entry.name == "..";
            std::size_t need = 0;
            if (plus) {
                fuse_entry_param e{};
                if (entry.entry && !dots) {
                    e.ino = fs.ino_of(static_cast<std::uint64_t>(entry.entry->attr.st_ino),
                                      entry.entry->handle);
                    e.attr = entry.entry->attr;
                    e.attr.st_ino = e.ino;
                    e.attr_timeout = seconds(fs.options().actimeo);
                    e.entry_timeout = seconds(fs.options().actimeo);
                } else {
                    e.attr.st_ino = entry.fileid;
                    e.attr.st_mode = entry.entry ? entry.entry->attr.st_mode : 0;
                }
                need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &e,
                                              static_cast<off_t>(entry.cookie));
                if (need > size - used) break;
                if (e.ino != 0) {
                    auto state = fs.state().lock();
                    auto& node = state->nodes[e.ino];
                    node.handle = entry.entry->handle;
                    ++node.lookups;
                    node.parent = ino;
                    node.name = entry.name;
                }
            } else {
                struct stat st {};
                st.st_ino = entry.fileid;
                st.st_mode = entry.entry ? entry.entry->attr.st_mode : 0;
                need = fuse_add_direntry(req, buffer.data() + used, size - used, name, &st,
                                         static_cast<off_t>(entry.cookie));
                if (need > size - used) break;
            }
            used += need;
        }
        fuse_reply_buf(req, buffer.data(), used);
    });
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
    readdir_common(req, ino, size, off, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                    fuse_file_info* fi) {
    readdir_common(req, ino, size, off, fi, true);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t ino) {
    with_node(req, ino, [&](Fs& fs, const Handle& fh) {
        const auto st = fs.client().statfs(fh);
        if (!st) return (void)fuse_reply_err(req, st.error());
        fuse_reply_statfs(req, &*st);
    });
}

fuse_lowlevel_ops make_ops() {
    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.forget = op_forget;
    ops.forget_multi = op_forget_multi;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.readlink = op_readlink;
    ops.mkdir = op_mkdir;
    ops.symlink = op_symlink;
    ops.link = op_link;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.fsync = op_fsync;
    ops.release = op_release;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.readdirplus = op_readdirplus;
    ops.releasedir = op_releasedir;
    ops.statfs = op_statfs;
    return ops;
}

// The option's read-ahead, in reads of rsize (1 MiB at most). Over the loopback server 8 or 16
// chunks ahead and 2 to 8 fetchers all read a cached file about twice as fast as the kernel's own
// read-ahead alone; 4 chunks a little less.
ReadAheadOptions read_ahead_options(const Options& options) {
    ReadAheadOptions out;
    out.chunk = std::min<std::size_t>(options.rsize, 1 << 20);
    out.window = options.readahead;
    return out;
}

}  // namespace

Fs::Fs(Endpoint endpoint, Options options, Handle root)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      liveness_(pinged_liveness(endpoint_, options_)),
      root_(std::move(root)),
      read_ahead_([this](const Handle& fh, std::uint64_t offset,
                         std::span<char> out) { return client().read(fh, offset, out); },
                  read_ahead_options(options_)) {
    auto state = state_.lock();
    auto& node = state->nodes[FUSE_ROOT_ID];
    node.handle = root_;
    node.lookups = 1;
}

const fuse_lowlevel_ops& Fs::ops() {
    static const fuse_lowlevel_ops table = make_ops();
    return table;
}

Client& Fs::client() {
    // libnfs contexts are not thread-safe: each FUSE worker thread keeps its own connection.
    thread_local std::unique_ptr<Client> mine;
    if (!mine) mine = std::make_unique<Client>(endpoint_, options_, liveness_);
    return *mine;
}

std::uint64_t Fs::ino_of(std::uint64_t fileid, const Handle& handle) const {
    if (handle == root_) return FUSE_ROOT_ID;
    // Node id 1 is the root's; another file numbered 1 gets an id no fileid uses here.
    if (fileid == FUSE_ROOT_ID) return std::uint64_t{1} << 63 | 1;
    return fileid;
}

void Fs::forget_cached(std::uint64_t ino) {
    (void)notices_.push(ino);
}

void Fs::start_notices(fuse_session* session) {
    notifier_ = std::jthread([this, session](std::stop_token stop) {
        while (const auto ino = notices_.pop(stop)) {
            // The whole file's pages and its attributes; a node the kernel has forgotten
            // (ENOENT) has nothing cached.
            if (const int e = fuse_lowlevel_notify_inval_inode(session, *ino, 0, 0);
                e != 0 && e != -ENOENT) {
                base::log("cannot drop the cached pages of node {}: {}", *ino, std::strerror(-e));
            }
            // With written pages kept by the kernel, it trusts its own size of a file over the
            // server's while the file is in memory: its entry goes too, so that once no one
            // holds it open the next look-up takes the server's size.
            std::optional<std::pair<std::uint64_t, std::string>> entry;
            {
                auto state = state_.lock();
                if (const auto it = state->nodes.find(*ino);
                    it != state->nodes.end() && it->second.parent != 0) {
                    entry.emplace(it->second.parent, it->second.name);
                }
            }
            if (entry) {
                (void)fuse_lowlevel_notify_inval_entry(session, entry->first, entry->second.c_str(),
                                                       entry->second.size());
            }
        }
    });
}

void Fs::stop_notices() {
    if (!notifier_.joinable()) return;
    notifier_.request_stop();
    notifier_.join();
}

std::optional<Handle> Fs::handle_of(std::uint64_t ino) {
    auto state = state_.lock();
    const auto it = state->nodes.find(ino);
    if (it == state->nodes.end()) return std::nullopt;
    return it->second.handle;
}

}  // namespace tundro::mount
