// Construction of a drive, identity, attributes, lookup and listing.
#include "drive/drivefs/drive.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <ranges>
#include <unordered_set>

#include "base/hash.h"
#include "drive/drivefs/journal.h"
#include "drive/drivefs/marks.h"
#include "drive/drivefs/shared.h"
#include "drive/helper/listing.h"

namespace tundro::drivefs {

using nfs::nfsstat3;

namespace {

// On macOS a file of this name at a volume's root tells Spotlight not to index it. with_tree puts
// it in the tree as a Memory node, so no spool file stands behind it.
constexpr std::string_view kMarker = ".metadata_never_index";
constexpr std::string_view kRecovered = "Recovered saves";

// Path pieces without empty, "." and ".." ones.
std::vector<std::string> clean_pieces(std::string_view path) {
    // Pieces are dropped, not resolved: "a//b/../c" gives a, b, c, so no path can climb above the
    // folder it starts from. A path such as "/" gives an empty list, which callers must expect.
    std::vector<std::string> out;
    for (const auto piece : std::views::split(path, '/')) {
        const std::string_view p(piece.begin(), piece.end());
        if (p.empty() || p == "." || p == "..") continue;
        out.emplace_back(p);
    }
    return out;
}

// Indices are sorted instead of the files, because each Original keeps its position in the
// caller's list and attr_of later uses it to find the date in Shared's copy. The sort is stable
// and a taken name is skipped, so of two files with the same path the earlier in the list wins.
void lay_out_originals(Tree& t, std::span<const cache::FileInfo> files) {
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, {},
                             [&](std::size_t i) -> const std::string& { return files[i].path; });
    for (const auto i : order) {
        const auto pieces = clean_pieces(files[i].path);
        if (pieces.empty()) continue;
        FileId at = kRoot;
        for (std::size_t p = 0; p + 1 < pieces.size(); ++p) {
            const auto c = t.child(at, pieces[p]);
            at = c ? *c : t.add(at, pieces[p], Folder{}, folder_key(t, at, pieces[p]));
        }
        if (!t.child(at, pieces.back())) {
            // The same path at the same version is the same file in every run.
            std::string key = "o/" + files[i].path;
            // The zero byte keeps path and tag apart: without it, path "a" with tag "bc" and path
            // "ab" with tag "c" would give the same key.
            key += '\0';
            key += files[i].tag;
            t.add(at, pieces.back(), Original{i, files[i].size}, key);
        }
    }
}

// Runs after the originals, so folders they already made are reused and this mainly adds the empty
// ones. Where a piece names something that is not a folder, the rest of that path is dropped.
void lay_out_folders(Tree& t, std::span<const std::string> folders) {
    std::vector<std::string_view> sorted(folders.begin(), folders.end());
    std::ranges::sort(sorted);
    for (const auto f : sorted) {
        FileId at = kRoot;
        for (const auto& piece : clean_pieces(f)) {
            if (const auto c = t.child(at, piece)) {
                if (!std::holds_alternative<Folder>(t.nodes.at(*c).kind)) break;
                at = *c;
            } else {
                at = t.add(at, piece, Folder{}, folder_key(t, at, piece));
            }
        }
    }
}

// False for every stat failure, not just for a missing file. with_tree then passes over the
// journal entry, or treats the outbox snapshot as lost.
bool can_examine(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// An upload that was in flight when the last run ended. It is noted while the journal is read, but
// can be queued only once Shared exists and the outcome callback is set.
struct Requeue {
    std::string id, path;
    std::optional<Replaces> replaces;
};

// Removes every entry of `folder` whose name is not kept.
void clean(const std::filesystem::path& folder, const std::unordered_set<std::string>& keep) {
    // Errors go into codes instead of being thrown: a folder that can't be opened is left as it
    // is, and an entry that can't be removed does not stop the others.
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    for (const auto& entry : it) {
        if (keep.contains(entry.path().filename().string())) continue;
        std::error_code rm;
        std::filesystem::remove_all(entry.path(), rm);
    }
}

// The first counted file id of a tree built now, for entries without a stable id (see
// stable_id). Counted ids carry a generation above their low 32 bits, new at every build
// (random at the process's start, then counted; the top bit clear), so a counted handle that an
// earlier run or mount gave out is stale here instead of naming another entry.
FileId first_id() {
    // Atomic, so trees built at the same time in one process still draw different generations.
    static std::atomic<std::uint32_t> generation{[] {
        std::random_device random;
        return static_cast<std::uint32_t>(random());
    }()};
    std::uint32_t g = 0;
    while (g == 0)
        g = generation.fetch_add(1) & 0x7fffffffU;
    // Generation 5 gives 0x500000002 as the first id, and later ids count up in the low half.
    // Generation 0 is skipped above, so a counted id is always larger than 32 bits can hold.
    return (static_cast<FileId>(g) << 32) | 2;
}

// Splits the clock into whole seconds and the nanoseconds left over: 1.5 s after the epoch gives
// {1, 500000000}. A clock set before 1970 gives zero, as the fields are unsigned.
nfs::nfstime3 wall_now() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return {};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    return {static_cast<std::uint32_t>(secs.count()),
            static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count())};
}

}  // namespace

