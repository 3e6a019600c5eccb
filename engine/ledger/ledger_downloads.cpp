// Download records: transfers, their files, and the finished and partial ranges of each file.
#include <utility>

#include "engine/ledger/ledger.h"
#include "engine/ledger/ledger_sql.h"

namespace tundro {
namespace {

// Turns download progress into rows keyed by transfer id and file key, and reads it back as typed
// rows, maps and sets. All methods share the one connection_, and SQL failures come back as an
// unexpected error. As a file arrives, add_ranges moves an index from the partial table to the
// finished one; partial_ranges and finished_ranges return what is recorded, and finish_file or
// clear_ranges empties both. Changes that must agree across tables run in one transaction, while
// single updates run directly.
constexpr std::string_view put_transfer_sql =
    "INSERT INTO transfers (id, link_id, folder, title, started_at, finished_at, state, mhl_path) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title, finished_at = excluded.finished_at, "
    "state = excluded.state, mhl_path = excluded.mhl_path";
// The columns are read by position, so this list, the one in transfers_sql and the reads in
// transfer_row must keep the same order.
constexpr std::string_view transfer_sql =
    "SELECT id, link_id, folder, title, started_at, finished_at, state, mhl_path FROM transfers "
    "WHERE id = ?1";
// Newest first. Transfers with an equal started_at have no fixed order between them.
constexpr std::string_view transfers_sql =
    "SELECT id, link_id, folder, title, started_at, finished_at, state, mhl_path FROM transfers "
    "ORDER BY started_at DESC";

// On a conflict position is not updated: a file first stored at position 4 and put again with
// position 0 stays at 4, so the listing order holds.
constexpr std::string_view put_file_sql =
    "INSERT INTO files (transfer_id, file_key, path, size, range_bytes, etag, md5, md5_at, state, "
    "attempts, error, position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT(transfer_id, file_key) DO UPDATE SET path = excluded.path, size = excluded.size, "
    "range_bytes = excluded.range_bytes, etag = excluded.etag, md5 = excluded.md5, "
    "md5_at = excluded.md5_at, state = excluded.state, attempts = excluded.attempts, "
    "error = excluded.error";
// Column order must match Ledger::row. The transfer id is not selected, since the caller already
// has it.
constexpr std::string_view file_sql =
    "SELECT file_key, path, size, range_bytes, etag, md5, md5_at, state, attempts, error "
    "FROM files WHERE transfer_id = ?1 AND file_key = ?2";
// rowid settles the order of files that share a position.
constexpr std::string_view files_sql =
    "SELECT file_key, path, size, range_bytes, etag, md5, md5_at, state, attempts, error "
    "FROM files WHERE transfer_id = ?1 ORDER BY position, rowid";

// The range bookkeeping runs for every flush of every file: these statements are cached.
constexpr std::string_view upsert_partial_sql =
    "INSERT INTO partial_ranges (transfer_id, file_key, idx, bytes) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(transfer_id, file_key, idx) DO UPDATE SET bytes = max(bytes, excluded.bytes)";
// An index that is already finished is skipped without an error, so reporting the same range twice
// is harmless.
constexpr std::string_view insert_range_sql =
    "INSERT OR IGNORE INTO ranges (transfer_id, file_key, idx) VALUES (?1, ?2, ?3)";
constexpr std::string_view delete_partial_sql =
    "DELETE FROM partial_ranges WHERE transfer_id = ?1 AND file_key = ?2 AND idx = ?3";
// No ORDER BY is needed here or in finished_ranges_sql, because the results go into sorted
// containers.
constexpr std::string_view partial_ranges_sql =
    "SELECT idx, bytes FROM partial_ranges WHERE transfer_id = ?1 AND file_key = ?2";
constexpr std::string_view finished_ranges_sql =
    "SELECT idx FROM ranges WHERE transfer_id = ?1 AND file_key = ?2";

// An empty text is stored as none.
std::optional<std::string_view> non_empty(std::optional<std::string_view> text) {
    // The returned view still points at the caller's text, so that text must live until the
    // statement has been run.
    if (text && text->empty()) return std::nullopt;
    return text;
}

}  // namespace

// Each read takes the next column, and a braced initializer evaluates left to right, so the field
// order here is the column order of the SELECT. Swapping two text fields would compile and mix up
// their values. finish then yields either the filled row or the error met while reading.
LedgerResult<TransferRow> Ledger::transfer_row(ledger::Row& r) {
    return r.finish(TransferRow{
        .id = r.text(),
        .link_id = r.text(),
        .folder = r.text(),
        .title = r.text(),
        .started_at = r.integer(),
        .finished_at = r.optional_integer(),
        .state = r.text(),
        .mhl_path = r.optional_text(),
    });
}

// Follows the column order shared by file_sql and files_sql. A column added to one must be added
// to both and read here at the same place.
LedgerResult<FileRow> Ledger::row(ledger::Row& r) {
    return r.finish(FileRow{
        .file_key = r.text(),
        .path = r.text(),
        .size = r.integer(),
        .range_bytes = r.integer(),
        .etag = r.optional_text(),
        .md5 = r.optional_text(),
        .md5_at = r.optional_text(),
        .state = r.text(),
        .attempts = r.u32(),
        .error = r.optional_text(),
    });
}

// Inserts a new transfer or updates the one with this id. On an update only title, finished_at,
// state and mhl_path change; link_id, folder and started_at keep the values first stored, whatever
// the row passed in holds.
LedgerResult<void> Ledger::put_transfer(const TransferRow& row) {
    return connection_->run(put_transfer_sql, row.id, row.link_id, row.folder, row.title,
                            row.started_at, row.finished_at, row.state, row.mhl_path);
}

// Keeps two outcomes apart: a failed query is an error, while an unknown id is a successful result
// with an empty optional.
LedgerResult<std::optional<TransferRow>> Ledger::transfer(std::string_view id) {
    auto s = connection_->query(transfer_sql, id);
    if (!s) return std::unexpected(std::move(s.error()));
    return s->first(&Ledger::transfer_row);
}

LedgerResult<std::vector<TransferRow>> Ledger::transfers() {
    auto s = connection_->query(transfers_sql);
    if (!s) return std::unexpected(std::move(s.error()));
    return s->collect(&Ledger::transfer_row);
}

LedgerResult<void> Ledger::remove_transfer(std::string_view id) {
    // Children first, so a failure part way never leaves rows without their transfer.
    for (const std::string_view sql : {
             "DELETE FROM ranges WHERE transfer_id = ?1",
             "DELETE FROM partial_ranges WHERE transfer_id = ?1",
             "DELETE FROM files WHERE transfer_id = ?1",
             "DELETE FROM transfers WHERE id = ?1",
         }) {
        // Stops at the first failure and opens no transaction of its own, so earlier deletes may
        // already stand. Calling again with the same id finishes the job, since a DELETE that
        // matches nothing is no error.
        if (auto done = connection_->run(sql, id); !done) return done;
    }
    return {};
}

// Stores one file by insert or update. The position counts only for a new row, because
// put_file_sql leaves it alone on a conflict.
LedgerResult<void> Ledger::put_file(std::string_view transfer_id, std::int64_t position,
                                    const FileRow& row) {
    // position is bound last because it is ?12 in the statement, although it comes before the row
    // in the parameters.
    return connection_->run(put_file_sql, transfer_id, row.file_key, row.path, row.size,
                            row.range_bytes, row.etag, row.md5, row.md5_at, row.state, row.attempts,
                            row.error, position);
}

// Does the work of put_file for a batch, with one transaction around all rows instead of one write
// each. Every pair carries its own position, so the span may hold any subset of the files in any
// order.
LedgerResult<void> Ledger::put_files(std::string_view transfer_id,
                                     std::span<const std::pair<std::int64_t, FileRow>> rows) {
    ledger::Connection& c = *connection_;
    return c.transaction([&]() -> LedgerResult<void> {
        // The statement is obtained once and then executed with fresh values for each row, so the
        // SQL is not prepared again per file.
        auto put = c.cached(put_file_sql);
        if (!put) return std::unexpected(std::move(put.error()));
        for (const auto& [position, row] : rows) {
            if (auto done = put->execute(transfer_id, row.file_key, row.path, row.size,
                                         row.range_bytes, row.etag, row.md5, row.md5_at, row.state,
                                         row.attempts, row.error, position);
                !done) {
                // Returning the error from the callback reports the whole batch as failed to
                // transaction(); later rows are not tried.
                return done;
            }
        }
        return {};
    });
}

LedgerResult<std::optional<FileRow>> Ledger::file(std::string_view transfer_id,
                                                  std::string_view file_key) {
    auto s = connection_->query(file_sql, transfer_id, file_key);
    if (!s) return std::unexpected(std::move(s.error()));
    return s->first(&Ledger::row);
}

LedgerResult<std::vector<FileRow>> Ledger::files(std::string_view transfer_id) {
    auto s = connection_->query(files_sql, transfer_id);
    if (!s) return std::unexpected(std::move(s.error()));
    return s->collect(&Ledger::row);
}

// Replaces state and error together, so passing no error, or an empty one, clears a message left
// from an earlier failure. A key that matches no row changes nothing.
LedgerResult<void> Ledger::set_state(std::string_view transfer_id, std::string_view file_key,
                                     std::string_view state,
                                     std::optional<std::string_view> error) {
    return connection_->run(
        "UPDATE files SET state = ?3, error = ?4 WHERE transfer_id = ?1 AND file_key = ?2",
        transfer_id, file_key, state, non_empty(error));
}

// Stores the count as given rather than adding to it; the caller keeps the running number.
LedgerResult<void> Ledger::set_attempts(std::string_view transfer_id, std::string_view file_key,
                                        std::uint32_t attempts) {
    return connection_->run(
        "UPDATE files SET attempts = ?3 WHERE transfer_id = ?1 AND file_key = ?2", transfer_id,
        file_key, attempts);
}

// Passing none or an empty text removes the stored etag.
LedgerResult<void> Ledger::set_etag(std::string_view transfer_id, std::string_view file_key,
                                    std::optional<std::string_view> etag) {
    return connection_->run("UPDATE files SET etag = ?3 WHERE transfer_id = ?1 AND file_key = ?2",
                            transfer_id, file_key, non_empty(etag));
}

// Writes all three values at once, so a call without md5 or md5_at erases what was stored for
// them.
LedgerResult<void> Ledger::set_meta(std::string_view transfer_id, std::string_view file_key,
                                    std::int64_t size, std::optional<std::string_view> md5,
                                    std::optional<std::string_view> md5_at) {
    return connection_->run(
        "UPDATE files SET size = ?3, md5 = ?4, md5_at = ?5 WHERE transfer_id = ?1 AND "
        "file_key = ?2",
        transfer_id, file_key, size, md5, md5_at);
}

// Records one flush: partial holds pairs of range index and byte count, finished holds indexes of
// complete ranges. Either span may be empty. Both are written in one transaction, so a reader of
// the tables does not find a range moved halfway.
LedgerResult<void> Ledger::add_ranges(
    std::string_view transfer_id, std::string_view file_key,
    std::span<const std::uint64_t> finished,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> partial) {
    ledger::Connection& c = *connection_;
    return c.transaction([&]() -> LedgerResult<void> {
        auto upsert = c.cached(upsert_partial_sql);
        if (!upsert) return std::unexpected(std::move(upsert.error()));
        // Partial rows go in before the finished ones are handled. If index 7 is in both lists,
        // its partial row is written here and deleted below, leaving it only as finished; the
        // reverse order would leave it in both tables.
        for (const auto& [idx, bytes] : partial) {
            // The stored count never goes down: with 4096 bytes recorded, a late report of 1024
            // leaves 4096.
            if (auto done = upsert->execute(transfer_id, file_key, idx, bytes); !done) return done;
        }
        auto insert = c.cached(insert_range_sql);
        if (!insert) return std::unexpected(std::move(insert.error()));
        auto drop = c.cached(delete_partial_sql);
        if (!drop) return std::unexpected(std::move(drop.error()));
        for (const std::uint64_t idx : finished) {
            if (auto done = insert->execute(transfer_id, file_key, idx); !done) return done;
            // A finished range no longer needs its byte count, and keeping the row would list it
            // as partial too.
            if (auto done = drop->execute(transfer_id, file_key, idx); !done) return done;
        }
        return {};
    });
}

LedgerResult<void> Ledger::clear_ranges(std::string_view transfer_id, std::string_view file_key) {
    // One unit: finished ranges without their partial rows (or the reverse) would claim bytes of
    // a file that is starting over.
    ledger::Connection& c = *connection_;
    return c.transaction([&]() -> LedgerResult<void> {
        if (auto done = c.run("DELETE FROM ranges WHERE transfer_id = ?1 AND file_key = ?2",
                              transfer_id, file_key);
            !done) {
            return done;
        }
        return c.run("DELETE FROM partial_ranges WHERE transfer_id = ?1 AND file_key = ?2",
                     transfer_id, file_key);
    });
}

// Sets the final state chosen by the caller, clears the error and drops the range rows in one
// transaction. Afterwards finished_ranges returns an empty set for this file, so its state, not
// its ranges, tells that it is done.
LedgerResult<void> Ledger::finish_file(std::string_view transfer_id, std::string_view file_key,
                                       std::string_view state) {
    ledger::Connection& c = *connection_;
    return c.transaction([&]() -> LedgerResult<void> {
        if (auto done =
                c.run("UPDATE files SET state = ?3, error = NULL WHERE transfer_id = ?1 AND "
                      "file_key = ?2",
                      transfer_id, file_key, state);
            !done) {
            return done;
        }
        if (auto done = c.run("DELETE FROM ranges WHERE transfer_id = ?1 AND file_key = ?2",
                              transfer_id, file_key);
            !done) {
            return done;
        }
        return c.run("DELETE FROM partial_ranges WHERE transfer_id = ?1 AND file_key = ?2",
                     transfer_id, file_key);
    });
}

// Maps range index to bytes held. A file with no partial rows gives an empty map, not an error.
LedgerResult<std::map<std::uint64_t, std::uint64_t>> Ledger::partial_ranges(
    std::string_view transfer_id, std::string_view file_key) {
    auto s = connection_->query_cached(partial_ranges_sql, transfer_id, file_key);
    if (!s) return std::unexpected(std::move(s.error()));
    std::map<std::uint64_t, std::uint64_t> out;
    for (;;) {
        // A step has three outcomes: an error, no more rows, or a row to read. The error must be
        // ruled out before the flag inside is looked at.
        auto more = s->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return out;
        ledger::Row r = s->row();
        const std::uint64_t idx = r.unsigned_integer();
        const std::uint64_t bytes = r.unsigned_integer();
        // The 0 is a dummy value; finish is called only to learn whether the two reads above
        // failed, before their values are used.
        if (auto ok = r.finish(0); !ok) return std::unexpected(std::move(ok.error()));
        // The conflict target of the upsert makes each index unique within a file, so emplace does
        // not meet a duplicate.
        out.emplace(idx, bytes);
    }
}

LedgerResult<std::set<std::uint64_t>> Ledger::finished_ranges(std::string_view transfer_id,
                                                              std::string_view file_key) {
    auto s = connection_->query_cached(finished_ranges_sql, transfer_id, file_key);
    if (!s) return std::unexpected(std::move(s.error()));
    std::set<std::uint64_t> out;
    for (;;) {
        auto more = s->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return out;
        ledger::Row r = s->row();
        const std::uint64_t idx = r.unsigned_integer();
        if (auto ok = r.finish(0); !ok) return std::unexpected(std::move(ok.error()));
        // The end hint only saves a search when rows arrive in ascending order. The set comes out
        // right in any order.
        out.insert(out.end(), idx);
    }
}

}  // namespace tundro
