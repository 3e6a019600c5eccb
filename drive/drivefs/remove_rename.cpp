// Deletes and renames: originals stay where the project has them; saves and local folders move
// until sent; a save may take the place of a file, which is how applications save over one.
#include "drive/drivefs/drive.h"
#include "drive/drivefs/shared.h"

namespace tundro::drivefs {

using nfs::nfsstat3;

namespace {

constexpr std::string_view kNoDeleteOriginal =
    "Originals can't be deleted from the drive. Delete it in ORVEL.";
constexpr std::string_view kNoDeleteStaged = "This file is an original in ORVEL. Delete it there.";
constexpr std::string_view kNoDeleteFolder =
    "The project's folders can't be deleted from the drive.";
constexpr std::string_view kNoMove =
    "Originals, and files already sent to ORVEL, can't be moved or renamed on the drive. Do it in "
    "ORVEL.";
constexpr std::string_view kMarkerIsOurs = "This file belongs to the drive.";
constexpr std::string_view kOnlySaves = "Only a saved file can replace this one.";

// Removes only the bytes on disk; the tree node is the caller's to drop. A failed removal is
// ignored, so a leftover file doesn't stop the delete or rename.
void delete_spool(const Shared& s, const Local& l) {
    std::error_code ec;
    std::filesystem::remove(s.spool(l.save.spool), ec);
}

}  // namespace

nfs::Result<void> DriveFs::remove(nfs::fileid3 dir, std::string_view name) {
    return remove_entry(dir, name, false);
}

nfs::Result<void> DriveFs::rmdir(nfs::fileid3 dir, std::string_view name) {
    return remove_entry(dir, name, true);
}

// Runs wholly under the tree's write lock, so the checks and the drop see the same tree. Refusals
// with a reason also go out as an event through refuse, since the NFS status alone carries no
// text.
nfs::Result<void> DriveFs::remove_entry(FileId dir, std::string_view name_bytes, bool folder) {
    const auto name = name_of(name_bytes);
    if (!name) return std::unexpected(name.error());
    auto t = shared_->tree.write();
    const auto c = t->child(dir, *name);
    if (!c) return std::unexpected(nfsstat3::NFS3ERR_NOENT);
    auto& n = t->nodes.at(*c);
    // The server calls remove for files and rmdir for folders.
    if (std::holds_alternative<Folder>(n.kind) != folder) {
        return std::unexpected(folder ? nfsstat3::NFS3ERR_NOTDIR : nfsstat3::NFS3ERR_ISDIR);
    }
    // Taken while the node is still linked; the events below need it.
    const auto path = t->path(*c);
    // A visible Memory file in the root is refused without an event, while a hidden one falls
    // through to the drop below.
    if (dir == kRoot && std::holds_alternative<Memory>(n.kind) &&
        !std::get<Memory>(n.kind).hidden) {
        return std::unexpected(nfsstat3::NFS3ERR_ACCES);
    }
    if (std::holds_alternative<Original>(n.kind)) {
        shared_->refuse(path, "delete", kNoDeleteOriginal);
        return std::unexpected(nfsstat3::NFS3ERR_ACCES);
    }
    if (const auto* l = std::get_if<Local>(&n.kind)) {
        // A save that stands in for an original counts as that original, so deleting it is refused
        // as well.
        if (l->save.original) {
            shared_->refuse(path, "delete", kNoDeleteStaged);
            return std::unexpected(nfsstat3::NFS3ERR_ACCES);
        }
        delete_spool(*shared_, *l);
        // Only a save that was sent, or is being sent, is announced; one that never left this
        // computer goes without an event.
        if (l->save.asset || l->save.sending) {
            shared_->writes.events->emit(upload::RemovedLocally{shared_->writes.project_id, path});
        }
    }
    if (const auto* f = std::get_if<Folder>(&n.kind)) {
        // Checked before the folder's origin, so a project folder with children answers NOTEMPTY
        // and emits no refusal.
        if (!f->children.empty()) return std::unexpected(nfsstat3::NFS3ERR_NOTEMPTY);
        if (!f->local) {
            shared_->refuse(path, "delete", kNoDeleteFolder);
            return std::unexpected(nfsstat3::NFS3ERR_ACCES);
        }
    }
    // Dropped first and noted second: when the journal is next written the id no longer resolves
    // to an entry, which is what makes records_of write a drop or undir record for it.
    t->drop(*c);
    shared_->save_journal(*t, *c);
    return {};
}

// Works in two passes: a look under the read lock to see whether a lock on the target is needed,
// then the checks and the move under the write lock. What is replaced hands its upload identity to
// the moved save, so the next upload replaces the same file instead of making a new one.
nfs::Result<void> DriveFs::rename(nfs::fileid3 from_dir, std::string_view from_bytes,
                                  nfs::fileid3 to_dir, std::string_view to_bytes) {
    const auto from_name = name_of(from_bytes);
    const auto to_name = name_of(to_bytes);
    if (!from_name || !to_name) return std::unexpected(nfsstat3::NFS3ERR_INVAL);

    // A save replacing an original or a save needs that original's lock first.
    std::optional<FileId> gated;
    {
        const auto t = shared_->tree.read();
        const auto moved = t->child(from_dir, *from_name);
        const auto target = t->child(to_dir, *to_name);
        if (moved && target && *moved != *target && t->movable(*moved) &&
            std::holds_alternative<Local>(t->nodes.at(*moved).kind)) {
            // Set only when a movable save lands on some other existing node; other renames skip
            // the gate.
            gated = *target;
        }
    }
    if (gated) {
        if (auto g = gate("rename", *gated); !g) return std::unexpected(g.error());
    }

    // The tree was unlocked while the gate ran, so the nodes found before may be gone or renamed.
    // Everything is looked up and checked again here.
    auto t = shared_->tree.write();
    const auto moved = t->child(from_dir, *from_name);
    if (!moved) return std::unexpected(nfsstat3::NFS3ERR_NOENT);
    const auto moved_path = t->path(*moved);
    const auto* to = t->find(to_dir);
    if (to == nullptr || !std::holds_alternative<Folder>(to->kind)) {
        return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    }
    if (!t->movable(*moved)) {
        shared_->refuse(moved_path, "rename", kNoMove);
        return std::unexpected(nfsstat3::NFS3ERR_ACCES);
    }
    // A folder cannot go into itself or below itself.
    for (FileId at = to_dir, steps = 0; at != kRoot && steps <= t->nodes.size(); ++steps) {
        // Walks from the target folder up to the root. Moving "a" into "a/b" visits b, then a,
        // which is the moved node, and stops with INVAL. The step count bounds the walk by the
        // number of nodes, so a ring of parents can't hang it.
        if (at == *moved) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
        const auto* n = t->find(at);
        if (n == nullptr) break;
        at = n->parent;
    }
    auto& mn = t->nodes.at(*moved);
    std::optional<FileId> replaced;
    if (const auto target = t->child(to_dir, *to_name)) {
        replaced = target;
        // Renaming an entry onto itself succeeds and changes nothing; going on would drop the node
        // that is being moved.
        if (*target == *moved) return {};
        const auto target_path = t->path(*target);
        auto& tn = t->nodes.at(*target);
        // Folders neither replace nor get replaced, not even empty ones.
        if (std::holds_alternative<Folder>(mn.kind) || std::holds_alternative<Folder>(tn.kind)) {
            return std::unexpected(nfsstat3::NFS3ERR_EXIST);
        }
        if (const auto* m = std::get_if<Memory>(&tn.kind); m != nullptr && !m->hidden) {
            shared_->refuse(target_path, "rename", kMarkerIsOurs);
            return std::unexpected(nfsstat3::NFS3ERR_ACCES);
        }
        // A hidden Memory file skips this block: any moved file may take its place, and there is
        // no upload state to inherit.
        if (!std::holds_alternative<Memory>(tn.kind)) {
            auto* ml = std::get_if<Local>(&mn.kind);
            if (ml == nullptr) {
                shared_->refuse(target_path, "rename", kOnlySaves);
                return std::unexpected(nfsstat3::NFS3ERR_ACCES);
            }
            if (const auto* o = std::get_if<Original>(&tn.kind)) {
                const auto& info = shared_->files.at(o->index);
                // The save now stands for this original, with its path and tag as the base it
                // replaces. Its own asset and running upload belonged to its former name and are
                // forgotten.
                ml->save.original = Replaces{info.path, info.tag, std::nullopt};
                ml->save.asset.reset();
                ml->save.sending.reset();
            } else {
                const auto& tl = std::get<Local>(tn.kind);
                // The moved save carries on from where the replaced one stood. If an upload of the
                // target is running, its id moves along too, so outcome finds this save when the
                // result comes in; the target itself is dropped below, which keeps the id on one
                // save.
                ml->save.original = tl.save.original;
                ml->save.asset = tl.save.asset;
                ml->save.sending = tl.save.sending;
            }
            // The inherited state describes the old bytes, so the new ones must be sent. The fresh
            // time starts the quiet period again before settle_pass picks the save up.
            ml->save.dirty = true;
            ml->changed = shared_->now();
        }
        if (const auto* tl = std::get_if<Local>(&tn.kind)) {
            // A replaced save is gone for good, bytes and node. An original is only unlinked: its
            // node stays in the tree so that reshow_original can put it back after a conflict.
            delete_spool(*shared_, *tl);
            t->drop(*target);
        } else {
            t->unlink(*target);
        }
    }
    // Taken out of the old folder while the node's parent and name still point there.
    t->unlink(*moved);
    auto& moved_node = t->nodes.at(*moved);
    moved_node.name = *to_name;
    moved_node.parent = to_dir;
    if (auto* l = std::get_if<Local>(&moved_node.kind)) l->changed = shared_->now();
    std::get<Folder>(t->find(to_dir)->kind).children.push_back(*moved);
    if (std::holds_alternative<Folder>(moved_node.kind)) {
        shared_->save_journal(*t);  // every path below it changed
    } else {
        shared_->save_journal(*t, *moved);
        // The replaced entry is noted as well, or the journal would keep a record of a save that
        // no longer exists.
        if (replaced) shared_->save_journal(*t, *replaced);
    }
    // sync_journal takes the tree's read lock itself, so calling it with the write lock held would
    // deadlock.
    t.unlock();
    // The new name is answered once the journal holds it.
    if (!shared_->sync_journal()) return std::unexpected(nfsstat3::NFS3ERR_IO);
    return {};
}

}  // namespace tundro::drivefs
