#include "engine/ledger/ledger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "base/fd.h"
#include "base/log.h"
#include "engine/ledger/ledger_sql.h"

namespace tundro {
namespace {

// SQLITE_OPEN_NOMUTEX turns off SQLite's own lock on the connection, so two threads must not use
// one connection at the same time.
constexpr int open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// How long a statement waits for another connection's lock before it fails with SQLITE_BUSY: five
// seconds.
constexpr int busy_timeout_ms = 5000;

// Runs at every open, and IF NOT EXISTS leaves existing tables as they are. A column added here
// would therefore not reach an older file; it belongs in migrations, which new files go through as
// well.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS transfers (
    id TEXT PRIMARY KEY,
    link_id TEXT NOT NULL,
    folder TEXT NOT NULL,
    title TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    finished_at INTEGER,
    state TEXT NOT NULL,
    mhl_path TEXT
);
CREATE TABLE IF NOT EXISTS files (
    transfer_id TEXT NOT NULL,
    file_key TEXT NOT NULL,
    path TEXT NOT NULL,
    size INTEGER NOT NULL,
    range_bytes INTEGER NOT NULL,
    etag TEXT,
    md5 TEXT,
    md5_at TEXT,
    state TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    position INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (transfer_id, file_key)
);
CREATE TABLE IF NOT EXISTS ranges (
    transfer_id TEXT NOT NULL,
    file_key TEXT NOT NULL,
    idx INTEGER NOT NULL,
    PRIMARY KEY (transfer_id, file_key, idx)
);
CREATE TABLE IF NOT EXISTS partial_ranges (
    transfer_id TEXT NOT NULL,
    file_key TEXT NOT NULL,
    idx INTEGER NOT NULL,
    bytes INTEGER NOT NULL,
    PRIMARY KEY (transfer_id, file_key, idx)
);
CREATE TABLE IF NOT EXISTS sends (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    org_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    link_id TEXT,
    new_link_title TEXT,
    link_title TEXT NOT NULL,
    project_name TEXT NOT NULL,
    root_name TEXT,
    destination TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    finished_at INTEGER,
    state TEXT NOT NULL,
    error TEXT,
    prepared TEXT
);
CREATE TABLE IF NOT EXISTS send_files (
    send_id TEXT NOT NULL,
    file_key TEXT NOT NULL,
    position INTEGER NOT NULL,
    local_path TEXT NOT NULL,
    rel_path TEXT NOT NULL,
    folder_path TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime INTEGER NOT NULL,
    video INTEGER NOT NULL,
    content_type TEXT NOT NULL,
    state TEXT NOT NULL,
    error TEXT,
    upload_id TEXT,
    send_ref TEXT,
    mode TEXT,
    part_size INTEGER NOT NULL DEFAULT 0,
    part_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (send_id, file_key)
);
CREATE TABLE IF NOT EXISTS send_recipients (
    send_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    user_id TEXT,
    name TEXT NOT NULL,
    email TEXT NOT NULL,
    state TEXT NOT NULL,
    error TEXT,
    PRIMARY KEY (send_id, email)
);
CREATE TABLE IF NOT EXISTS send_parts (
    send_id TEXT NOT NULL,
    file_key TEXT NOT NULL,
    part INTEGER NOT NULL,
    etag TEXT,
    size INTEGER NOT NULL,
    PRIMARY KEY (send_id, file_key, part)
);
CREATE TABLE IF NOT EXISTS watch_folders (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL,
    org_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    project_name TEXT NOT NULL,
    link_id TEXT NOT NULL,
    link_title TEXT NOT NULL,
    root_folder_id TEXT,
    state TEXT NOT NULL,
    confirmed INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS watch_files (
    watch_id TEXT NOT NULL,
    rel_path TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    state TEXT NOT NULL,
    send_id TEXT,
    at INTEGER NOT NULL,
    PRIMARY KEY (watch_id, rel_path, size, mtime_ns)
);
CREATE INDEX IF NOT EXISTS watch_files_send ON watch_files (watch_id, send_id);
)sql";

// Columns added after the first release; older files gain them, in this order, at open.
struct Migration {
    const char* table;
    const char* column;
    // Goes after the column name in ALTER TABLE. SQLite refuses to add a NOT NULL column without a
    // non-null default, and existing rows then read as that default.
    const char* declaration;
};
// Each entry is tested on its own: a file that already has the three sends columns gains just
// growing and exact_name.
constexpr Migration migrations[] = {
    {"sends", "watch_id", "TEXT"},
    {"sends", "root_folder_id", "TEXT"},
    {"sends", "members_only", "INTEGER NOT NULL DEFAULT 0"},
    {"send_files", "growing", "INTEGER NOT NULL DEFAULT 0"},
    // Rows from before it hold names as shown.
    {"watch_files", "exact_name", "INTEGER NOT NULL DEFAULT 0"},
};

// Directories whose file passed, or is undergoing, the integrity check in this process; keyed
// by the path as the caller gave it.
struct Checked {
    std::mutex mutex;
    // Compared as text, so "data" and "./data" are two entries and each gets its own check.
    std::unordered_set<std::string> dirs;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
Checked& checked() {
    static Checked set;
    return set;
}

// True when dir was not yet in the set.
bool enter_checked(const std::filesystem::path& dir) {
    Checked& set = checked();
    const std::scoped_lock lock(set.mutex);
    // Lookup and insertion are one step under the lock, so of two threads opening the same
    // directory just one gets true.
    return set.dirs.insert(dir.native()).second;
}

// The statement is finished when this returns: an open read would keep the ALTER that follows
// from waiting for other writers.
LedgerResult<bool> has_column(ledger::Connection& connection, const Migration& m) {
    // Table and column names are this file's constants, never outside input.
    auto statement = connection.query(
        fmt::format("SELECT COUNT(*) > 0 FROM pragma_table_info('{}') WHERE name = ?1", m.table),
        std::string_view(m.column));
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto ready = statement->step();
    if (!ready) return std::unexpected(std::move(ready.error()));
    // COUNT gives one row even when nothing matches, so a missing row is a fault and not a missing
    // column.
    if (!*ready) return std::unexpected(ledger::fault("query returned no rows"));
    ledger::Row row = statement->row();
    const bool present = row.flag();
    return row.finish(bool{present});
}

// The loop opens no transaction: if it stops midway, columns already added stay, and the next open
// carries on with the rest.
LedgerResult<void> migrate(ledger::Connection& connection) {
    for (const Migration& m : migrations) {
        auto present = has_column(connection, m);
        if (!present) return std::unexpected(std::move(present.error()));
        if (*present) continue;
        const std::string alter =
            fmt::format("ALTER TABLE {} ADD COLUMN {} {}", m.table, m.column, m.declaration);
        if (auto added = connection.exec(alter.c_str()); !added) {
            // Another connection may have added the column since we looked; that is no failure.
            auto now = has_column(connection, m);
            // Returns the ALTER's own error, even when the second lookup is what failed.
            if (!now || !*now) return added;
        }
    }
    return {};
}

// Returns "ok" for a sound file, otherwise a description of the first problem, since the argument
// 1 stops the check there. quick_check is faster than integrity_check because it doesn't compare
// index contents with their tables.
LedgerResult<std::string> quick_check_verdict(ledger::Connection& connection) {
    auto statement = connection.prepare("PRAGMA quick_check(1)");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto ready = statement->step();
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::unexpected(ledger::fault("query returned no rows"));
    ledger::Row row = statement->row();
    std::string text = row.text();
    return row.finish(std::move(text));
}

// The directory is entered before the check runs, so a second opener meanwhile skips it. Both
// failure paths take the entry out again, or later opens would pass without a check.
LedgerResult<void> quick_check(ledger::Connection& connection, const std::filesystem::path& dir) {
    if (!enter_checked(dir)) return {};
    auto verdict = quick_check_verdict(connection);
    if (!verdict) {
        ledger::forget_checked(dir);
        return std::unexpected(std::move(verdict.error()));
    }
    if (*verdict != "ok") {
        ledger::forget_checked(dir);
        // Every SQLite call succeeded here, so the error code is made by hand; it lets open treat
        // a bad verdict like a file SQLite couldn't read.
        return std::unexpected(LedgerError{SQLITE_CORRUPT, SQLITE_CORRUPT, std::move(*verdict)});
    }
    return {};
}

std::int64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 counts as 0, which keeps a minus sign out of the file name.
    return seconds > 0 ? seconds : 0;
}

// Renames from to to unless to exists. Falls back to link and unlink where the file system
// has no exclusive rename; both refuse an existing target.
int rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The kernel tests for the target and renames in one step, so a file that appears in between
    // can't be overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two mean the flag or the call isn't supported. Other errors, EEXIST among them, go
    // back to the caller as they are.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// With t = 1700000000, n = 1 gives "tundro-ledger.corrupt-1700000000.sqlite" and n = 2 gives
// "tundro-ledger.corrupt-1700000000-2.sqlite".
std::filesystem::path set_aside_name(const std::filesystem::path& dir, std::int64_t t, int n) {
    // Two set-asides within one second take numbered names instead of overwriting.
    if (n == 1) return dir / fmt::format("tundro-ledger.corrupt-{}.sqlite", t);
    return dir / fmt::format("tundro-ledger.corrupt-{}-{}.sqlite", t, n);
}

// Moves an unreadable file and its WAL siblings out of the way; false when the file stayed.
bool set_aside(const std::filesystem::path& dir, const LedgerError& error) {
    const std::filesystem::path file = dir / ledger::file_name;
    const std::int64_t t = unix_seconds();
    constexpr int attempts = 1000;
    // Starting at EEXIST gets the loop going; it then runs on only while names are taken. Success
    // or another error ends it, and after 1000 taken names EEXIST is still here to be reported.
    int failure = EEXIST;
    std::filesystem::path target;
    for (int n = 1; n <= attempts && failure == EEXIST; ++n) {
        target = set_aside_name(dir, t, n);
        failure = rename_exclusive(file, target);
    }
    if (failure != 0) {
        base::log("the ledger was unreadable ({}) and couldn't be set aside: {}", error.message(),
                  std::generic_category().message(failure));
        return false;
    }
    // SQLite finds these files by adding the suffix to the database's name, so they must follow it
    // to the new name. Left behind, an old WAL would lie beside the fresh database.
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path sibling = file;
        sibling += suffix;
        std::error_code ec;
        if (!std::filesystem::exists(sibling, ec)) continue;
        std::filesystem::path moved = target;
        moved += suffix;
        rename_exclusive(sibling, moved);
    }
    base::log("the ledger was unreadable ({}); set aside as {}", error.message(), target.string());
    return true;
}

