/*
 * Keeps the state that the drive's operations share: the spool and outbox folders, names ready for
 * new saves, and the journal that records local folders and saves. Operations change the tree
 * under its write lock and call save_journal, which only notes the change and raises a counter.
 * sync_journal later turns the noted ids, or the whole tree, into a disk write and moves the
 * written counter up to the count it covered. Callers that need durability wait until the written
 * counter reaches the count they saw on entry. Snapshots of finished uploads are removed only
 * after such a write.
 */
#include "drive/drivefs/shared.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ranges>

#include "base/fd.h"
#include "base/log.h"
#include "drive/drivefs/journal.h"

namespace tundro::drivefs {

// The clock part keeps ids from different runs apart, and the sequence number separates two made
// in the same nanosecond. A clock before 1970 gives 0 for the first part.
std::string make_id(std::atomic<std::uint64_t>& sequence) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const auto seq = sequence.fetch_add(1);
    return fmt::format("{:x}-{}", ns < 0 ? 0 : static_cast<std::uint64_t>(ns), seq);
}

// Decodes each sequence to its code point so that malformed and overlong forms can be told apart
// from valid text. An empty string is valid.
bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte's high bits give the length and its low bits start the value. For E2 82 AC
        // the length is 3 and the value goes 0x2, 0x82, 0x20AC.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the name is refused before its missing bytes are read.
        if (i + len > bytes.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by length and holds the smallest value that needs it: C0 80 decodes to
        // 0, below 0x80, and is refused.
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Checks a name from the wire before it reaches the tree. Refusing "/", "." and ".." keeps each
// name a single path component, so joined paths can be split again at the slashes.
nfs::Result<std::string> name_of(std::string_view bytes) {
    if (bytes.empty() || bytes == "." || bytes == ".." ||
        bytes.find('/') != std::string_view::npos || !valid_utf8(bytes)) {
        return std::unexpected(nfs::nfsstat3::NFS3ERR_INVAL);
    }
    return std::string(bytes);
}

// Compares in lower case, so "A.TMP" counts as well. uploadable_path uses this for each component,
// which keeps matching files on this computer.
bool is_temp_name(std::string_view name) {
    std::string lower(name);
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string_view n(lower);
    for (const auto* end : {".tmp", ".temp", ".part", ".crdownload", ".download"}) {
        if (n.ends_with(end)) return true;
    }
    for (const auto* start : {"~", ".~", ".#"}) {
        if (n.starts_with(start)) return true;
    }
    // An editor's backup of the file it saves over ("notes.txt~"): it stays on this computer.
    if (n.ends_with('~')) return true;
    return n.find(".sb-") != std::string_view::npos;
}

Shared::Shared(std::filesystem::path staging_, Writes writes_, std::vector<cache::FileInfo> files_,
               Tree tree_, std::shared_ptr<cache::Stats> stats_, DriveOptions options_,
               std::uint64_t generation)
    : staging(std::move(staging_)),
      writes(std::move(writes_)),
      files(std::move(files_)),
      stats(std::move(stats_)),
      options(std::move(options_)),
      tree(std::move(tree_)),
      spool_names([folder = staging / "spool", disk = options.disk] {
          const base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          return dir && disk.sync_folder(dir.get()) == 0;
      }),
      journal_disk_(std::in_place, JournalWriter(staging, options.disk, generation),
                    std::unordered_map<FileId, Written>{}) {}

std::filesystem::path Shared::spool(std::string_view name) const {
    return staging / "spool" / name;
}

std::filesystem::path Shared::outbox(std::string_view id) const {
    return staging / "outbox" / id;
}

namespace {

// What the journal holds of one entry: a linked local folder or save, else nothing.
std::optional<JournalRecord> entry_of(const Tree& t, FileId id) {
    // Originals, Memory files, project folders and unlinked nodes have no entry: the journal
    // covers just what exists only on this computer.
    const auto* n = t.find(id);
    if (n == nullptr) return std::nullopt;
    const auto* folder = std::get_if<Folder>(&n->kind);
    const auto* local = std::get_if<Local>(&n->kind);
    if (!(folder != nullptr && folder->local) && local == nullptr) return std::nullopt;
    if (!t.linked(id)) return std::nullopt;
    if (folder != nullptr) return JournalRecord{JournalRecord::Kind::dir, {}, t.path(id)};
    auto save = local->save;
    // Applied to a copy, so the save in the tree keeps its sending id.
    if (local->snapshotting) {
        // Until its snapshot is on disk the journal keeps the save as it was: unsent.
        save.sending.reset();
        save.dirty = true;
    }
    return JournalRecord{JournalRecord::Kind::file, {t.path(id), std::move(save)}, {}};
}

template <typename W>
W written_of(const JournalRecord& r) {
    const bool dir = r.kind == JournalRecord::Kind::dir;
    // A folder is keyed by its path and a save by its spool name, so a renamed save keeps its key
    // and a folder at a new path gets another one. The line is kept to tell whether anything
    // changed.
    return W{dir, dir ? r.key : r.file.save.spool, record_line(r)};
}

// The whole journal, noting what it holds of each entry in `written`.
template <typename W>
Journal journal_of(const Tree& t, std::unordered_map<FileId, W>& written) {
    std::vector<FileId> ids;
    ids.reserve(t.nodes.size());
    for (const auto& [id, _] : t.nodes)
        ids.push_back(id);
    // Sorted so that the journal's order doesn't depend on the order of the node map.
    std::ranges::sort(ids);
    Journal j;
    // Rebuilt from nothing, which also forgets entries that have left the tree.
    written.clear();
    for (const auto id : ids) {
        auto r = entry_of(t, id);
        if (!r) continue;
        written[id] = written_of<W>(*r);
        if (r->kind == JournalRecord::Kind::dir) {
            j.dirs.push_back(std::move(r->key));
        } else {
            j.files.push_back(std::move(r->file));
        }
    }
    return j;
}

// The records that bring the journal on disk from `written` to the tree, for the entries that
// changed; `written` follows.
template <typename W>
std::vector<JournalRecord> records_of(const Tree& t, const std::set<FileId>& ids,
                                      std::unordered_map<FileId, W>& written) {
    std::vector<JournalRecord> out;
    for (const auto id : ids) {
        auto now = entry_of(t, id);
        std::optional<W> w;
        if (now) w = written_of<W>(*now);
        if (const auto was = written.find(id); was != written.end()) {
            const auto& old = was->second;
            if (w && old.dir == w->dir && old.key == w->key) {
                if (old.line == w->line) continue;  // as on disk already
            } else {
                using K = JournalRecord::Kind;
                out.push_back(JournalRecord{old.dir ? K::undir : K::drop, {}, old.key});
            }
        }
        if (now) {
            out.push_back(std::move(*now));
            // Updated before the records are on disk. If the append fails, sync_journal asks for a
            // whole journal, which rebuilds this map.
            written[id] = std::move(*w);
        } else {
            written.erase(id);
        }
    }
    return out;
}

}  // namespace

// Removes the snapshots of outcomes that the journal now holds. With 7 written, an entry noted at
// 7 goes and one noted at 8 stays: until its outcome is recorded, the journal on disk may still
// name that upload. Files are deleted after the lock is released.
void Shared::drop_snapshots(std::uint64_t written) const {
    std::vector<std::filesystem::path> gone;
    {
        auto d = done_snapshots_.lock();
        std::erase_if(*d, [&](auto& e) {
            if (e.first > written) return false;
            gone.push_back(std::move(e.second));
            return true;
        });
    }
    for (const auto& p : gone) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
    }
}

