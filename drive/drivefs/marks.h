// Commit marks: what a COMMIT writes onto a small save's spool file, in an extended attribute,
// and makes durable with the file's bytes in the same sync: a count, and the size and hash of
// the bytes it covers. After a crash, a save that the journal holds as unfinished counts as
// whole when its spool file's mark reached the save's `floor` and still matches the bytes
// (metadata can reach the disk before the bytes of an overwrite); so a COMMIT needs no journal
// write of its own when the journal already holds the save as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tundro::drivefs {

struct Mark {
    std::uint64_t count = 0;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    bool operator==(const Mark&) const = default;
};

// Files past this size are not marked: hashing them at every COMMIT would cost more than the
// journal write it saves.
inline constexpr std::uint64_t kMarkedMax = 1U << 20;

// The spool file's mark; none when it has none or it does not read.
std::optional<Mark> read_mark(const std::filesystem::path& file);
std::optional<Mark> read_mark(int fd);
// The mark `count` for the bytes of the open file now; none when it is too big or unreadable.
std::optional<Mark> mark_of(int fd, std::uint64_t count);
// Sets the mark (errno on failure); durable only with a sync of the file that keeps its
// metadata (`Disk::sync_marked`).
bool write_mark(int fd, const Mark& mark);
void clear_mark(int fd);
// Whether the file holds the bytes the mark was made for.
bool mark_matches(const std::filesystem::path& file, const Mark& mark);

}  // namespace tundro::drivefs
