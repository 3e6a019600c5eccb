/*
 * Keeps the record of local saves and folders in two files: a full JSON snapshot and a log of
 * one-line JSON records appended after it. A generation number ties the two together, and a log
 * whose number differs from the snapshot's is not replayed. Loading parses the snapshot, then
 * applies the log's records in order up to the first torn or unreadable one. The writer needs a
 * successful snapshot before it can append; a failed snapshot or append closes the log, so the
 * next step must be a snapshot again.
 */
#include "drive/drivefs/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/fd.h"

namespace tundro::drivefs {

namespace {

using ojson = nlohmann::ordered_json;

// None is written as an explicit null, which the reader takes the same as a missing member.
ojson optional_replaces(const std::optional<Replaces>& r) {
    return r ? to_json(*r) : ojson(nullptr);
}

ojson optional_text(const std::optional<std::string>& s) {
    return s ? ojson(*s) : ojson(nullptr);
}

// Missing and null both read as none; any other non-text value refuses the journal.
bool read_optional_text(const nlohmann::json& o, const char* key, std::optional<std::string>& out) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_optional_replaces(const nlohmann::json& o, const char* key,
                            std::optional<Replaces>& out) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    // A value that is present but can't be read fails here, and with it the whole entry, instead
    // of passing as none.
    out = read_replaces(*it);
    return out.has_value();
}

// Carries on after short writes and interrupted calls. A return of 0 counts as failure, so the
// loop can't spin without progress. On false, part of the bytes may already be in the file.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The same form serves the snapshot's "files" array and the log's "file" records, so both are read
// back by read_file_json. Members from "unfinished" on are left out when unset.
ojson file_json(const JournalFile& f) {
    ojson o;
    o["path"] = f.path;
    o["spool"] = f.save.spool;
    o["original"] = optional_replaces(f.save.original);
    o["asset"] = optional_replaces(f.save.asset);
    o["sending"] = optional_text(f.save.sending);
    o["dirty"] = f.save.dirty;
    o["failed"] = optional_text(f.save.failed);
    if (f.save.unfinished) o["unfinished"] = true;
    // The floor is stored only for an unfinished save; otherwise it is dropped here and reads back
    // as the field's default.
    if (f.save.unfinished && f.save.floor != 0) o["floor"] = f.save.floor;
    if (f.save.atime_ns) o["atime_ns"] = *f.save.atime_ns;
    if (f.save.mtime_ns) o["mtime_ns"] = *f.save.mtime_ns;
    if (f.save.mode) o["mode"] = *f.save.mode;
    return o;
}

// Path, spool and dirty must be there with the right type, and the four optional members after
// them must be well formed, or the entry is refused. The later members are lenient: a wrong type
// is skipped and the default stays.
std::optional<JournalFile> read_file_json(const nlohmann::json& f) {
    if (!f.is_object()) return std::nullopt;
    const auto path = f.find("path");
    const auto spool = f.find("spool");
    const auto dirty = f.find("dirty");
    if (path == f.end() || !path->is_string() || spool == f.end() || !spool->is_string() ||
        dirty == f.end() || !dirty->is_boolean()) {
        return std::nullopt;
    }
    JournalFile jf{path->get<std::string>(), Save{}};
    jf.save.spool = spool->get<std::string>();
    jf.save.dirty = dirty->get<bool>();
    if (!read_optional_replaces(f, "original", jf.save.original) ||
        !read_optional_replaces(f, "asset", jf.save.asset) ||
        !read_optional_text(f, "sending", jf.save.sending) ||
        !read_optional_text(f, "failed", jf.save.failed)) {
        return std::nullopt;
    }
    if (const auto u = f.find("unfinished"); u != f.end() && u->is_boolean()) {
        jf.save.unfinished = u->get<bool>();
    }
    if (const auto fl = f.find("floor"); fl != f.end() && fl->is_number_unsigned()) {
        jf.save.floor = fl->get<std::uint64_t>();
    }
    for (auto [key, out] :
         {std::pair{"atime_ns", &jf.save.atime_ns}, {"mtime_ns", &jf.save.mtime_ns}}) {
        if (const auto v = f.find(key); v != f.end() && v->is_number_integer()) {
            *out = v->get<std::int64_t>();
        }
    }
    if (const auto m = f.find("mode"); m != f.end() && m->is_number_unsigned()) {
        // Keeps the permission bits only: a stored 33188 (octal 100644) becomes 420 (octal 644).
        jf.save.mode = m->get<std::uint32_t>() & 0777U;
    }
    return jf;
}

// Reads the log's first line. The `false` passed to parse turns off exceptions, so torn text comes
// back as a discarded value and gives none.
std::optional<std::uint64_t> log_generation(std::string_view line) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto g = j.find("generation");
    if (g == j.end() || !g->is_number_unsigned()) return std::nullopt;
    return g->get<std::uint64_t>();
}

