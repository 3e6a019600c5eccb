// Settling quiet saves into snapshots for the upload queue, and applying upload outcomes.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <expected>
#include <ranges>

#include "base/fd.h"
#include "common/watch/skip.h"
#include "drive/drivefs/shared.h"

namespace tundro::drivefs {

namespace {

// Folder names count as much as the file's own: "work.tmp/a.txt" is temporary because of its first
// piece.
bool temp_in_path(std::string_view path) {
    for (const auto piece : std::views::split(path, '/')) {
        if (is_temp_name(std::string_view(piece.begin(), piece.end()))) return true;
    }
    return false;
}

// Scans all nodes for the save that carries this upload id. Null means that no save waits for that
// upload any longer, for example because it was deleted meanwhile. The pointer is good only while
// the caller holds the tree's lock.
Local* save_sending(Tree& t, std::string_view id, FileId* found = nullptr) {
    for (auto& [fid, n] : t.nodes) {
        auto* l = std::get_if<Local>(&n.kind);
        if (l != nullptr && l->save.sending && *l->save.sending == id) {
            if (found != nullptr) *found = fid;
            return l;
        }
    }
    return nullptr;
}

std::string trimmed(std::string_view s) {
    // Takes an unsigned char because std::isspace is undefined for negative values, which bytes of
    // UTF-8 text can be where char is signed.
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && space(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && space(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return std::string(s);
}

// Copies `from` to `to` (replacing it) and syncs the copy; the bytes copied.
std::expected<std::uint64_t, std::string> copy_durably(const std::filesystem::path& from,
                                                       const std::filesystem::path& to,
                                                       const Disk& disk) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
    // copy_file leaves no descriptor behind, so the copy is opened again to sync it. The size is
    // read from the copy too, not from the source, which may be written to meanwhile.
    const base::Fd out(::open(to.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!out || disk.sync_file(out.get()) != 0 || ::fstat(out.get(), &st) != 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// True when no component of the path is temporary and the shared skip rule keeps it.
bool uploadable_path(std::string_view path) {
    return !temp_in_path(path) && !watch::skipped_path(path);
}

// Picks the saves that are due under the write lock, copies them with the tree unlocked, gets the
// copies and the journal onto disk, and only then queues the uploads. This order means that an
// upload in the queue has a synced snapshot and a journal record. Returns how many saves were
// picked, including those whose snapshot failed, or 0 without an uploader.
std::size_t Shared::settle_pass() {
    if (!writes.uploader) return 0;
    // Holds its own copies of what the later steps need, since the node may change or vanish once
    // the tree is unlocked.
    struct Record {
        FileId node = 0;
        std::string id, path, spool;
        std::optional<Replaces> replaces;
        std::uint64_t size = 0;
        bool copied = false;
    };
    std::vector<Record> records;
    {
        auto t = tree.write();
        const auto now = options.now();
        for (auto& [id, n] : t->nodes) {
            auto* l = std::get_if<Local>(&n.kind);
            if (l == nullptr || !t->linked(id)) continue;
            const auto path = t->path(id);
            if (!uploadable_path(path)) continue;
            // One upload at a time for each save: a save changed again while it is being sent
            // waits until outcome clears its sending id.
            if (!l->save.dirty || l->save.sending) continue;
            // Changed since its last COMMIT: its writer may have been cut off mid-save (a mount
            // that died); only a COMMIT, or a later whole save, lets it go.
            if (l->save.unfinished) continue;
            // With a quiet time of 5 s, a save last changed 3 s ago is left for a later pass.
            if (now - l->changed < writes.quiet) continue;
            auto upload_id = make_id(sequence);
            // Cleared before the copy is made, so a change marked while the copy runs sets it
            // again and a later pass sends the newer bytes.
            l->save.dirty = false;
            l->save.failed.reset();
            l->save.sending = upload_id;
            // The journal shows the upload only once its snapshot is on disk.
            l->snapshotting = true;
            records.push_back({id, std::move(upload_id), path, l->save.spool, l->save.replaces()});
        }
    }
    if (records.empty()) return 0;
    bool any_copied = false;
    for (auto& r : records) {
        const auto snapshot = outbox(r.id);
        // Copying can take long, so it is done without the tree lock, and other operations go on.
        const auto done = copy_durably(spool(r.spool), snapshot, options.disk);
        if (!done) {
            {
                auto t = tree.write();
                if (auto* n = t->find(r.node)) {
                    // Cleared before outcome notes the save; while it is set, entry_of would
                    // record the save as dirty and leave out the real state.
                    if (auto* l = std::get_if<Local>(&n->kind)) l->snapshotting = false;
                }
            }
            // Called with the tree unlocked, as outcome takes the write lock itself. It clears the
            // sending id, keeps the message on the save and has the partial copy removed later.
            outcome(r.id, Outcome{Outcome::Failed{fmt::format("snapshot: {}", done.error())}});
            continue;
        }
        r.size = *done;
        r.copied = true;
        any_copied = true;
    }
    if (any_copied) {
        // The copies' names reach the disk before the journal names them.
        const base::Fd dir(
            ::open((staging / "outbox").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // One sync of the folder covers the names of all copies made in this pass.
        const bool synced = dir && options.disk.sync_folder(dir.get()) == 0;
        {
            auto t = tree.write();
            for (const auto& r : records) {
                if (!r.copied) continue;
                if (auto* n = t->find(r.node)) {
                    // The copy is complete, so from here on the journal may show the upload id.
                    // The node is looked up by id again because it may have been removed during
                    // the copy.
                    if (auto* l = std::get_if<Local>(&n->kind)) l->snapshotting = false;
                }
                save_journal(*t, r.node);
            }
        }
        if (!synced || !sync_journal()) {
            const auto why = synced ? std::string("the journal can't be written")
                                    : fmt::format("sync {}: {}", (staging / "outbox").string(),
                                                  std::strerror(errno));
            // Without a durable journal nothing from this pass may be queued, so every copied save
            // is failed. Those whose copy failed have had their outcome already.
            for (const auto& r : records) {
                if (r.copied)
                    outcome(r.id, Outcome{Outcome::Failed{fmt::format("snapshot: {}", why)}});
            }
            return records.size();
        }
    }
    for (auto& r : records) {
        if (!r.copied) continue;
        writes.uploader->queue(UploadRequest{r.id, writes.project_id, r.path, outbox(r.id),
                                             std::move(r.replaces), r.size});
    }
    return records.size();
}

// Applies the result of one upload to the save that still carries its id. Returns false when the
// snapshot was listed for removal here, and true when it was not: either a conflict copy took
// over, or no save has that id any more.
bool Shared::outcome(const std::string& id, Outcome o) {
    // Handled before the lock below is taken, because locked_outcome locks the tree itself.
    if (auto* locked = std::get_if<Outcome::Locked>(&o.value)) {
        locked_outcome(id, std::move(*locked));
        return true;
    }
    auto t = tree.write();
    FileId fid = 0;
    auto* l = save_sending(*t, id, &fid);
    if (l == nullptr) return true;
    const auto path = t->path(fid);
    // Frees the save for its next upload: if it was marked dirty during this one, settle_pass can
    // pick it up again.
    l->save.sending.reset();
    if (const auto* sent = std::get_if<Outcome::Sent>(&o.value)) {
        l->save.asset = Replaces{path, sent->version_id, sent->asset_id};
    } else {
        // The dirty mark is left alone. settle_pass cleared it, so a failed save isn't tried again
        // until something marks it.
        l->save.failed = std::get<Outcome::Failed>(o.value).message;
    }
    save_journal(*t, fid);
    // Changes are noted under the tree's write lock: this count is this outcome's. The journal
    // task writes it within its window, sharing the write with other changes, and only then
    // drops the snapshot.
    done_snapshots_.lock()->emplace_back(journal_noted_.load(), outbox(id));
    return false;
}

// The conflict copy's name in `folder`: "stem (label[ n]).ext", or with the process id when
// every number up to 999 is taken.
std::string conflict_name(const Tree& t, FileId folder, std::optional<FileId> self,
                          std::string_view name, std::string_view user) {
    std::string stem(name);
    std::optional<std::string> ext;
    // Only a dot with text on both sides splits off an extension: "a.tar.gz" gives "a.tar" and
    // "gz", while ".env" and "notes." stay whole. For "plan.pdf" and the user "Editor" the names
    // tried are "plan (Editor's copy).pdf", then "plan (Editor's copy 2).pdf".
    if (const auto dot = name.rfind('.');
        dot != std::string_view::npos && dot != 0 && dot + 1 < name.size()) {
        stem = std::string(name.substr(0, dot));
        ext = std::string(name.substr(dot + 1));
    }
    const auto who = trimmed(user);
    const auto label = who.empty() ? std::string("copy") : fmt::format("{}'s copy", who);
    const auto candidate = [&](const std::string& l) {
        return ext ? fmt::format("{} ({}).{}", stem, l, *ext) : fmt::format("{} ({})", stem, l);
    };
    const auto free = [&](const std::string& n) {
        const auto c = t.child(folder, n);
        // A name held by the save itself counts as free, since it is about to be renamed anyway.
        return !c || (self && *c == *self);
    };
    if (auto first = candidate(label); free(first)) return first;
    for (int n = 2; n <= 999; ++n) {
        if (auto next = candidate(fmt::format("{} {}", label, n)); free(next)) return next;
    }
    return fmt::format("{} ({} {})", stem, label, ::getpid());
}

// Turns an upload refused by someone's lock into a separate file: the save gets a conflict name
// and a new upload id, the original shows again under the old name, and the bytes are queued as a
// new file that replaces nothing.
void Shared::locked_outcome(const std::string& old_id, Outcome::Locked locked) {
    if (!writes.uploader) return;
    const auto new_id = make_id(sequence);
    auto file = locked.file;
    {
        std::error_code ec;
        // The bytes move to the outbox name of the new id. If that fails they are queued from
        // where they lie.
        std::filesystem::rename(locked.file, outbox(new_id), ec);
        if (!ec) file = outbox(new_id);
    }
    std::string folder_path;
    std::string name = locked.path;
    if (const auto slash = locked.path.rfind('/'); slash != std::string::npos) {
        folder_path = locked.path.substr(0, slash);
        name = locked.path.substr(slash + 1);
    }
    std::string copy_path;
    {
        auto t = tree.write();
        FileId fid = 0;
        auto* l = save_sending(*t, old_id, &fid);
        // A save that still exists keeps the folder it is in now; otherwise the folder comes from
        // the path of the upload.
        const FileId folder = l != nullptr ? t->find(fid)->parent : t->dir_by_path(folder_path);
        const auto copy_name = conflict_name(
            *t, folder, l != nullptr ? std::optional(fid) : std::nullopt, name, writes.user_name);
        copy_path = folder_path.empty() ? copy_name : fmt::format("{}/{}", folder_path, copy_name);
        if (l != nullptr) {
            // Copied before the reset below, as it is needed to bring the original back.
            const auto original = l->save.original;
            t->unlink(fid);
            l->save.original.reset();
            l->save.asset.reset();
            l->save.failed.reset();
            // The new id replaces the old one, so the outcome of the second upload finds this
            // save.
            l->save.sending = new_id;
            t->find(fid)->name = copy_name;
            if (auto* f = t->find(folder); f != nullptr) {
                if (auto* kids = std::get_if<Folder>(&f->kind)) kids->children.push_back(fid);
            }
            // Must come after the save has given up its name; reshow_original does nothing while
            // the name is taken.
            if (original) reshow_original(*t, original->path);
        }
        save_journal(*t);
    }
    writes.events->emit(upload::Conflict{writes.project_id, locked.path, copy_path, locked.by});
    writes.uploader->queue(
        UploadRequest{new_id, writes.project_id, copy_path, file, std::nullopt, locked.size});
}

// Puts the node that a save had pushed aside back into its folder. It gives up quietly when the
// path isn't among the project's files, when no node shows it, when the node is linked already, or
// when another entry uses its name.
void Shared::reshow_original(Tree& t, const std::string& path) const {
    const auto file = std::ranges::find(files, path, &cache::FileInfo::path);
    if (file == files.end()) return;
    const auto index = static_cast<std::size_t>(file - files.begin());
    // The first original node of that file, by id.
    std::optional<FileId> node;
    for (const auto& [id, n] : t.nodes) {
        const auto* o = std::get_if<Original>(&n.kind);
        // Taking the smallest id makes the choice independent of the order in which the map is
        // walked.
        if (o != nullptr && o->index == index && (!node || id < *node)) node = id;
    }
    if (!node) return;
    const auto& n = t.nodes.at(*node);
    if (t.linked(*node) || t.child(n.parent, n.name)) return;
    if (auto* p = t.find(n.parent)) {
        if (auto* f = std::get_if<Folder>(&p->kind)) f->children.push_back(*node);
    }
}

}  // namespace tundro::drivefs
