// Watch-folder records: the folders and the file versions each has handed over.
#include <utility>

#include "engine/ledger/ledger.h"
#include "engine/ledger/ledger_sql.h"

namespace tundro {
namespace {

// The watch column list, in the order of WatchRow; a macro so the statements stay literals.
#define TUNDRO_WATCH_COLUMNS                                                                   \
    "id, path, org_id, project_id, project_name, link_id, link_title, root_folder_id, state, " \
    "confirmed, created_at"

// Storing a known id changes only the link title, root folder, state and confirmed flag; path,
// organisation, project, link id and creation time keep their first values. The update happens in
// place, so the row keeps its rowid and with it its place among folders created at the same time.
constexpr std::string_view put_watch_sql =
    "INSERT INTO watch_folders (" TUNDRO_WATCH_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT(id) DO UPDATE SET link_title = excluded.link_title, "
    "root_folder_id = excluded.root_folder_id, state = excluded.state, "
    "confirmed = excluded.confirmed";
constexpr std::string_view watches_sql =
    "SELECT " TUNDRO_WATCH_COLUMNS " FROM watch_folders ORDER BY created_at, rowid";

#undef TUNDRO_WATCH_COLUMNS

// Unlike the folder upsert, a conflicting row is deleted and inserted anew, so every column takes
// the new value, including an unset send_id.
constexpr std::string_view put_watch_file_sql =
    "INSERT OR REPLACE INTO watch_files (watch_id, rel_path, size, mtime_ns, state, send_id, at, "
    "exact_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view watch_files_sql =
    "SELECT rel_path, size, mtime_ns, state, send_id, at, exact_name FROM watch_files "
    "WHERE watch_id = ?1 ORDER BY at, rowid";

// Members of a braced list are evaluated in the order written, so each read takes the next column;
// the order here must match the SELECT in watch_files_sql. All reads are done before finish()
// looks for a fault.
LedgerResult<WatchFileRow> watch_file_row(ledger::Row& r) {
    return r.finish(WatchFileRow{
        .rel_path = r.text(),
        .size = r.integer(),
        .mtime_ns = r.integer(),
        .state = r.text(),
        .send_id = r.optional_text(),
        .at = r.integer(),
        .exact_name = r.flag(),
    });
}

}  // namespace

// Eleven reads in the order of TUNDRO_WATCH_COLUMNS. Swapping two text columns would raise no
// fault, since only the kind of value is checked.
LedgerResult<WatchRow> Ledger::watch_row(ledger::Row& r) {
    return r.finish(WatchRow{
        .id = r.text(),
        .path = r.text(),
        .org_id = r.text(),
        .project_id = r.text(),
        .project_name = r.text(),
        .link_id = r.text(),
        .link_title = r.text(),
        .root_folder_id = r.optional_text(),
        .state = r.text(),
        .confirmed = r.flag(),
        .created_at = r.integer(),
    });
}

// The arguments fill ?1 to ?11 by position. A wrong count is reported when the call runs, not when
// it is compiled.
LedgerResult<void> Ledger::put_watch(const WatchRow& row) {
    return connection_->run(put_watch_sql, row.id, row.path, row.org_id, row.project_id,
                            row.project_name, row.link_id, row.link_title, row.root_folder_id,
                            row.state, row.confirmed, row.created_at);
}

// One row that cannot be read fails the whole list.
LedgerResult<std::vector<WatchRow>> Ledger::watches() {
    auto s = connection_->query(watches_sql);
    if (!s) return std::unexpected(std::move(s.error()));
    return s->collect(&Ledger::watch_row);
}

// Rows in sends stay and only lose their watch_id. Each statement takes the id as its one
// parameter, and the first failure ends the loop.
LedgerResult<void> Ledger::remove_watch(std::string_view watch_id) {
    for (const std::string_view sql : {
             "DELETE FROM watch_files WHERE watch_id = ?1",
             "DELETE FROM watch_folders WHERE id = ?1",
             "UPDATE sends SET watch_id = NULL WHERE watch_id = ?1",
         }) {
        if (auto done = connection_->run(sql, watch_id); !done) return done;
    }
    return {};
}

// Stores all the files or none. It begins its own transaction, and SQLite refuses a BEGIN inside
// another, so the caller must not have one open on this connection.
LedgerResult<void> Ledger::put_watch_files(std::string_view watch_id,
                                           std::span<const WatchFileRow> files) {
    ledger::Connection& c = *connection_;
    return c.transaction([&]() -> LedgerResult<void> {
        // Prepared once and run again for each file. It belongs to the body, so it is finalized
        // before the COMMIT or ROLLBACK.
        auto s = c.prepare(put_watch_file_sql);
        if (!s) return std::unexpected(std::move(s.error()));
        for (const WatchFileRow& f : files) {
            auto done = s->execute(watch_id, f.rel_path, f.size, f.mtime_ns, f.state, f.send_id,
                                   f.at, f.exact_name);
            // Returning the error makes transaction() roll back the files already written.
            if (!done) return done;
        }
        return {};
    });
}

LedgerResult<std::vector<WatchFileRow>> Ledger::watch_files(std::string_view watch_id) {
    auto s = connection_->query(watch_files_sql, watch_id);
    if (!s) return std::unexpected(std::move(s.error()));
    return s->collect(watch_file_row);
}

// Size and modification time tell the versions of one path apart. With 10 and 1 changed to 20 and
// 2, the row keeps its state, send and time, and a row that conflicts with the new values is
// removed. When nothing matches, the call still succeeds.
LedgerResult<void> Ledger::rekey_watch_file(std::string_view watch_id, std::string_view rel_path,
                                            std::int64_t size, std::int64_t mtime_ns,
                                            std::int64_t new_size, std::int64_t new_mtime_ns) {
    return connection_->run(
        "UPDATE OR REPLACE watch_files SET size = ?5, mtime_ns = ?6 WHERE watch_id = ?1 AND "
        "rel_path = ?2 AND size = ?3 AND mtime_ns = ?4",
        watch_id, rel_path, size, mtime_ns, new_size, new_mtime_ns);
}

LedgerResult<void> Ledger::release_watch_file(std::string_view watch_id, std::string_view rel_path,
                                              std::int64_t size, std::int64_t mtime_ns) {
    return connection_->run(
        "DELETE FROM watch_files WHERE watch_id = ?1 AND rel_path = ?2 AND size = ?3 AND "
        "mtime_ns = ?4",
        watch_id, rel_path, size, mtime_ns);
}

// The new time also moves the file in watch_files(), which sorts by it.
LedgerResult<void> Ledger::set_watch_file_state(std::string_view watch_id,
                                                std::string_view rel_path, std::int64_t size,
                                                std::int64_t mtime_ns, std::string_view state,
                                                std::int64_t at) {
    return connection_->run(
        "UPDATE watch_files SET state = ?5, at = ?6 WHERE watch_id = ?1 AND rel_path = ?2 AND "
        "size = ?3 AND mtime_ns = ?4",
        watch_id, rel_path, size, mtime_ns, state, at);
}

LedgerResult<std::uint64_t> Ledger::release_failed_watch_files(std::string_view watch_id,
                                                               std::string_view send_id) {
    auto done = connection_->run(
        "DELETE FROM watch_files WHERE watch_id = ?1 AND send_id = ?2 AND state = 'failed'",
        watch_id, send_id);
    if (!done) return std::unexpected(std::move(done.error()));
    // Counts the rows of the latest write on this connection, so it must be read before any other
    // write. It is 0 when the send had no failed files here.
    return static_cast<std::uint64_t>(sqlite3_changes(connection_->db()));
}

}  // namespace tundro
