// The in-memory tree of one mounted project: every entry by its file id, folders listing their
// children in the order they were added. Callers hold the tree's lock; nothing here locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "drive/drivefs/upload.h"

namespace tundro::drivefs {

using FileId = std::uint64_t;
inline constexpr FileId kRoot = 1;

// A file saved into the drive; its bytes live in its spool file.
struct Save {
    std::string spool;
    std::optional<Replaces> original;  // the original it was made over
    std::optional<Replaces> asset;     // what its last upload became
    std::optional<std::string> sending;
    std::optional<std::string> failed;
    bool dirty = true;
    // Written since its last COMMIT: a crash now leaves a file its writer may not have finished.
    bool unfinished = false;
    // While unfinished: the commit mark (see marks.h) that its spool file must reach for a
    // crash to leave it counted whole; 0: none does.
    std::uint64_t floor = 0;
    // Times a program set (nanoseconds since the epoch), shown in place of the spool file's
    // until the next write, and permission bits it set; neither is a change to upload.
    std::optional<std::int64_t> atime_ns;
    std::optional<std::int64_t> mtime_ns;
    std::optional<std::uint32_t> mode;

    // What the next upload replaces: the asset when there is one, else the original.
    [[nodiscard]] std::optional<Replaces> replaces() const { return asset ? asset : original; }
    bool operator==(const Save&) const = default;
};

// A save of the spool file `spool` with nothing else known of it yet.
inline Save save_of(std::string spool, bool dirty) {
    Save s;
    s.spool = std::move(spool);
    s.dirty = dirty;
    return s;
}

struct Folder {
    std::vector<FileId> children;
    bool local = false;  // made on the drive, not listed by the app
};
struct Original {
    std::size_t index = 0;  // in the project's remote file list
    std::uint64_t size = 0;
};
// Lives only in memory: the marker file, or a hidden side file of the file manager.
struct Memory {
    std::string data;
    bool hidden = false;
};
struct Local {
    Save save;
    std::chrono::steady_clock::time_point changed;
    // In memory only: its snapshot is being copied, so the journal still shows it unsent.
    bool snapshotting = false;
    // In memory only: the spool file's folder entry is known to be on disk.
    bool entry_synced = false;
    // In memory only: counts writes and size changes that reached the spool file, and those
    // still on their way to it, so a COMMIT knows what its sync covered.
    std::uint64_t changes = 0;
    std::uint32_t changing = 0;
    // In memory only: the highest commit mark written, or being written, onto its spool file.
    std::uint64_t marked = 0;
};

using Kind = std::variant<Folder, Original, Memory, Local>;

struct Node {
    std::string name;
    Kind kind;
    FileId parent = kRoot;
};

// The id of an entry known by `key` (kind and identity: an original's path and version tag, a
// save's spool name, a folder's path): the same in every run, so that handles given out before
// a restart still name the same file. The top bit keeps these apart from counted ids.
FileId stable_id(std::string_view key);

struct Tree;
// Keys of stable ids: a listed folder by its path, a save by its spool name. A folder made on
// the drive keeps a counted id: it may be renamed, and its old path taken by another.
std::string folder_key(const Tree& t, FileId parent, std::string_view name);
std::string save_key(std::string_view spool);

struct Tree {
    std::unordered_map<FileId, Node> nodes;
    FileId next = 2;
    // Ids dropped in this run: never given again, so an old handle cannot reach another entry.
    std::unordered_set<FileId> retired;

    Tree();  // the root alone

    // With a key, the entry takes stable_id(key) unless that id is in use or retired.
    FileId add(FileId parent, std::string name, Kind kind, std::string_view key = {});
    // Unlinks and forgets the entry; its id is never given again in this run.
    void drop(FileId id);
    [[nodiscard]] std::optional<FileId> child(FileId folder, std::string_view name) const;
    [[nodiscard]] std::string path(FileId id) const;
    // Follows or makes (as local folders) every component; the root for an empty path.
    FileId dir_by_path(std::string_view rel_path);
    [[nodiscard]] bool linked(FileId id) const;
    void unlink(FileId id);
    [[nodiscard]] bool movable(FileId id) const;

    Node* find(FileId id);
    [[nodiscard]] const Node* find(FileId id) const;
};

}  // namespace tundro::drivefs
