// Changes: writes, creates, folders and size changes; originals never change in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "base/fd.h"
#include "drive/drivefs/drive.h"
#include "drive/drivefs/marks.h"
#include "drive/drivefs/shared.h"

namespace tundro::drivefs {

using nfs::nfsstat3;

namespace {

constexpr std::string_view kInPlace =
    "An original can't be changed in place on the drive. Save the new file under another name, "
    "or save over it from your app, and it uploads as a new version.";
constexpr std::uint64_t kSideMax = 1U << 20;  // bytes kept of a side file

bool side_file_name(std::string_view name) {
    return name.starts_with("._") || name == ".DS_Store";
}

bool pwrite_all(int fd, std::span<const std::byte> data, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Before a change of the spool file: from now on the save is unfinished until a COMMIT. True
// when the journal must show that on disk before the change lands: the journal, or a commit
// mark on the spool file, may hold the save as finished and waiting to be sent, and a crash
// must not send a half-made change.
bool before_change(Shared& s, Tree& t, FileId id, Local& l) {
    ++l.changing;
    const bool marked_whole = l.save.floor != 0 && l.marked >= l.save.floor;
    if (l.save.unfinished && !marked_whole) return false;
    const bool waiting = l.save.dirty || l.snapshotting;
    l.save.unfinished = true;
    l.save.floor = l.marked + 1;
    s.save_journal(t, id);
    return waiting;
}

// The change reached the spool file, or failed: counted only now, so that a COMMIT whose
// sync may have run before it lands does not count it as covered.
void after_change(Local& l) {
    --l.changing;
    ++l.changes;
}

// The spool file changed: dirty from now, and journaled when it was clean. Times a program set
// give way to the change's own, as on a local disk.
void touched(Shared& s, Tree& t, FileId id, Local& l) {
    const bool was_dirty = l.save.dirty;
    const bool had_times = l.save.atime_ns || l.save.mtime_ns;
    l.save.dirty = true;
    l.save.atime_ns.reset();
    l.save.mtime_ns.reset();
    l.changed = s.now();
    if (!was_dirty || had_times) s.save_journal(t, id);
}

// The save at `id` if it still has the spool file `spool`.
Local* local_with(Tree& t, FileId id, std::string_view spool) {
    auto* n = t.find(id);
    auto* l = n != nullptr ? std::get_if<Local>(&n->kind) : nullptr;
    return l != nullptr && l->save.spool == spool ? l : nullptr;
}

std::int64_t ns_of(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t ns_of(const nfs::nfstime3& t) {
    return static_cast<std::int64_t>(t.seconds) * 1'000'000'000 + t.nseconds;
}

struct timespec timespec_of(std::int64_t ns) {
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The time a SETATTR asks for: the client's, or this computer's now.
std::optional<std::int64_t> asked_time(const nfs::set_time& t) {
    switch (t.how) {
        case nfs::time_how::SET_TO_CLIENT_TIME:
            return ns_of(t.time);
        case nfs::time_how::SET_TO_SERVER_TIME:
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        case nfs::time_how::DONT_CHANGE:
            break;
    }
    return std::nullopt;
}

bool past_max(std::uint64_t offset, std::uint64_t length) {
    const auto max = nfs::fsinfo3{}.maxfilesize;
    return offset > max || length > max - offset;
}

}  // namespace

bool DriveFs::is_staged(FileId id) const {
    const auto t = shared_->tree.read();
    const auto* n = t->find(id);
    if (n == nullptr) return false;
    const auto* l = std::get_if<Local>(&n->kind);
    return l != nullptr && l->save.original.has_value();
}

nfs::Result<void> DriveFs::gate(std::string_view op, FileId id) {
    const auto& g = shared_->writes.gate;
    if (!g) return {};
    std::optional<std::string> key;
    std::string path;
    {
        const auto t = shared_->tree.read();
        key = shared_->original_of(*t, id);
        path = t->path(id);
    }
    if (!key) return {};
    if (auto ok = g->before_change(*key); !ok) {
        return std::unexpected(shared_->refuse_locked(path, op, ok.error().by));
    }
    return {};
}

nfs::Result<nfs::fattr3> DriveFs::write(nfs::fileid3 id, std::uint64_t offset,
                                        std::span<const std::byte> data) {
    if (is_staged(id)) {
        if (auto g = gate("write", id); !g) return std::unexpected(g.error());
    }
    std::string spool;
    bool journal_first = false;
    {
        auto t = shared_->tree.write();
        auto* n = t->find(id);
        if (n == nullptr) return std::unexpected(nfsstat3::NFS3ERR_STALE);
        if (std::holds_alternative<Folder>(n->kind)) {
            return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
        }
        if (std::holds_alternative<Original>(n->kind)) {
            shared_->refuse(t->path(id), "write", kInPlace);
            return std::unexpected(nfsstat3::NFS3ERR_ACCES);
        }
        if (auto* m = std::get_if<Memory>(&n->kind)) {
            if (!m->hidden) return std::unexpected(nfsstat3::NFS3ERR_ACCES);
            cache::bump(stats_->swallowed);
            // Checked: an offset near 2^64 must not wrap into the buffer.
            if (data.size() <= kSideMax && offset <= kSideMax - data.size()) {
                const auto end = offset + data.size();
                if (m->data.size() < end) m->data.resize(end, '\0');
                std::memcpy(m->data.data() + offset, data.data(), data.size());
            }
            return attr_of(id, *n);
        }
        if (past_max(offset, data.size())) return std::unexpected(nfsstat3::NFS3ERR_FBIG);
        auto& l = std::get<Local>(n->kind);
        spool = l.save.spool;
        journal_first = before_change(*shared_, *t, id, l);
    }
    // The spool file is written without the tree's lock: lookups and other files go on.
    const bool wrote = [&] {
        if (journal_first && !shared_->sync_journal()) return false;
        const base::Fd fd(::open(shared_->spool(spool).c_str(), O_WRONLY | O_CLOEXEC));
        return fd && pwrite_all(fd.get(), data, offset);
    }();
    {
        auto t = shared_->tree.write();
        if (auto* l = local_with(*t, id, spool)) {
            after_change(*l);
            if (wrote) touched(*shared_, *t, id, *l);
        }
    }
    if (!wrote) return std::unexpected(nfsstat3::NFS3ERR_IO);
    return attr(id);
}

nfs::Result<void> DriveFs::truncate(FileId id, std::uint64_t size) {
    if (past_max(size, 0)) return std::unexpected(nfsstat3::NFS3ERR_FBIG);
    std::string spool;
    bool journal_first = false;
    {
        auto t = shared_->tree.write();
        auto* n = t->find(id);
        if (n == nullptr) return std::unexpected(nfsstat3::NFS3ERR_STALE);
        if (std::holds_alternative<Folder>(n->kind)) {
            return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
        }
        if (const auto* o = std::get_if<Original>(&n->kind)) {
            if (size == o->size) return {};
            shared_->refuse(t->path(id), "truncate", kInPlace);
            return std::unexpected(nfsstat3::NFS3ERR_ACCES);
        }
        if (auto* m = std::get_if<Memory>(&n->kind)) {
            if (!m->hidden) return std::unexpected(nfsstat3::NFS3ERR_ACCES);
            m->data.resize(std::min(size, kSideMax), '\0');
            return {};
        }
        auto& l = std::get<Local>(n->kind);
        spool = l.save.spool;
        journal_first = before_change(*shared_, *t, id, l);
    }
    const bool cut = [&] {
        if (journal_first && !shared_->sync_journal()) return false;
        const base::Fd fd(::open(shared_->spool(spool).c_str(), O_WRONLY | O_CLOEXEC));
        return fd && size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
               ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0;
    }();
    auto t = shared_->tree.write();
    if (auto* l = local_with(*t, id, spool)) {
        after_change(*l);
        if (cut) touched(*shared_, *t, id, *l);
    }
    if (!cut) return std::unexpected(nfsstat3::NFS3ERR_IO);
    return {};
}

nfs::Result<void> DriveFs::commit(nfs::fileid3 id, std::uint64_t, std::uint32_t) {
    std::string spool;
    bool entry_synced = false;
    std::uint64_t changes = 0;
    bool changing = false;
    std::uint64_t mark = 0;
    {
        auto t = shared_->tree.write();
        auto* n = t->find(id);
        if (n == nullptr) return std::unexpected(nfsstat3::NFS3ERR_STALE);
        auto* l = std::get_if<Local>(&n->kind);
        if (l == nullptr) return {};  // only saves have bytes on disk
        spool = l->save.spool;
        entry_synced = l->entry_synced;
        changes = l->changes;
        changing = l->changing > 0;
        // Marked only when the sync covers every change begun so far: a change begun later
        // raises the save's floor past this mark before it lands (before_change).
        if (l->save.unfinished && !changing && shared_->marks_work()) mark = ++l->marked;
    }
    bool marked = false;
    {
        const base::Fd fd(::open(shared_->spool(spool).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            // Removed meanwhile: nothing of it is left to make stable.
            if (errno == ENOENT) return {};
            return std::unexpected(nfsstat3::NFS3ERR_IO);
        }
        if (mark != 0) {
            // A small file only: the mark carries the hash of its bytes.
            if (const auto m = mark_of(fd.get(), mark)) {
                marked = write_mark(fd.get(), *m);
                if (!marked) shared_->mark_failed(errno);
            }
        }
        const auto& disk = options_.disk;
        if ((marked ? disk.sync_marked(fd.get()) : disk.sync_file(fd.get())) != 0) {
            if (marked) clear_mark(fd.get());
            return std::unexpected(nfsstat3::NFS3ERR_IO);
        }
    }
    // A new file's name in the spool folder must survive a crash too.
    if (!entry_synced && !shared_->spool_names.sync()) return std::unexpected(nfsstat3::NFS3ERR_IO);
    bool journal_needed = true;
    {
        auto t = shared_->tree.write();
        if (auto* l = local_with(*t, id, spool)) {
            l->entry_synced = true;
            // A change on its way to the file when the sync began, or one since, keeps the
            // save unfinished.
            if (l->save.unfinished && !changing && l->changing == 0 && l->changes == changes) {
                // The journal on disk holds the save as it is but for this COMMIT, which the
                // mark now on disk stands for: the change is written with the next write of
                // the journal, and this COMMIT waits for none (its CREATE's write sufficed).
                if (marked && l->save.floor != 0 && l->save.floor <= mark &&
                    shared_->journal_holds(id)) {
                    journal_needed = false;
                }
                l->save.unfinished = false;
                l->save.floor = 0;
                shared_->save_journal(*t, id);
            }
        }
    }
    if (journal_needed && !shared_->sync_journal()) return std::unexpected(nfsstat3::NFS3ERR_IO);
    return {};
}

nfs::Result<nfs::fattr3> DriveFs::setattr(nfs::fileid3 id, const nfs::sattr3& attr_in) {
    if (attr_in.size) {
        if (is_staged(id)) {
            if (auto g = gate("truncate", id); !g) return std::unexpected(g.error());
        }
        if (auto r = truncate(id, *attr_in.size); !r) return std::unexpected(r.error());
    }
    // After the size: a size change and a time in one call leave the asked time.
    if (auto r = set_times_and_mode(id, attr_in); !r) return std::unexpected(r.error());
    return attr(id);
}

nfs::Result<void> DriveFs::set_times_and_mode(FileId id, const nfs::sattr3& in) {
    const auto atime = asked_time(in.atime);
    const auto mtime = asked_time(in.mtime);
    const bool times = atime || mtime;
    if (!times && !in.mode && !in.uid && !in.gid) return {};
    // Every file of the drive is its user's.
    if ((in.uid && *in.uid != uid_) || (in.gid && *in.gid != gid_)) {
        return std::unexpected(nfsstat3::NFS3ERR_PERM);
    }
    {
        auto t = shared_->tree.write();
        auto* n = t->find(id);
        if (n == nullptr) return std::unexpected(nfsstat3::NFS3ERR_STALE);
        // A folder shows the drive's times and mode: what a copy sets on it is taken and not
        // kept, so that copying a tree with its times does not fail.
        if (std::holds_alternative<Folder>(n->kind) || std::holds_alternative<Memory>(n->kind)) {
            return {};
        }
        if (std::holds_alternative<Original>(n->kind)) {
            // Read-only: only its own mode may be set again.
            if (!times && (!in.mode || (*in.mode & 07777U) == 0444)) return {};
            shared_->refuse(t->path(id), "setattr", kInPlace);
            return std::unexpected(nfsstat3::NFS3ERR_ACCES);
        }
        auto& l = std::get<Local>(n->kind);
        // Set-id and sticky bits are not kept by the drive.
        if (in.mode && (*in.mode & ~0777U) != 0) return std::unexpected(nfsstat3::NFS3ERR_PERM);
        auto save = l.save;
        if (in.mode) save.mode = *in.mode & 0777U;
        if (times) {
            struct stat st {};
            const bool known = ::stat(shared_->spool(save.spool).c_str(), &st) == 0;
            const auto now_of = [&](const std::optional<std::int64_t>& kept,
                                    const struct timespec& disk) {
                return kept ? *kept : known ? ns_of(disk) : 0;
            };
            save.atime_ns = atime ? *atime : now_of(save.atime_ns, st.st_atim);
            save.mtime_ns = mtime ? *mtime : now_of(save.mtime_ns, st.st_mtim);
            // The spool file carries them too; the journal's are the ones shown.
            const struct timespec ts[2] = {timespec_of(*save.atime_ns),
                                           timespec_of(*save.mtime_ns)};
            (void)::utimensat(AT_FDCWD, shared_->spool(save.spool).c_str(), ts, 0);
        }
        if (save == l.save) return {};
        const bool unfinished = l.save.unfinished;
        l.save = std::move(save);
        // A save still being written (the kernel flushes its times as it writes, cp -p sets
        // them before its close): its times reach the disk on its spool file with its COMMIT's
        // sync, and the journal with the COMMIT's record, so the COMMIT needs no journal write
        // for them.
        if (unfinished) return {};
        shared_->save_journal(*t, id);
    }
    // Answered once the journal holds them, as a new name is.
    if (!shared_->sync_journal()) return std::unexpected(nfsstat3::NFS3ERR_IO);
    return {};
}

nfs::Result<FileId> DriveFs::make_file(FileId dir, const std::string& name, bool exclusive,
                                       std::optional<std::uint64_t> size) {
    if (size && past_max(*size, 0)) return std::unexpected(nfsstat3::NFS3ERR_FBIG);
    // The spool file is taken before the tree's lock, and given back when unused.
    std::optional<std::string> spool;
    if (!side_file_name(name)) {
        auto spare = shared_->take_spare();
        if (!spare) return std::unexpected(nfsstat3::NFS3ERR_IO);
        spool = std::move(*spare);
    }
    const auto unused = [&] {
        if (spool) shared_->give_back(std::move(*spool));
    };
    FileId existing = 0;
    {
        auto t = shared_->tree.write();
        const auto* d = t->find(dir);
        if (d == nullptr || !std::holds_alternative<Folder>(d->kind)) {
            t.unlock();
            unused();
            return std::unexpected(d == nullptr ? nfsstat3::NFS3ERR_STALE
                                                : nfsstat3::NFS3ERR_NOTDIR);
        }
        if (const auto c = t->child(dir, name)) {
            const bool folder = std::holds_alternative<Folder>(t->nodes.at(*c).kind);
            t.unlock();
            unused();
            if (exclusive || folder) return std::unexpected(nfsstat3::NFS3ERR_EXIST);
            existing = *c;
        } else if (!spool) {
            cache::bump(stats_->swallowed);
            return t->add(dir, name, Memory{{}, true});
        } else {
            auto save = save_of(*spool, true);
            save.unfinished = true;
            save.floor = 1;  // a new spare carries no mark
            Local local{std::move(save), shared_->now()};
            local.entry_synced = true;  // a spare's name is on disk already
            const auto id = t->add(dir, name, std::move(local), save_key(*spool));
            shared_->save_journal(*t, id);
            t.unlock();
            // Answered once the new name survives a power cut: its journal entry is on disk,
            // one write for the creations of the same moment.
            if (!shared_->sync_journal()) return std::unexpected(nfsstat3::NFS3ERR_IO);
            return id;
        }
    }
    if (size) {
        if (auto r = truncate(existing, *size); !r) return std::unexpected(r.error());
    }
    return existing;
}

nfs::Result<std::pair<nfs::fileid3, nfs::fattr3>> DriveFs::create(nfs::fileid3 dir,
                                                                  std::string_view name_bytes,
                                                                  const nfs::sattr3& attr_in) {
    const auto name = name_of(name_bytes);
    if (!name) return std::unexpected(name.error());
    if (attr_in.size) {
        std::optional<FileId> c;
        {
            const auto t = shared_->tree.read();
            c = t->child(dir, *name);
        }
        if (c && is_staged(*c)) {
            if (auto g = gate("truncate", *c); !g) return std::unexpected(g.error());
        }
    }
    const auto id = make_file(dir, *name, false, attr_in.size);
    if (!id) return std::unexpected(id.error());
    auto a = attr(*id);
    if (!a) return std::unexpected(a.error());
    return std::pair{*id, *a};
}

nfs::Result<nfs::fileid3> DriveFs::create_exclusive(nfs::fileid3 dir, std::string_view name_bytes) {
    const auto name = name_of(name_bytes);
    if (!name) return std::unexpected(name.error());
    return make_file(dir, *name, true, std::nullopt);
}

nfs::Result<std::pair<nfs::fileid3, nfs::fattr3>> DriveFs::mkdir(nfs::fileid3 dir,
                                                                 std::string_view name_bytes,
                                                                 const nfs::sattr3&) {
    const auto name = name_of(name_bytes);
    if (!name) return std::unexpected(name.error());
    FileId id = 0;
    {
        auto t = shared_->tree.write();
        const auto* d = t->find(dir);
        if (d == nullptr || !std::holds_alternative<Folder>(d->kind)) {
            return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
        }
        if (t->child(dir, *name)) return std::unexpected(nfsstat3::NFS3ERR_EXIST);
        id = t->add(dir, *name, Folder{{}, true});
        shared_->save_journal(*t, id);
    }
    // A local folder lives in the journal alone: answered once it is there.
    if (!shared_->sync_journal()) return std::unexpected(nfsstat3::NFS3ERR_IO);
    auto a = attr(id);
    if (!a) return std::unexpected(a.error());
    return std::pair{id, *a};
}

}  // namespace tundro::drivefs
