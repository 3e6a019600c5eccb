/*
 * Keeps a whole file system in memory as one map from inode number to node, in which a node
 * records its parent and a folder lists its children by number. Operations on the tree take its
 * lock once and hold it until they return, so checks and the change that follows act on the same
 * state. Calls that change names first refuse malformed ones, then announce the change, and only
 * then lock. Numbers come from a rising counter, so the handle of a removed entry turns stale
 * instead of naming a later one.
 */
#include "nfs/testing/memory_fs.h"

#include <algorithm>
#include <cstring>

namespace tundro::nfs::testing {

namespace {

// Such names could not be reached once stored: lookup answers "." and ".." itself, and find splits
// paths at slashes and skips empty parts.
bool bad_name(std::string_view name) {
    return name.empty() || name == "." || name == ".." || name.find('/') != name.npos ||
           name.find('\0') != name.npos;
}

}  // namespace

// The root goes in directly, since add needs a parent to attach to. Its number 1 is where find
// starts and where the walk in rename stops, so next must never hand it out.
MemoryFs::MemoryFs(Capabilities caps, std::uint64_t fsid) : caps_(caps), fsid_(fsid) {
    Node root;
    root.dir = true;
    tree_.lock()->nodes.emplace(1, std::move(root));
}

// The caller holds the lock and has checked that parent is a folder without an entry of this name;
// nothing is checked here.
fileid3 MemoryFs::Tree::add(fileid3 parent, std::string_view name, bool dir) {
    const auto id = next++;
    Node node;
    node.name = name;
    node.parent = parent;
    node.dir = dir;
    node.mode = dir ? 0755 : 0644;
    nodes.emplace(id, std::move(node));
    // Children stay in the order they were added, which is the order readdir pages through.
    nodes.at(parent).children.push_back(id);
    return id;
}

// Detaches the entry from its parent's list but leaves the node in the map, so a removal must
// erase it afterwards and rename can attach it elsewhere. It relies on the node's parent still
// being the old folder.
void MemoryFs::Tree::unlink(fileid3 id) {
    auto& siblings = nodes.at(nodes.at(id).parent).children;
    std::erase(siblings, id);
}

// Fills the tree directly, without the name check or the change hook; an unknown parent throws
// instead of giving an NFS error.
fileid3 MemoryFs::add_dir(fileid3 parent, const std::string& name) {
    auto tree = tree_.lock();
    return tree->add(parent, name, true);
}

fileid3 MemoryFs::add_file(fileid3 parent, const std::string& name, std::string_view bytes) {
    auto tree = tree_.lock();
    const auto id = tree->add(parent, name, false);
    tree->nodes.at(id).data = bytes;
    return id;
}

// An unknown dir, a file and a missing name all give none, so callers that report these
// differently test dir first.
std::optional<fileid3> MemoryFs::Tree::child(fileid3 dir, std::string_view name) const {
    const auto it = nodes.find(dir);
    if (it == nodes.end() || !it->second.dir) return std::nullopt;
    for (const auto id : it->second.children) {
        if (nodes.at(id).name == name) return id;
    }
    return std::nullopt;
}

// Empty parts are skipped: "/a//b" looks up "a" and then "b", while "" and "/" both give the root.
std::optional<fileid3> MemoryFs::Tree::find(const std::string& path) const {
    fileid3 at = 1;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without a further slash, npos is cut to the path's length; start then becomes one more
        // than that and ends the loop.
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) {
            const auto found = child(at, std::string_view(path).substr(start, end - start));
            if (!found) return std::nullopt;
            at = *found;
        }
        start = end + 1;
    }
    return at;
}

std::optional<std::string> MemoryFs::contents(const std::string& path) const {
    auto tree = tree_.lock();
    const auto id = tree->find(path);
    if (!id || tree->nodes.at(*id).dir) return std::nullopt;
    return tree->nodes.at(*id).data;
}

bool MemoryFs::exists(const std::string& path) const {
    auto tree = tree_.lock();
    return tree->find(path).has_value();
}

// Folders report a fixed size and link count, whatever they contain.
fattr3 MemoryFs::attr_of(fileid3 id, const Node& node) const {
    fattr3 a;
    a.type = node.dir ? ftype3::NF3DIR : ftype3::NF3REG;
    a.mode = node.mode;
    a.nlink = node.dir ? 2 : 1;
    a.size = node.dir ? 4096 : node.data.size();
    a.used = a.size;
    a.fsid = fsid_;
    a.fileid = id;
    return a;
}