std::uint64_t server_id_of(std::string_view project_id) {
    // Depends on the project id alone, so a project gets the same number in every run.
    return base::fnv1a64(project_id);
}

std::filesystem::path staging_folder(const std::filesystem::path& cache_dir,
                                     std::string_view project_id) {
    return cache_dir / "staging" / helper::safe_project(project_id);
}

// Builds the tree in layers: the marker, originals, listed folders, journaled saves, then spool
// files the journal does not know. The tree is a plain local until it moves into Shared, so no
// lock is needed before that. After it the order matters: write the journal, set the outcome
// callback, queue the interrupted uploads, and only then start the background threads.
std::expected<std::shared_ptr<DriveFs>, IoError> DriveFs::with_tree(
    std::shared_ptr<cache::Scheduler> sched, std::span<const cache::FileInfo> files,
    std::span<const std::string> folders, const std::filesystem::path& staging,
    std::uint64_t server_id, std::shared_ptr<cache::Stats> stats, Writes writes,
    DriveOptions options) {
    for (const auto* sub : {"spool", "outbox"}) {
        std::error_code ec;
        std::filesystem::create_directories(staging / sub, ec);
        if (ec) {
            return std::unexpected(
                IoError{fmt::format("{}: {}", (staging / sub).string(), ec.message()), ec});
        }
    }
    Tree t;
    t.next = first_id();
    // Added before the originals, so a listed file of the same name at the root is skipped and
    // can't take its place.
    t.add(kRoot, std::string(kMarker), Memory{}, "m");
    lay_out_originals(t, files);
    lay_out_folders(t, folders);

    const auto now = options.now();
    auto journal = load_journal(staging);
    // An unreadable journal does not say which spool files are unsaved work: keep them all.
    const bool unreadable = !journal && journal.error() == JournalProblem::unreadable;
    if (unreadable) set_aside(staging);
    std::vector<Requeue> requeue;
    std::unordered_set<std::string> keep_spool;
    std::unordered_set<std::string> keep_outbox;
    if (journal) {
        // The journal's own folders come first: one with no save in it would otherwise not come
        // back.
        for (const auto& d : journal->dirs)
            t.dir_by_path(d);
        for (auto& [path, save] : journal->files) {
            // Nothing to show without the spool file, so the entry is left out of the tree, and
            // the first journal write below no longer carries it.
            if (!can_examine(staging / "spool" / save.spool)) continue;
            if (save.sending) {
                // The snapshot to send is gone, but the spool file still has the bytes: marking
                // the save dirty lets a new snapshot be made. If the save is also unfinished, the
                // step further down clears dirty again.
                if (!can_examine(staging / "outbox" / *save.sending)) {
                    save.sending.reset();
                    save.dirty = true;
                } else {
                    requeue.push_back({*save.sending, path, save.replaces()});
                    keep_outbox.insert(*save.sending);
                }
            }
            // A COMMIT whose mark reached the disk made it whole, though the journal was not
            // written since.
            const auto spool_file = staging / "spool" / save.spool;
            // before_change sets the floor one above the last mark, and commit writes the next
            // mark. With mark 2 on the file, a later change sets floor 3: mark 2 proves nothing
            // about that change, mark 3 does. The bytes are checked against the mark as well,
            // since the count alone does not show that they reached the disk.
            const auto mark = read_mark(spool_file);
            if (save.unfinished && save.floor != 0 && mark && mark->count >= save.floor &&
                mark_matches(spool_file, *mark)) {
                save.unfinished = false;
            }
            // Its writer never reached a COMMIT before the crash: kept, not sent unasked.
            if (save.unfinished) {
                save.unfinished = false;
                save.dirty = false;
            }
            // The floor has meaning only while a save is unfinished, and that is now decided. The
            // next change sets a new one from the mark count.
            save.floor = 0;
            keep_spool.insert(save.spool);
            std::string dir;
            std::string name = path;
            // "a/b/c.txt" splits into folder "a/b" and name "c.txt". Without a slash the folder
            // stays empty and the whole path is the name.
            if (const auto slash = path.rfind('/'); slash != std::string::npos) {
                dir = path.substr(0, slash);
                name = path.substr(slash + 1);
            }
            const auto folder = t.dir_by_path(dir);
            // A save over an original has the original's path, so the node laid out earlier must
            // give up the name before the save takes it.
            if (const auto c = t.child(folder, name)) t.unlink(*c);
            // Taken before the move below, which leaves save.spool unusable.
            const auto key = save_key(save.spool);
            Local local{std::move(save), now};
            // Counting goes on from the mark still on the spool file. If that is 3, the next
            // change sets floor 4, so the old mark can't pass for a COMMIT of the new bytes.
            // Starting again at 0 would let it.
            local.marked = mark ? mark->count : 0;
            t.add(folder, name, std::move(local), key);
        }
    }
    // Spool files the journal does not list (all of them when it is unreadable) are saves whose
    // journal write did not happen: they come back as settled saves, so nothing is sent unasked.
    {
        std::error_code ec;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(staging / "spool", ec)) {
            auto n = entry.path().filename().string();
            if (keep_spool.contains(n)) continue;
            // Empty: a spare never used, or a creation never answered; nothing to keep.
            std::error_code size_ec;
            // Removed only when the size was really read as zero: if reading it fails, the file is
            // kept and shown as a recovered save.
            if (entry.is_regular_file(size_ec) && entry.file_size(size_ec) == 0 && !size_ec) {
                std::error_code rm;
                std::filesystem::remove(entry.path(), rm);
                continue;
            }
            names.push_back(std::move(n));
        }
        // Directory iteration has no fixed order; sorting makes the recovered saves come back in
        // the same order each time.
        std::ranges::sort(names);
        if (!names.empty()) {
            const auto folder = t.dir_by_path(kRecovered);
            for (const auto& n : names) {
                if (t.child(folder, n)) continue;
                t.add(folder, n, Local{save_of(n, false), now}, save_key(n));
            }
        }
    }
    // Snapshots that no journaled save is sending are leftovers. With an unreadable journal,
    // nobody can tell which those are, so all stay.
    if (!unreadable) clean(staging / "outbox", keep_outbox);

    // The files are copied in the order given, because the Original nodes refer to them by
    // position. From here on the tree is reached only through Shared's lock.
    auto shared = std::make_shared<Shared>(
        staging, std::move(writes), std::vector<cache::FileInfo>(files.begin(), files.end()),
        std::move(t), stats, options, journal ? journal->generation : 0);
    // The run's first journal write is a whole snapshot with a fresh log: made here, so that
    // the first save pays only its log record. Saves recovered or no longer unfinished are on
    // disk before use.
    shared->save_journal(*shared->tree.write());
    shared->sync_journal();
    auto drive = std::make_shared<DriveFs>(Key{}, std::move(sched), shared, std::move(stats),
                                           server_id, std::move(options));
    if (const auto& up = shared->writes.uploader) {
        // Set before anything is queued, so that no outcome can arrive without a receiver. The
        // weak pointer keeps the uploader from holding the drive's state alive.
        up->on_outcome([weak = std::weak_ptr<Shared>(shared)](const std::string& id, Outcome o) {
            // A drive gone leaves the snapshot: its next mount sends it again under this id.
            const auto s = weak.lock();
            return s && s->outcome(id, std::move(o));
        });
        for (auto& r : requeue) {
            const auto snapshot = shared->outbox(r.id);
            std::error_code ec;
            // A size that can't be read is sent as 0, and the request is queued all the same.
            const auto size = std::filesystem::file_size(snapshot, ec);
            up->queue(UploadRequest{r.id, shared->writes.project_id, r.path, snapshot,
                                    std::move(r.replaces), ec ? 0 : size});
        }
    }
    drive->start_journal_task();
    // Only now: uploads that were in flight go before any new save.
    drive->start_settling();
    return drive;
}