std::optional<JournalRecord> read_record(std::string_view line) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    // Exactly one member is required, since a second would leave it open which of the two names
    // the record's kind.
    if (j.is_discarded() || !j.is_object() || j.size() != 1) return std::nullopt;
    // One member: its name says what the record is.
    const auto member = j.begin();
    const std::string& key = member.key();
    const auto& value = member.value();
    using K = JournalRecord::Kind;
    if (key == "file") {
        auto f = read_file_json(value);
        if (!f) return std::nullopt;
        return JournalRecord{K::file, std::move(*f), {}};
    }
    // The other kinds carry plain text: a spool name for "drop", a folder path for "dir" and
    // "undir".
    if (!value.is_string()) return std::nullopt;
    const auto text = value.get<std::string>();
    if (key == "drop") return JournalRecord{K::drop, {}, text};
    if (key == "dir") return JournalRecord{K::dir, {}, text};
    if (key == "undir") return JournalRecord{K::undir, {}, text};
    return std::nullopt;
}

// A file that can't be opened reads as empty and leaves `bad` untouched, so the caller must set
// `bad` to false first. An empty text has no header line and therefore replays nothing.
std::string read_whole(const std::filesystem::path& file, bool& bad) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    bad = in.bad();
    return text.str();
}

// Creates `name` through a synced temporary file and a synced rename; the open file.
std::expected<base::Fd, std::string> put_in_place(const std::filesystem::path& staging,
                                                  std::string_view name, std::string_view text,
                                                  const Disk& disk) {
    const auto to = staging / name;
    auto tmp = to;
    tmp += ".tmp";
    const auto failed = [&](std::string_view step) {
        return std::unexpected(fmt::format("{} {}: {}", step, tmp.string(), std::strerror(errno)));
    };
    // O_APPEND matters to the log: the returned descriptor stays on the same file across the
    // rename, and later records are written through it at the end.
    base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666));
    if (!fd) return failed("open");
    if (!write_all(fd.get(), text)) return failed("write");
    // The contents must be on disk before the rename, or a crash could leave the final name on a
    // file with missing data.
    if (disk.sync_file(fd.get()) != 0) return failed("sync");
    if (::rename(tmp.c_str(), to.c_str()) != 0) return failed("rename");
    // Syncing the folder makes the rename itself durable. If this step fails, the error is
    // returned although the new file already stands under its final name.
    const base::Fd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || disk.sync_folder(dir.get()) != 0) return failed("sync the folder of");
    return fd;
}

// The log is folded into a new snapshot once it is past this and twice the snapshot's size, so
// snapshots cost no more than the appends they replace.
constexpr std::uint64_t kLogFloor = 256U << 10;

}  // namespace

std::string journal_text(const Journal& journal) {
    ojson j;
    j["dirs"] = ojson::array();
    for (const auto& d : journal.dirs)
        j["dirs"].push_back(d);
    j["files"] = ojson::array();
    for (const auto& f : journal.files)
        j["files"].push_back(file_json(f));
    // Generation 0 means no log belongs to this snapshot: it is left out here, and replay_log
    // refuses it.
    if (journal.generation != 0) j["generation"] = journal.generation;
    return j.dump(2);
}