Result<fileid3> MemoryFs::lookup(fileid3 dir, std::string_view name) {
    auto tree = tree_.lock();
    const auto it = tree->nodes.find(dir);
    if (it == tree->nodes.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    if (!it->second.dir) return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    if (name == ".") return dir;
    if (name == "..") return it->second.parent;
    if (auto id = tree->child(dir, name)) return *id;
    return std::unexpected(nfsstat3::NFS3ERR_NOENT);
}

Result<fattr3> MemoryFs::getattr(fileid3 id) {
    // The hook runs before the lock is taken, so a change it makes to the tree is seen by the
    // search below.
    if (before_getattr) before_getattr(id);
    auto tree = tree_.lock();
    const auto it = tree->nodes.find(id);
    if (it == tree->nodes.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    return attr_of(id, it->second);
}

Result<fattr3> MemoryFs::setattr(fileid3 id, const sattr3& attr) {
    auto tree = tree_.lock();
    const auto it = tree->nodes.find(id);
    if (it == tree->nodes.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    // The size comes first because it can be refused, and a refused call must leave the mode
    // untouched. Growing a file fills it with zero bytes.
    if (attr.size) {
        if (it->second.dir) return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
        if (*attr.size > max_file_size) return std::unexpected(nfsstat3::NFS3ERR_FBIG);
        it->second.data.resize(*attr.size);
    }
    // Keeps the permission, setuid, setgid and sticky bits and drops file type bits: 0100644
    // becomes 0644.
    if (attr.mode) it->second.mode = *attr.mode & 07777;
    return attr_of(id, it->second);
}

Result<ReadResult> MemoryFs::read(fileid3 id, std::uint64_t offset, std::span<std::byte> out) {
    if (before_read) before_read(id);
    auto tree = tree_.lock();
    const auto it = tree->nodes.find(id);
    if (it == tree->nodes.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    if (it->second.dir) return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
    const auto& data = it->second.data;
    // Clamping start keeps the subtraction below from wrapping. In a file of 10 bytes, offset 8
    // with room for 4 copies 2 bytes and reports the end; offset 20 copies none and reports the
    // end too.
    const auto start = std::min<std::uint64_t>(offset, data.size());
    const auto n = std::min<std::uint64_t>(out.size(), data.size() - start);
    std::memcpy(out.data(), data.data() + start, n);
    return ReadResult{n, start + n >= data.size()};
}

Result<fattr3> MemoryFs::write(fileid3 id, std::uint64_t offset, std::span<const std::byte> bytes) {
    auto tree = tree_.lock();
    const auto it = tree->nodes.find(id);
    if (it == tree->nodes.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    if (it->second.dir) return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
    // Subtracting from the limit avoids a sum that could wrap for a huge offset, and makes offset
    // plus size safe to compute below.
    if (offset > max_file_size || bytes.size() > max_file_size - offset) {
        return std::unexpected(nfsstat3::NFS3ERR_FBIG);
    }
    auto& data = it->second.data;
    // Writing 2 bytes at offset 5 of a 3-byte file makes it 7 bytes long, with zeros at 3 and 4; a
    // write inside the file keeps the bytes after it.
    if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size());
    std::memcpy(data.data() + offset, bytes.data(), bytes.size());
    return attr_of(id, it->second);
}

Result<std::pair<fileid3, fattr3>> MemoryFs::create(fileid3 dir, std::string_view name,
                                                    const sattr3& attr) {
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    changing(name);
    auto tree = tree_.lock();
    const auto it = tree->nodes.find(dir);
    if (it == tree->nodes.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    if (!it->second.dir) return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    // An existing file is reused with its number, and keeps its contents unless a size is given.
    auto id = tree->child(dir, name);
    if (id && tree->nodes.at(*id).dir) return std::unexpected(nfsstat3::NFS3ERR_EXIST);
    if (!id) id = tree->add(dir, name, false);
    auto& node = tree->nodes.at(*id);
    if (attr.size && *attr.size > max_file_size) return std::unexpected(nfsstat3::NFS3ERR_FBIG);
    if (attr.size) node.data.resize(*attr.size);
    return std::pair{*id, attr_of(*id, node)};
}

Result<fileid3> MemoryFs::create_exclusive(fileid3 dir, std::string_view name) {
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    changing(name);
    auto tree = tree_.lock();
    const auto it = tree->nodes.find(dir);
    if (it == tree->nodes.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    if (!it->second.dir) return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    // The test and the add share one lock, so of two callers racing for a name only one succeeds.
    if (tree->child(dir, name)) return std::unexpected(nfsstat3::NFS3ERR_EXIST);
    return tree->add(dir, name, false);
}

Result<std::pair<fileid3, fattr3>> MemoryFs::mkdir(fileid3 dir, std::string_view name,
                                                   const sattr3& attr) {
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    changing(name);
    auto tree = tree_.lock();
    const auto it = tree->nodes.find(dir);
    if (it == tree->nodes.end() || !it->second.dir)
        return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    if (tree->child(dir, name)) return std::unexpected(nfsstat3::NFS3ERR_EXIST);
    const auto id = tree->add(dir, name, true);
    auto& node = tree->nodes.at(id);
    if (attr.mode) node.mode = *attr.mode & 07777;
    return std::pair{id, attr_of(id, node)};
}

// Called before locking, so the hook can act on the tree first. The count includes operations that
// fail afterwards, but not those refused for a malformed name.
void MemoryFs::changing(std::string_view name) {
    ++changes;
    if (before_change) before_change(name);
}

Result<void> MemoryFs::remove_entry(fileid3 dir, std::string_view name, bool folder) {
    if (bad_name(name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    changing(name);
    auto tree = tree_.lock();
    const auto id = tree->child(dir, name);
    if (!id) return std::unexpected(nfsstat3::NFS3ERR_NOENT);
    const auto& node = tree->nodes.at(*id);
    if (node.dir != folder) {
        return std::unexpected(folder ? nfsstat3::NFS3ERR_NOTDIR : nfsstat3::NFS3ERR_ISDIR);
    }
    // Files have no children, so this stops only folders.
    if (!node.children.empty()) return std::unexpected(nfsstat3::NFS3ERR_NOTEMPTY);
    // Detaching reads the parent from the node, so it must precede the erase, which also leaves
    // the node reference dangling.
    tree->unlink(*id);
    tree->nodes.erase(*id);
    return {};
}

Result<void> MemoryFs::remove(fileid3 dir, std::string_view name) {
    return remove_entry(dir, name, false);
}

Result<void> MemoryFs::rmdir(fileid3 dir, std::string_view name) {
    return remove_entry(dir, name, true);
}

Result<void> MemoryFs::rename(fileid3 from_dir, std::string_view from_name, fileid3 to_dir,
                              std::string_view to_name) {
    if (bad_name(from_name) || bad_name(to_name)) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    changing(from_name);
    auto tree = tree_.lock();
    const auto id = tree->child(from_dir, from_name);
    if (!id) return std::unexpected(nfsstat3::NFS3ERR_NOENT);
    const auto to = tree->nodes.find(to_dir);
    if (to == tree->nodes.end() || !to->second.dir)
        return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    // Walks from the target folder up to the root and refuses to move a folder into itself or
    // below itself, which would cut a loop off from the tree. Moving a into a/b starts at b,
    // reaches a and stops.
    for (auto at = to_dir; at != 1; at = tree->nodes.at(at).parent) {
        if (at == *id) return std::unexpected(nfsstat3::NFS3ERR_INVAL);
    }
    if (const auto old = tree->child(to_dir, to_name)) {
        // Renaming an entry to its own name must end here, or the code below would erase the entry
        // being moved.
        if (*old == *id) return {};
        if (tree->nodes.at(*old).dir || tree->nodes.at(*id).dir) {
            return std::unexpected(nfsstat3::NFS3ERR_EXIST);
        }
        tree->unlink(*old);
        tree->nodes.erase(*old);
    }
    // Must come before parent is overwritten, since unlink uses it to find the old list. The entry
    // then goes last in its new folder's list, even when the folder is the same.
    tree->unlink(*id);
    auto& node = tree->nodes.at(*id);
    node.name = to_name;
    node.parent = to_dir;
    tree->nodes.at(to_dir).children.push_back(*id);
    return {};
}

Result<ReadDirResult> MemoryFs::readdir(fileid3 dir, fileid3 start_after, std::size_t max_entries) {
    auto tree = tree_.lock();
    const auto it = tree->nodes.find(dir);
    if (it == tree->nodes.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    if (!it->second.dir) return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    const auto& children = it->second.children;
    std::size_t start = 0;
    // A position is the number of the last entry returned, with 0 for the beginning. With children
    // 5, 7 and 9, start_after 5 resumes at index 1. If that entry has left the folder, the place
    // is lost and the client gets a bad cookie error.
    if (start_after != 0) {
        const auto pos = std::ranges::find(children, start_after);
        if (pos == children.end()) return std::unexpected(nfsstat3::NFS3ERR_BAD_COOKIE);
        start = static_cast<std::size_t>(pos - children.begin()) + 1;
    }
    ReadDirResult result;
    for (auto i = start; i < children.size() && result.entries.size() < max_entries; ++i) {
        const auto& node = tree->nodes.at(children[i]);
        result.entries.push_back({children[i], node.name, attr_of(children[i], node)});
    }
    // With those children, one entry read from index 1 gives 2 of 3, so more follow; one read from
    // index 2 gives 3 and ends the listing.
    result.end = start + result.entries.size() >= children.size();
    return result;
}

nfs_fh3 MemoryFs::id_to_fh(fileid3 id) {
    return pack_handle(fsid_, id);
}

Result<fileid3> MemoryFs::fh_to_id(std::span<const std::byte> fh) {
    const auto id = unpack_handle(fsid_, fh);
    // A handle that does not unpack for this fsid returns with the error from unpack_handle; one
    // that does must still name a living node.
    if (!id) return id;
    auto tree = tree_.lock();
    if (!tree->nodes.contains(*id)) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    return id;
}

}  // namespace tundro::nfs::testing