DriveFs::DriveFs(Key, std::shared_ptr<cache::Scheduler> sched, std::shared_ptr<Shared> shared,
                 std::shared_ptr<cache::Stats> stats, std::uint64_t server_id, DriveOptions options)
    : sched_(std::move(sched)),
      shared_(std::move(shared)),
      stats_(std::move(stats)),
      server_id_(server_id),
      options_(std::move(options)),
      mounted_(wall_now()),
      uid_(::getuid()),
      gid_(::getgid()) {}

// Without an uploader, or with the task switched off, no thread starts and settle_pass runs only
// when called. The thread holds a weak pointer and locks it for one pass at a time, so between
// passes it does not keep Shared alive. The first pass comes after one full interval.
void DriveFs::start_settling() {
    if (!shared_->writes.uploader || !options_.settle_task) return;
    settler_ = std::jthread([weak = std::weak_ptr<Shared>(shared_),
                             every = options_.settle_every](std::stop_token stop) {
        while (base::sleep_for(stop, every)) {
            const auto s = weak.lock();
            if (!s) return;
            s->settle_pass();
        }
    });
}

void DriveFs::start_journal_task() {
    // Unlike the settler, this thread owns a share of the state, because it still has a last write
    // to make after the stop.
    journal_task_ =
        std::jthread([s = shared_, window = options_.journal_window](std::stop_token stop) {
            while (s->wait_journal_behind(stop)) {
                // Waiting out the window lets changes made close together share one journal write.
                // A stop during the wait leaves the loop for the final write below.
                if (!base::sleep_for(stop, window)) break;
                // After a failure, the next try waits a little; COMMITs still try at once.
                if (!s->sync_journal()) base::sleep_for(stop, std::chrono::seconds(1));
            }
            s->sync_journal();  // what the last window noted
        });
}