// One malformed folder or file entry refuses the whole journal, so a save is not lost silently by
// skipping its entry.
std::expected<Journal, JournalProblem> parse_journal(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    const auto bad = std::unexpected(JournalProblem::unreadable);
    if (j.is_discarded() || !j.is_object()) return bad;
    const auto dirs = j.find("dirs");
    const auto files = j.find("files");
    if (dirs == j.end() || !dirs->is_array() || files == j.end() || !files->is_array()) return bad;
    Journal out;
    for (const auto& d : *dirs) {
        if (!d.is_string()) return bad;
        out.dirs.push_back(d.get<std::string>());
    }
    for (const auto& f : *files) {
        auto jf = read_file_json(f);
        if (!jf) return bad;
        out.files.push_back(std::move(*jf));
    }
    if (const auto g = j.find("generation"); g != j.end() && g->is_number_unsigned()) {
        out.generation = g->get<std::uint64_t>();
    }
    return out;
}

std::expected<Journal, JournalProblem> read_journal(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // Only a file known to be absent counts as missing. `ec` is clear when the lookup simply
        // finds nothing, so a set `ec` means the lookup failed, and that is reported as
        // unreadable.
        const bool there = std::filesystem::exists(file, ec) || ec;
        return std::unexpected(there ? JournalProblem::unreadable : JournalProblem::missing);
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(JournalProblem::unreadable);
    return parse_journal(text.str());
}

std::string record_line(const JournalRecord& record) {
    ojson j;
    switch (record.kind) {
        case JournalRecord::Kind::file:
            j["file"] = file_json(record.file);
            break;
        case JournalRecord::Kind::drop:
            j["drop"] = record.key;
            break;
        case JournalRecord::Kind::dir:
            j["dir"] = record.key;
            break;
        case JournalRecord::Kind::undir:
            j["undir"] = record.key;
            break;
    }
    // dump() without an indent escapes newlines inside strings, so the one added here is the
    // record's only one and marks it as complete.
    return j.dump() + '\n';
}

// Changes `journal` in place and returns the number of records applied. With generation 4 on both
// sides and the lines {"dir":"a"}, {"undir":"a"} and a {"dir":"b"} lacking its newline, it returns
// 2 and adds no folder.
std::size_t replay_log(Journal& journal, std::string_view text) {
    const auto next_line = [&]() -> std::optional<std::string_view> {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // torn: no newline yet
        const auto line = text.substr(0, end);
        text.remove_prefix(end + 1);
        return line;
    };
    const auto header = next_line();
    if (journal.generation == 0 || !header || log_generation(*header) != journal.generation) {
        return 0;
    }
    std::size_t applied = 0;
    while (const auto line = next_line()) {
        auto r = read_record(*line);
        // Later lines are not tried after a bad one: each record builds on those before it, so
        // skipping one could give a state that never existed.
        if (!r) break;
        using K = JournalRecord::Kind;
        auto& files = journal.files;
        auto& dirs = journal.dirs;
        switch (r->kind) {
            case K::file: {
                // Saves are matched by spool name, not by path. A record with a known spool and a
                // new path therefore moves the entry instead of adding a second.
                const auto it = std::ranges::find(
                    files, r->file.save.spool, [](const JournalFile& f) { return f.save.spool; });
                if (it != files.end()) {
                    *it = std::move(r->file);
                } else {
                    files.push_back(std::move(r->file));
                }
                break;
            }
            case K::drop:
                std::erase_if(files, [&](const JournalFile& f) { return f.save.spool == r->key; });
                break;
            case K::dir:
                // Adding a folder twice keeps one entry, so repeating the record does no harm.
                if (std::ranges::find(dirs, r->key) == dirs.end()) dirs.push_back(r->key);
                break;
            case K::undir:
                std::erase(dirs, r->key);
                break;
        }
        ++applied;
    }
    return applied;
}

// The snapshot is required and its problem is passed on to the caller. The log is optional: if it
// is absent, of another generation or fails while being read, the snapshot stands alone.
std::expected<Journal, JournalProblem> load_journal(const std::filesystem::path& staging) {
    auto journal = read_journal(staging / "journal.json");
    if (!journal) return journal;
    bool bad = false;
    const auto log = read_whole(staging / "journal.log", bad);
    if (!bad) replay_log(*journal, log);
    return journal;
}