// Bits that let other users in.
constexpr mode_t others = S_IRWXG | S_IRWXO;

// The ledger holds review-link addresses (whoever has one can open it), recipients' e-mail
// addresses and local paths: its file and the journal and WAL files beside it are this user's
// alone. SQLite gives the journal and WAL files the database file's mode when it makes them,
// so the database file is made 0600 here first; what an earlier version left open is
// tightened.
void keep_files_private(const std::filesystem::path& file) {
    // Without O_TRUNC an existing ledger keeps its contents, and a new empty file is a valid start
    // for SQLite. The 0600 applies only when this call creates the file.
    const base::Fd made(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
    struct stat info {};
    // The mask 07700 clears the group and other bits and keeps the owner's: 0644 becomes 0600.
    if (made && ::fstat(made.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & others) != 0) {
        (void)::fchmod(made.get(), info.st_mode & 07700);
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        std::filesystem::path sibling = file;
        sibling += suffix;
        // Without O_CREAT a missing sibling is simply skipped. O_NONBLOCK keeps the open from
        // waiting for a writer should the name be a FIFO.
        const base::Fd fd(::open(sibling.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
            (info.st_mode & others) != 0) {
            (void)::fchmod(fd.get(), info.st_mode & 07700);
        }
    }
}

}  // namespace

namespace ledger {

void forget_checked(const std::filesystem::path& dir) {
    Checked& set = checked();
    const std::scoped_lock lock(set.mutex);
    set.dirs.erase(dir.native());
}

std::expected<std::optional<unsigned>, std::error_code> keep_private(
    const std::filesystem::path& given) {
    // Turns "a/b/" into "a/b". With the trailing slash, O_NOFOLLOW below would not stop a link
    // from being followed.
    const std::filesystem::path dir = given.has_filename() ? given : given.parent_path();
    std::error_code ec;
    // The error is not read: if the parents can't be made, mkdir fails next and its errno is
    // returned. Only the last folder gets mode 0700 here.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0) return std::nullopt;
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
    // The folder itself, not a link's target: a link there is the user's own arrangement.
    const base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // Another user's folder is left alone, as changing its mode takes its owner or root.
    if ((info.st_mode & others) == 0 || info.st_uid != ::geteuid()) return std::nullopt;
    if (::fchmod(fd.get(), info.st_mode & 07700) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // info was read before fchmod, so this is the old mode without the file type bits: a 0755
    // folder returns 0755 and is now 0700.
    return static_cast<unsigned>(info.st_mode & 07777);
}

}  // namespace ledger

Ledger::Ledger(std::unique_ptr<ledger::Connection> connection)
    : connection_(std::move(connection)) {}
// Defaulted here and not in the header, where Connection is only declared and unique_ptr couldn't
// destroy it. A moved-from Ledger has no connection left.
Ledger::Ledger(Ledger&&) noexcept = default;
Ledger& Ledger::operator=(Ledger&&) noexcept = default;
Ledger::~Ledger() = default;

// Goes on even when keep_private reports an error, as it does for a folder that is a symbolic
// link.
LedgerResult<Ledger> Ledger::open_checked(const std::filesystem::path& dir) {
    (void)ledger::keep_private(dir);

    const std::filesystem::path file = dir / ledger::file_name;
    keep_files_private(file);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, open_flags, nullptr);
    // SQLite usually hands back a handle even when opening fails, so it gets its owner before rc
    // is tested, and error_of can still use it.
    ledger::DbPtr db(raw);
    if (rc != SQLITE_OK) return std::unexpected(ledger::error_of(db.get(), rc));
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);

    auto connection = std::make_unique<ledger::Connection>(std::move(db));
    // SQLite reads the file lazily, so one that is no database tends to show up here and not in
    // sqlite3_open_v2. WAL mode is stored in the file, while synchronous has to be set for each
    // connection.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
        if (auto set = connection->exec(pragma); !set) {
            return std::unexpected(std::move(set.error()));
        }
    }
    if (auto created = connection->exec(schema); !created) {
        return std::unexpected(std::move(created.error()));
    }
    // Must follow the schema, because ALTER TABLE needs the tables to exist.
    if (auto migrated = migrate(*connection); !migrated) {
        return std::unexpected(std::move(migrated.error()));
    }
    if (auto checked = quick_check(*connection, dir); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return Ledger(std::move(connection));
}

LedgerResult<Ledger> Ledger::open(const std::filesystem::path& dir) {
    auto first = open_checked(dir);
    if (first) return first;
    const int code = first.error().code;
    // Other failures, such as a lock or a full disk, say nothing about the file's contents, so the
    // ledger stays in place.
    if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) return first;
    struct stat info {};
    if (::stat((dir / ledger::file_name).c_str(), &info) != 0) return first;
    if (!set_aside(dir, first.error())) return first;
    // Calls open_checked and not open, so a second failure is returned instead of setting aside
    // file after file.
    return open_checked(dir);
}

}  // namespace tundro