Shared::~Shared() {
    // Gets the last noted changes onto disk before the object goes.
    sync_journal();
    // Spares still in the list were never handed out for a save, so their files can go.
    for (const auto& name : *spares_.lock()) {
        std::error_code ec;
        std::filesystem::remove(spool(name), ec);
    }
}

// Hands out the name of an empty spool file whose directory entry is already synced, so a new save
// seldom has to wait for a folder sync. Spares are made in batches; of 32 made, one is returned
// and 31 are kept.
std::expected<std::string, std::string> Shared::take_spare() {
    // Enough for a burst of small files at one sync; few enough to leave little behind.
    constexpr std::size_t kBatch = 32;
    const auto take = [&]() -> std::optional<std::string> {
        auto s = spares_.lock();
        if (s->empty()) return std::nullopt;
        auto name = std::move(s->back());
        s->pop_back();
        return name;
    };
    if (auto name = take()) return std::move(*name);
    // Lets one thread make a batch while others wait, so a burst of callers doesn't make one batch
    // each.
    auto batches = batches_.lock();
    if (auto name = take()) return std::move(*name);  // made while this one waited
    std::vector<std::string> made;
    std::string why;
    for (std::size_t i = 0; i < kBatch; ++i) {
        auto name = make_id(sequence);
        const base::Fd fd(
            ::open(spool(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd) {
            why = std::strerror(errno);
            break;
        }
        made.push_back(std::move(name));
    }
    // A batch that broke off early is still used; only one with no file at all is an error.
    if (made.empty()) return std::unexpected(why);
    spool_names.note();
    if (!spool_names.sync()) {
        // Names that may not survive a crash must not be handed out, so the whole batch is
        // removed.
        for (const auto& name : made) {
            std::error_code ec;
            std::filesystem::remove(spool(name), ec);
        }
        return std::unexpected(std::string("the spool folder can't be synced"));
    }
    ++*batches;
    auto name = std::move(made.back());
    made.pop_back();
    auto s = spares_.lock();
    for (auto& m : made)
        s->push_back(std::move(m));
    return name;
}

void Shared::give_back(std::string spare) {
    spares_.lock()->push_back(std::move(spare));
}

// Asks for a complete rewrite, for changes that touch more than one known entry. Call it with the
// tree's write lock held, so that the count and the tree agree.
void Shared::save_journal(const Tree&) const {
    journal_changes_.lock()->whole = true;
    {
        const auto j = journal_.lock();  // so that a waiter cannot miss the change
        journal_noted_.fetch_add(1);
    }
    journal_cv_.notify_all();
}

void Shared::save_journal(const Tree&, FileId id) const {
    {
        // The change set is locked before the journal state, here and in journal_holds; keep that
        // order, or the two can deadlock.
        auto c = journal_changes_.lock();
        c->ids.insert(id);
        const auto j = journal_.lock();
        // fetch_add returns the old count, so the 1 makes this the number of this very change:
        // with 4 noted before, the id is stored with 5 and is on disk once written reaches 5.
        c->last_noted[id] = journal_noted_.fetch_add(1) + 1;
    }
    journal_cv_.notify_all();
}

bool Shared::journal_behind() const {
    return journal_.lock()->written < journal_noted_.load();
}

// Tells whether this entry's latest change is on disk, without waiting. It answers false while a
// whole rewrite is due, because such a change isn't listed by id, and false after a failed write.
bool Shared::journal_holds(FileId id) const {
    const auto changes = journal_changes_.lock();
    if (changes->whole) return false;
    const auto j = journal_.lock();
    if (j->failing) return false;
    // Not noted since its last write (or since the run's first, whole one): on disk.
    const auto noted = changes->last_noted.find(id);
    return noted == changes->last_noted.end() || j->written >= noted->second;
}

void Shared::mark_failed(int error) {
    // Only errors that mean the operation isn't supported or allowed turn the marks off; others,
    // such as EIO, leave them on.
    if (error != ENOTSUP && error != EOPNOTSUPP && error != EPERM) return;
    // The exchange lets just the first caller log the message.
    if (marks_work_.exchange(false)) {
        base::log(
            "journal of {}: no commit marks on this file system ({}); every COMMIT "
            "writes the journal",
            writes.project_id, std::strerror(error));
    }
}

// Sleeps until some noted change isn't written yet, or until a stop is requested.
bool Shared::wait_journal_behind(std::stop_token stop) const {
    auto j = journal_.lock();
    return j.wait(journal_cv_, std::move(stop),
                  [&](const JournalState& s) { return s.written < journal_noted_.load(); });
}

// Returns true once everything noted before the call is on disk, and false if a write made by this
// call fails. One caller writes while others wait, and a single write can serve them all. The
// tree's lock must not be held here, since the write reads the tree.
bool Shared::sync_journal() const {
    const auto target = journal_noted_.load();
    for (;;) {
        {
            auto j = journal_.lock();
            // Wakes when another caller's write has covered the target, or when nobody is writing
            // and this caller can take over.
            j.wait(journal_cv_, {},
                   [&](const JournalState& s) { return s.written >= target || !s.writing; });
            if (j->written >= target) return true;
            j->writing = true;
        }
        std::uint64_t noted = 0;
        std::expected<void, std::string> done;
        {
            auto disk = journal_disk_.lock();
            std::optional<Journal> whole;
            std::vector<JournalRecord> records;
            {
                // Noted changes happen under the write lock, so this count matches this tree.
                const auto t = tree.read();
                // May be higher than the target. With a target of 5 and 7 noted by now, this write
                // covers all 7 and also satisfies callers waiting for 6 or 7.
                noted = journal_noted_.load();
                auto changes = journal_changes_.lock();
                if (changes->whole || disk->writer.wants_snapshot()) {
                    whole = journal_of(*t, disk->written);
                } else {
                    records = records_of(*t, changes->ids, disk->written);
                }
                // Cleared while the tree is still read-locked, so a change noted during the disk
                // write lands in an empty set and is kept for the next one.
                changes->ids.clear();
                changes->whole = false;
            }
            // The tree is unlocked by now, so slow disk writes don't hold up operations on it.
            done = whole ? disk->writer.snapshot(std::move(*whole)) : disk->writer.append(records);
            // What the disk holds is unknown now: the next write is a whole journal.
            if (!done) journal_changes_.lock()->whole = true;
        }
        bool report = false;
        {
            auto j = journal_.lock();
            j->writing = false;
            if (done) {
                j->written = std::max(j->written, noted);
                if (j->failing) base::log("journal of {} written again", writes.project_id);
                j->failing = false;
            } else {
                // Only the first of several failures in a row is logged and announced; a later
                // success ends the row.
                report = !j->failing;
                j->failing = true;
            }
        }
        journal_cv_.notify_all();
        if (done) {
            drop_snapshots(noted);
            // Entries noted after this write's count stay. journal_holds takes a missing entry as
            // being on disk, so removing these keeps its answer right and the map small.
            std::erase_if(journal_changes_.lock()->last_noted,
                          [&](const auto& e) { return e.second <= noted; });
        }
        if (!done) {
            if (report) {
                base::log("journal of {}: {}", writes.project_id, done.error());
                writes.events->emit(upload::StagingFailed{
                    writes.project_id,
                    fmt::format("Saves in the drive can't be recorded: {}", done.error())});
            }
            return false;
        }
    }
}

// The first field is empty because no lock holder is involved; refuse_locked fills it with who
// holds the lock.
void Shared::refuse(const std::string& path, std::string_view op, std::string_view reason) const {
    writes.events->emit(upload::Refused{std::nullopt, writes.project_id, path, std::string(op),
                                        std::string(reason)});
}

nfs::nfsstat3 Shared::refuse_locked(const std::string& path, std::string_view op,
                                    const std::string& by) const {
    writes.events->emit(
        upload::Refused{by, writes.project_id, path, std::string(op), std::string("locked")});
    // Returned so that a caller can announce the refusal and answer the client in one statement.
    return nfs::nfsstat3::NFS3ERR_ACCES;
}

// Gives the path of the project file a node stands for: the file itself for an original, the
// replaced file for a save over one. New saves, folders and unknown ids give nothing.
std::optional<std::string> Shared::original_of(const Tree& t, FileId id) const {
    const auto* n = t.find(id);
    if (n == nullptr) return std::nullopt;
    if (const auto* o = std::get_if<Original>(&n->kind)) {
        if (o->index < files.size()) return files[o->index].path;
        return std::nullopt;
    }
    if (const auto* l = std::get_if<Local>(&n->kind); l != nullptr && l->save.original) {
        return l->save.original->path;
    }
    return std::nullopt;
}

}  // namespace tundro::drivefs
