// The journal of a project's staging folder: its local folders and its saves, the one record
// from which the next run rebuilds them.
#pragma once

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "drive/drivefs/tree.h"

namespace tundro::drivefs {

// How written bytes and folder entries are made durable; tests put a double of the disk here.
struct Disk {
    std::function<int(int fd)> sync_file = [](int fd) { return ::fdatasync(fd); };
    std::function<int(int fd)> sync_folder = [](int fd) { return ::fsync(fd); };
};

struct JournalFile {
    std::string path;
    Save save;
};

struct Journal {
    std::vector<std::string> dirs;
    std::vector<JournalFile> files;
};

enum class JournalProblem {
    missing,     // no journal yet: an empty one
    unreadable,  // there, but not a journal: its saves are unknown
};

std::string journal_text(const Journal& journal);
std::expected<Journal, JournalProblem> parse_journal(std::string_view text);
std::expected<Journal, JournalProblem> read_journal(const std::filesystem::path& file);

// Writes "journal.json.tmp", syncs it, renames it over "journal.json" and syncs the folder;
// the reason when any step fails.
std::expected<void, std::string> write_journal(const std::filesystem::path& staging,
                                               const Journal& journal, const Disk& disk = {});

// Moves an unreadable journal aside as "journal.corrupt-<time>.json", never over an earlier
// one; the path it took, or none.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& staging);

}  // namespace tundro::drivefs