// The thread members are std::jthread, whose destructor asks for a stop and joins, so the
// journal's last write has been tried by the time this returns.
DriveFs::~DriveFs() = default;

std::size_t DriveFs::settle_pass() {
    return shared_->settle_pass();
}

// A save left unfinished and quiet is held, not going up: unmounting need not wait for it, nor
// keep its original's lock; saved whole again, it goes.
bool DriveFs::held(const Local& l, std::chrono::steady_clock::time_point now) const {
    // With a quiet time of 5 s, an unfinished save last changed 6 s ago is held, and one changed 2
    // s ago is not. A save whose snapshot is already being sent is never held.
    return !l.save.sending && l.save.unfinished && now - l.changed >= shared_->writes.quiet;
}

std::size_t DriveFs::pending() const {
    const auto t = shared_->tree.read();
    const auto now = options_.now();
    std::size_t n = 0;
    for (const auto& [id, node] : t->nodes) {
        const auto* l = std::get_if<Local>(&node.kind);
        // Counts saves that still have a name in the tree and are waiting to be sent or on their
        // way. A node that was removed but not yet dropped does not count.
        if (l == nullptr || !(l->save.dirty || l->save.sending) || !t->linked(id)) continue;
        if (held(*l, now)) continue;
        if (uploadable_path(t->path(id))) ++n;
    }
    return n;
}

