/*
 * Keeps a project's entries in one flat map from id to node, with every link stored twice: the
 * child names its parent, and the parent's folder lists the child. add() writes both sides,
 * unlink() removes only the folder's side, and drop() removes that side and then the node. child()
 * goes down through the folder lists, while path() climbs the parent ids and so still names an
 * entry that was unlinked. Ids come from a hash of a key or from a counter.
 */
#include "drive/drivefs/tree.h"

#include <algorithm>
#include <ranges>

#include "base/hash.h"

namespace tundro::drivefs {

Tree::Tree() {
    // The root is its own parent, so upward walks must stop on kRoot itself and not on a missing
    // parent.
    nodes.emplace(kRoot, Node{"", Folder{}, kRoot});
}

// The pointer stays good while other entries come and go, since an unordered_map does not move its
// elements; it dies with its own entry.
Node* Tree::find(FileId id) {
    const auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
}

const Node* Tree::find(FileId id) const {
    const auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
}

std::string folder_key(const Tree& t, FileId parent, std::string_view name) {
    const auto at = t.path(parent);
    std::string key("d/");
    key += at;
    // The root's path is empty, so "docs" there gives "d/docs", while under "a/b" it gives
    // "d/a/b/docs".
    if (!at.empty()) key += '/';
    key += name;
    return key;
}

std::string save_key(std::string_view spool) {
    return "s/" + std::string(spool);
}

FileId stable_id(std::string_view key) {
    return base::fnv1a64(key) | (FileId{1} << 63);
}

FileId Tree::add(FileId parent, std::string name, Kind kind, std::string_view key) {
    FileId id = 0;
    if (!key.empty()) {
        id = stable_id(key);
        // A hash already in use, or dropped earlier in this run, falls back to a counted id; 0
        // serves here as "no id yet".
        if (nodes.contains(id) || retired.contains(id)) id = 0;
    }
    if (id == 0) id = next++;
    nodes.emplace(id, Node{std::move(name), std::move(kind), parent});
    if (auto* p = find(parent)) {
        if (auto* f = std::get_if<Folder>(&p->kind)) f->children.push_back(id);
    }
    return id;
}

std::optional<FileId> Tree::child(FileId folder, std::string_view name) const {
    const auto* n = find(folder);
    if (n == nullptr) return std::nullopt;
    const auto* f = std::get_if<Folder>(&n->kind);
    if (f == nullptr) return std::nullopt;
    for (const auto c : f->children) {
        const auto* cn = find(c);
        // add() does not refuse a name twice in one folder; the entry added first wins here.
        if (cn != nullptr && cn->name == name) return c;
    }
    return std::nullopt;
}

std::string Tree::path(FileId id) const {
    std::vector<const std::string*> names;
    // A parent chain can loop only through a corrupted tree; the node count bounds the walk.
    for (std::size_t steps = 0; id != kRoot && steps <= nodes.size(); ++steps) {
        const auto* n = find(id);
        if (n == nullptr) break;
        names.push_back(&n->name);
        id = n->parent;
    }
    std::string out;
    for (const auto* name : std::views::reverse(names)) {
        if (!out.empty()) out += '/';
        out += *name;
    }
    return out;
}

FileId Tree::dir_by_path(std::string_view rel_path) {
    FileId at = kRoot;
    for (const auto piece : std::views::split(rel_path, '/')) {
        const std::string_view name(piece.begin(), piece.end());
        // Empty pieces are skipped, so "/a//b/" leads to the same folder as "a/b".
        if (name.empty()) continue;
        if (const auto c = child(at, name)) {
            at = *c;
        } else {
            at = add(at, std::string(name), Folder{{}, true});
        }
    }
    return at;
}

bool Tree::linked(FileId id) const {
    for (std::size_t steps = 0; steps <= nodes.size(); ++steps) {
        if (id == kRoot) return true;
        const auto* n = find(id);
        if (n == nullptr) return false;
        const auto* p = find(n->parent);
        if (p == nullptr) return false;
        const auto* f = std::get_if<Folder>(&p->kind);
        // Both sides of the link must agree at every level up to the root, so an entry below an
        // unlinked folder counts as unlinked too.
        if (f == nullptr || std::ranges::find(f->children, id) == f->children.end()) return false;
        id = n->parent;
    }
    return false;
}

void Tree::drop(FileId id) {
    // Must come before the erase, because unlink() reads the parent from the node.
    unlink(id);
    if (nodes.erase(id) > 0) retired.insert(id);
}

void Tree::unlink(FileId id) {
    const auto* n = find(id);
    if (n == nullptr) return;
    auto* p = find(n->parent);
    if (p == nullptr) return;
    if (auto* f = std::get_if<Folder>(&p->kind)) std::erase(f->children, id);
}

bool Tree::movable(FileId id) const {
    const auto* n = find(id);
    if (n == nullptr) return false;
    return std::visit(
        [&](const auto& k) -> bool {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Folder>) {
                // An empty local folder is movable, and one child that is not movable holds back
                // every folder above it. The root is not local, so it never is.
                return k.local && std::ranges::all_of(
                                      k.children, [&](FileId c) { return c != id && movable(c); });
            } else if constexpr (std::is_same_v<K, Original>) {
                return false;
            } else if constexpr (std::is_same_v<K, Memory>) {
                return k.hidden;
            } else {
                // A save qualifies only while the app's side knows nothing of it: not made over an
                // original, not uploaded before and not being sent.
                return !k.save.original && !k.save.asset && !k.save.sending;
            }
        },
        n->kind);
}

}  // namespace tundro::drivefs
