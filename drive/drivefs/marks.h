// Commit marks: a number a COMMIT writes onto a save's spool file, in an extended attribute,
// and makes durable with the file's bytes in the same sync. After a crash, a save that the
// journal holds as unfinished counts as whole when its spool file's mark reached the save's
// `floor`; so a COMMIT needs no journal write of its own when the journal already holds the
// save as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tundro::drivefs {

// The spool file's mark; none when it has none or it cannot be read.
std::optional<std::uint64_t> read_mark(const std::filesystem::path& file);
std::optional<std::uint64_t> read_mark(int fd);
// Sets the mark (errno on failure); durable only with a sync of the file that keeps its
// metadata (`Disk::sync_marked`).
bool write_mark(int fd, std::uint64_t mark);

}  // namespace tundro::drivefs