// Gives the paths of originals that have a replacing save still on its way. The set folds several
// saves of one original into one entry.
std::set<std::string> DriveFs::busy_originals() const {
    const auto t = shared_->tree.read();
    const auto now = options_.now();
    std::set<std::string> out;
    for (const auto& [_, node] : t->nodes) {
        const auto* l = std::get_if<Local>(&node.kind);
        if (l != nullptr && l->save.original && (l->save.dirty || l->save.sending) &&
            !held(*l, now)) {
            out.insert(l->save.original->path);
        }
    }
    return out;
}

nfs::Capabilities DriveFs::capabilities() const {
    return nfs::Capabilities::read_write;
}

nfs::fileid3 DriveFs::root_dir() const {
    return kRoot;
}

std::array<std::byte, 8> DriveFs::serverid() {
    std::array<std::byte, 8> out{};
    // Lowest byte first, whatever the machine's own order: 0x0102 gives 02 01 and then six zeros.
    for (std::size_t i = 0; i < 8; ++i)
        out[i] = static_cast<std::byte>((server_id_ >> (8 * i)) & 0xff);
    return out;
}

nfs::nfs_fh3 DriveFs::id_to_fh(nfs::fileid3 id) {
    return nfs::pack_handle(server_id_, id);
}

nfs::Result<nfs::fileid3> DriveFs::fh_to_id(std::span<const std::byte> fh) {
    // The length is checked before unpacking. A malformed handle is BADHANDLE, while a well-formed
    // one whose entry is no longer in the tree is STALE, which tells the client to look the name
    // up again.
    if (fh.size() != 16) return std::unexpected(nfsstat3::NFS3ERR_BADHANDLE);
    const auto id = nfs::unpack_handle(server_id_, fh);
    if (!id) return id;
    if (shared_->tree.read()->find(*id) == nullptr) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    return id;
}

