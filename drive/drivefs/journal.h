// The journal of a project's staging folder: its local folders and its saves, the one record
// from which the next run rebuilds them. "journal.json" holds the whole journal as of its last
// compaction; "journal.log" holds the changes since, one record a line, so that recording one
// save costs one small append instead of a rewrite of every save of the project.
#pragma once

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fd.h"
#include "drive/drivefs/tree.h"

namespace tundro::drivefs {

// How written bytes and folder entries are made durable; tests put a double of the disk here.
struct Disk {
    std::function<int(int fd)> sync_file = [](int fd) { return ::fdatasync(fd); };
    std::function<int(int fd)> sync_folder = [](int fd) { return ::fsync(fd); };
    // A spool file with its commit mark.
    std::function<int(int fd)> sync_marked = [](int fd) { return ::fsync(fd); };
};

struct JournalFile {
    std::string path;
    Save save;
};

struct Journal {
    std::vector<std::string> dirs;
    std::vector<JournalFile> files;
    // Ties "journal.log" to this snapshot: a log of another generation is stale (0: none).
    std::uint64_t generation = 0;
};

// One change since the snapshot: a save as it now is (by its spool name), a save gone, a local
// folder made or gone.
struct JournalRecord {
    enum class Kind { file, drop, dir, undir };
    Kind kind = Kind::file;
    JournalFile file;  // Kind::file
    std::string key;   // the spool name (drop) or the folder's path (dir, undir)
};

enum class JournalProblem {
    missing,     // no journal yet: an empty one
    unreadable,  // there, but not a journal: its saves are unknown
};

std::string journal_text(const Journal& journal);
std::expected<Journal, JournalProblem> parse_journal(std::string_view text);
std::expected<Journal, JournalProblem> read_journal(const std::filesystem::path& file);

// One record as its line in the log, with its newline.
std::string record_line(const JournalRecord& record);
// Applies the log's records to the snapshot they follow, when the log's first line names the
// snapshot's generation; a torn or unreadable line ends the log (it was never answered as
// durable). The number of records applied.
std::size_t replay_log(Journal& journal, std::string_view log_text);
// The snapshot with the log applied: the journal as last written.
std::expected<Journal, JournalProblem> load_journal(const std::filesystem::path& staging);

// Keeps a project's journal on disk: records are appended to the log and synced; now and then
// (and first in every run) the whole journal is written as a new snapshot with an empty log.
class JournalWriter {
  public:
    // `generation`: the snapshot's as loaded; new generations go past it and the log's.
    JournalWriter(std::filesystem::path staging, Disk disk, std::uint64_t generation);

    // True when the next write must be a whole journal: first in a run, after a failed append,
    // or once the log has outgrown the snapshot.
    [[nodiscard]] bool wants_snapshot() const;
    // Writes "journal.json.tmp", syncs it, renames it over "journal.json", syncs the folder,
    // then starts a new log of the same generation the same way.
    std::expected<void, std::string> snapshot(Journal journal);
    // Appends the records and syncs the log; on failure the log is cut back to its last good
    // end and the next write is a snapshot.
    std::expected<void, std::string> append(std::span<const JournalRecord> records);

  private:
    std::filesystem::path staging_;
    Disk disk_;
    std::uint64_t generation_;
    base::Fd log_;
    std::uint64_t log_bytes_ = 0;
    std::uint64_t snapshot_bytes_ = 0;
};

// Moves an unreadable journal aside as "journal.corrupt-<time>.json", never over an earlier
// one; the path it took, or none.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& staging);

}  // namespace tundro::drivefs