JournalWriter::JournalWriter(std::filesystem::path staging, Disk disk, std::uint64_t generation)
    : staging_(std::move(staging)), disk_(std::move(disk)), generation_(generation) {
    // A new snapshot must never share the generation of a log left from before.
    bool bad = false;
    const auto log = read_whole(staging_ / "journal.log", bad);
    if (const auto end = log.find('\n'); end != std::string::npos) {
        if (const auto g = log_generation(std::string_view(log).substr(0, end))) {
            // Takes the higher number. If the caller passes 0 but a log of generation 7 is still
            // there, the next snapshot gets 8; counting up from 0 would in time reach 7 and replay
            // that stale log onto it.
            generation_ = std::max(generation_, *g);
        }
    }
}

// True whenever no log is open, as at the start and after a failure. Otherwise size decides: a 100
// KiB snapshot allows the log 256 KiB, a 1 MiB snapshot allows 2 MiB.
bool JournalWriter::wants_snapshot() const {
    return !log_ || log_bytes_ > std::max(kLogFloor, 2 * snapshot_bytes_);
}

std::expected<void, std::string> JournalWriter::snapshot(Journal journal) {
    // Closed first, so that a failure at any later step leaves no log open: append then refuses,
    // and wants_snapshot stays true.
    log_.reset();
    journal.generation = generation_ + 1;
    const auto text = journal_text(journal);
    if (auto done = put_in_place(staging_, "journal.json", text, disk_); !done) {
        return std::unexpected(done.error());
    }
    // The snapshot now stands: the old log, of an older generation, is ignored from here on.
    generation_ = journal.generation;
    const auto header = fmt::format("{{\"generation\":{}}}\n", generation_);
    // The log comes after the snapshot. A crash between the two leaves the new snapshot beside a
    // log of an older number, which is ignored, and the snapshot already holds everything.
    auto log = put_in_place(staging_, "journal.log", header, disk_);
    if (!log) return std::unexpected(log.error());
    log_ = std::move(*log);
    log_bytes_ = header.size();
    snapshot_bytes_ = text.size();
    return {};
}

// Writes the batch and syncs it once, so the records are durable together on success. Needs an
// open log; an empty batch on an open log succeeds without touching the disk.
std::expected<void, std::string> JournalWriter::append(std::span<const JournalRecord> records) {
    if (!log_) return std::unexpected(std::string("the journal's log is not open"));
    std::string text;
    for (const auto& r : records)
        text += record_line(r);
    if (text.empty()) return {};
    const auto path = (staging_ / "journal.log").string();
    if (!write_all(log_.get(), text) || disk_.sync_file(log_.get()) != 0) {
        // The message is built before the cut, since ftruncate may overwrite errno.
        const auto why = fmt::format("append to {}: {}", path, std::strerror(errno));
        // A torn record would end the log early at the next start: cut it, and start afresh.
        // (A failed cut is left: the next snapshot replaces the log either way.)
        [[maybe_unused]] const int cut = ::ftruncate(log_.get(), static_cast<off_t>(log_bytes_));
        log_.reset();
        return std::unexpected(why);
    }
    // Counted only after the sync, so log_bytes_ marks the end of the last good batch, which is
    // the length a failed append cuts back to.
    log_bytes_ += text.size();
    return {};
}

// Moves the snapshot out of the way under a new name and returns that path. None means it is still
// where it was, or that there was none to move.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& staging) {
    const auto from = staging / "journal.json";
    auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    // Each name already taken moves the number on by one, so a clash at 500 tries 501 next; any
    // error other than a clash ends the search at once.
    for (int tries = 0; tries < 1000; ++tries, ++ns) {
        const auto to = staging / ("journal.corrupt-" + std::to_string(ns) + ".json");
        // Never over an earlier copy: it may be the only one of older saves.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return to;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tundro::drivefs