// Takes no lock itself: the caller must hold the tree's, as write, attr and readdir do. Locking
// here would block write, which calls this under the write lock.
nfs::fattr3 DriveFs::attr_of(FileId id, const Node& n) const {
    nfs::fattr3 a;
    a.uid = uid_;
    a.gid = gid_;
    a.fsid = server_id_;
    a.fileid = id;
    // The default for every kind; originals and saves replace it below when they have a better
    // date.
    a.atime = a.mtime = a.ctime = mounted_;
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Folder>) {
                a.type = nfs::ftype3::NF3DIR;
                a.mode = 0755;
                a.nlink = 2;
                a.size = 4096;
            } else if constexpr (std::is_same_v<K, Original>) {
                a.mode = 0444;
                a.size = k.size;
                // Dated as the service lists it; the mount's time only when it gives no date.
                if (k.index < shared_->files.size()) {
                    const auto when = shared_->files[k.index].modified_at;
                    // NFSv3 carries seconds as an unsigned 32-bit number, so a date that does not
                    // fit keeps the mount's time instead of wrapping.
                    if (when > 0 && when <= std::numeric_limits<std::uint32_t>::max()) {
                        a.atime = a.mtime = a.ctime = {static_cast<std::uint32_t>(when), 0};
                    }
                }
            } else if constexpr (std::is_same_v<K, Memory>) {
                a.mode = 0644;
                a.size = k.data.size();
            } else {
                a.mode = k.save.mode.value_or(0644);
                struct stat st {};
                // Size and times are read from the spool file on each call, so a finished write or
                // truncate shows at once with no size kept in the tree. If stat fails, the mount's
                // time stays.
                if (::stat(shared_->spool(k.save.spool).c_str(), &st) == 0) {
                    a.size = static_cast<std::uint64_t>(st.st_size);
                    a.atime = a.mtime = a.ctime = {static_cast<std::uint32_t>(st.st_mtim.tv_sec),
                                                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
                }
                // Times a program set, as the journal keeps them.
                const auto time_of = [](std::int64_t ns) {
                    return nfs::nfstime3{static_cast<std::uint32_t>(ns / 1'000'000'000),
                                         static_cast<std::uint32_t>(ns % 1'000'000'000)};
                };
                // These override the spool file's times. A time before 1970 has no form in the
                // unsigned fields, so the file's own is shown. The change time always stays as set
                // above.
                if (k.save.atime_ns && *k.save.atime_ns >= 0) a.atime = time_of(*k.save.atime_ns);
                if (k.save.mtime_ns && *k.save.mtime_ns >= 0) a.mtime = time_of(*k.save.mtime_ns);
            }
        },
        n.kind);
    a.used = a.size;
    return a;
}

// Takes the read lock, so it must be called after a write lock is released, as write and mkdir do.
nfs::Result<nfs::fattr3> DriveFs::attr(FileId id) const {
    const auto t = shared_->tree.read();
    const auto* n = t->find(id);
    if (n == nullptr) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    return attr_of(id, *n);
}

nfs::Result<nfs::fattr3> DriveFs::getattr(nfs::fileid3 id) {
    return attr(id);
}

nfs::Result<nfs::fileid3> DriveFs::lookup(nfs::fileid3 dir, std::string_view name) {
    if (!valid_utf8(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    const auto t = shared_->tree.read();
    const auto* n = t->find(dir);
    if (n == nullptr) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    if (!std::holds_alternative<Folder>(n->kind)) return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    if (name == ".") return dir;
    if (name == "..") return n->parent;
    // Hidden side files are found here by name, although readdir leaves them out: a program can
    // reopen the one it wrote.
    if (const auto c = t->child(dir, name)) return *c;
    return std::unexpected(nfsstat3::NFS3ERR_NOENT);
}

nfs::Result<nfs::ReadDirResult> DriveFs::readdir(nfs::fileid3 dir, nfs::fileid3 start_after,
                                                 std::size_t max_entries) {
    const auto t = shared_->tree.read();
    const auto* n = t->find(dir);
    if (n == nullptr) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    const auto* f = std::get_if<Folder>(&n->kind);
    if (f == nullptr) return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    std::vector<FileId> candidates;
    for (const auto c : f->children) {
        const auto* cn = t->find(c);
        if (cn == nullptr) continue;
        // Filtered before the cookie is looked up, so positions count only the entries a client
        // can see.
        if (const auto* m = std::get_if<Memory>(&cn->kind); m != nullptr && m->hidden) continue;
        candidates.push_back(c);
    }
    std::size_t start = 0;
    if (start_after != 0) {
        // The cookie is the id of the last entry the client got, and its place is found anew each
        // time. With 10, 11, 12 and start_after 11, the listing goes on at 12. If 11 was removed
        // in between, the cookie is refused.
        const auto it = std::ranges::find(candidates, start_after);
        if (it == candidates.end()) return std::unexpected(nfsstat3::NFS3ERR_BAD_COOKIE);
        start = static_cast<std::size_t>(it - candidates.begin()) + 1;
    }
    nfs::ReadDirResult out;
    for (auto i = start; i < candidates.size() && out.entries.size() < max_entries; ++i) {
        const auto& cn = t->nodes.at(candidates[i]);
        out.entries.push_back({candidates[i], cn.name, attr_of(candidates[i], cn)});
    }
    // True once this page reaches the last candidate, which holds at once for an empty folder.
    out.end = start + out.entries.size() >= candidates.size();
    return out;
}

nfs::Result<nfs::fsinfo3> DriveFs::fsinfo(nfs::fileid3 root) {
    nfs::fsinfo3 info;
    if (auto a = attr(root)) info.obj_attributes = *a;
    // Times can be set, through setattr. The bits for hard and symbolic links are left out, in
    // line with symlink's refusal below.
    info.properties = nfs::FSF3_HOMOGENEOUS | nfs::FSF3_CANSETTIME;
    return info;
}

nfs::Result<std::pair<nfs::fileid3, nfs::fattr3>> DriveFs::symlink(nfs::fileid3, std::string_view,
                                                                   std::string_view,
                                                                   const nfs::sattr3&) {
    return std::unexpected(nfsstat3::NFS3ERR_NOTSUPP);
}

nfs::Result<std::string> DriveFs::readlink(nfs::fileid3) {
    // The tree has no node kind for a link, so there is never a target to read.
    return std::unexpected(nfsstat3::NFS3ERR_NOTSUPP);
}

}  // namespace tundro::drivefs
