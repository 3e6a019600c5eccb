/*
 * Persists app state through short SQL statements on one SQLite connection. Store::open runs the
 * ledger's own open first, then opens the same file and creates the tables, so later calls can
 * assume both exist. Each method prepares its statement, binds copies of its arguments, steps it
 * and finalizes it on return, so no statement outlives its call. Writes go through run_sql except
 * put_link, which also binds integers and a null. Error text belongs to the connection's latest
 * call, so it is copied at once, and calls must not interleave.
 */
#include "app/view/store.h"

#include <fmt/format.h>

#include "app/view/rows.h"
#include "engine/ledger/ledger.h"

namespace tundro::view {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS app_links (id TEXT PRIMARY KEY, url TEXT NOT NULL, "
    "view TEXT NOT NULL, opened_at INTEGER NOT NULL, forgotten INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS app_paused (transfer_id TEXT PRIMARY KEY);";

// Read-write, create, URI names, no internal mutex: the owner's mutex guards the connection.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Pins the combined value: 0x2 + 0x4 + 0x40 + 0x8000 = 0x8046. A changed flag stops the build
// here.
static_assert(kOpenFlags == 0x8046);

// Returns a copy, because SQLite may overwrite its message on the next call on this connection.
std::string store_error(sqlite3* db) {
    return sqlite3_errmsg(db);
}

struct Finalize {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

std::expected<Statement, std::string> prepare_sql(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed, so `sql` need not end in a NUL. The tail pointer is null, so text
    // after the first statement would be ignored.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Owned before `rc` is looked at, so both ways out leave the handle to Finalize. A failed
    // prepare leaves it null.
    Statement stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(store_error(db));
    return stmt;
}

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    // A default string_view has a null pointer, which SQLite would bind as NULL and the NOT NULL
    // columns would refuse; "" binds empty text instead. SQLITE_TRANSIENT makes SQLite copy the
    // bytes, so the caller's text may end before the step.
    sqlite3_bind_text64(s, index, text.data() != nullptr ? text.data() : "", text.size(),
                        SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::string column_text(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    // The text is fetched before its byte count, so the count is that of the UTF-8 form. Using the
    // count keeps embedded NULs; SQL NULL becomes an empty string.
    return text == nullptr
               ? std::string()
               : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

// Runs a statement that returns no rows, with its texts bound in order.
std::expected<void, std::string> run_sql(sqlite3* db, std::string_view sql,
                                         std::initializer_list<std::string_view> texts) {
    auto stmt = prepare_sql(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    // SQL parameters count from 1: {key, value} fills ?1 and ?2.
    int index = 1;
    for (const auto t : texts)
        bind_text(stmt->get(), index++, t);
    // A returned row counts as failure too. The message is copied before `stmt` is finalized on
    // the way out.
    if (sqlite3_step(stmt->get()) != SQLITE_DONE) return std::unexpected(store_error(db));
    return {};
}

}  // namespace

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::filesystem::path& dir) {
    // The ledger creates the file, sets WAL and checks it; its connection closes at once.
    if (auto ledger = Ledger::open(dir); !ledger) return std::unexpected(ledger.error().message());

    const auto file = (dir / ledger::file_name).string();
    // c_str() would end at the first NUL, and SQLite would open a different, shorter path.
    if (file.find('\0') != std::string::npos) {
        return std::unexpected(std::string("the store's path holds a NUL byte"));
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, kOpenFlags, nullptr);
    // SQLite usually hands back a connection even when opening fails, and it still has to be
    // closed, so it is owned before the check. Without one, the message comes from the code alone.
    std::unique_ptr<sqlite3, Close> db(raw);
    if (rc != SQLITE_OK) {
        return std::unexpected(raw != nullptr ? store_error(raw) : std::string(sqlite3_errstr(rc)));
    }
    // Waits up to 5000 ms for another connection's lock instead of failing at once. Set before the
    // schema runs, so creating the tables waits as well.
    sqlite3_busy_timeout(db.get(), 5000);
    if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(store_error(db.get()));
    }
    return std::make_unique<Store>(Private{}, std::move(db));
}

// Tells three outcomes apart: a value, nullopt when the key has no row, and an error. A stored
// empty value comes back as an empty string, not as nullopt.
std::expected<std::optional<std::string>, std::string> Store::setting(std::string_view key) {
    auto stmt = prepare_sql(db_.get(), "SELECT value FROM app_settings WHERE key = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    bind_text(stmt->get(), 1, key);
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_ROW) return column_text(stmt->get(), 0);
    if (rc == SQLITE_DONE) return std::nullopt;
    return std::unexpected(store_error(db_.get()));
}

std::expected<void, std::string> Store::put_setting(std::string_view key, std::string_view value) {
    return run_sql(db_.get(),
                   "INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   {key, value});
}

// Deleting a key that is not there succeeds, since zero changed rows still end in SQLITE_DONE.
std::expected<void, std::string> Store::delete_setting(std::string_view key) {
    return run_sql(db_.get(), "DELETE FROM app_settings WHERE key = ?1", {key});
}

std::expected<std::vector<std::string>, std::string> Store::paused() {
    // No ORDER BY, so callers cannot rely on the order of the ids.
    auto stmt = prepare_sql(db_.get(), "SELECT transfer_id FROM app_paused");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::string> ids;
    for (;;) {
        const int rc = sqlite3_step(stmt->get());
        if (rc == SQLITE_DONE) return ids;
        // A failure midway drops the ids read so far; callers get the full list or an error.
        if (rc != SQLITE_ROW) return std::unexpected(store_error(db_.get()));
        ids.push_back(column_text(stmt->get(), 0));
    }
}

std::expected<void, std::string> Store::add_paused(std::string_view transfer_id) {
    // Pausing a transfer twice leaves one row and succeeds both times.
    return run_sql(db_.get(), "INSERT OR IGNORE INTO app_paused (transfer_id) VALUES (?1)",
                   {transfer_id});
}

std::expected<void, std::string> Store::remove_paused(std::string_view transfer_id) {
    return run_sql(db_.get(), "DELETE FROM app_paused WHERE transfer_id = ?1", {transfer_id});
}

std::expected<std::vector<core::StoredLink>, std::string> Store::links() {
    // Equal opening times fall back to the higher rowid, the row inserted later. Links stored
    // without an opening time hold 0 and sort after those with a positive one.
    auto stmt = prepare_sql(
        db_.get(), "SELECT view, forgotten FROM app_links ORDER BY opened_at DESC, rowid DESC");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<core::StoredLink> out;
    for (;;) {
        const int rc = sqlite3_step(stmt->get());
        if (rc == SQLITE_DONE) return out;
        if (rc != SQLITE_ROW) return std::unexpected(store_error(db_.get()));
        auto view = parse_link(column_text(stmt->get(), 0));
        if (!view) continue;
        // Forgotten links are returned as well, marked by their flag; leaving them out is up to
        // the caller.
        out.push_back({std::move(*view), sqlite3_column_int64(stmt->get(), 1) != 0});
    }
}

std::expected<void, std::string> Store::put_link(const core::LinkView& view,
                                                 std::optional<std::int64_t> opened_at,
                                                 bool forgotten) {
    const auto text = to_json(view).dump();
    // The update reads ?4 itself, because excluded.opened_at has already turned null into 0. With
    // a stored row at time 500 and forgotten 1, a write with null and false keeps 500 and MAX(1,
    // 0) = 1; a write with 900 and false stores 900 and 0. A new row with null gets time 0.
    auto stmt = prepare_sql(
        db_.get(),
        "INSERT INTO app_links (id, url, view, opened_at, forgotten) "
        "VALUES (?1, ?2, ?3, COALESCE(?4, 0), ?5) "
        "ON CONFLICT(id) DO UPDATE SET url = excluded.url, view = excluded.view, "
        "forgotten = CASE WHEN ?4 IS NULL THEN MAX(app_links.forgotten, excluded.forgotten) "
        "ELSE excluded.forgotten END, "
        "opened_at = COALESCE(?4, app_links.opened_at)");
    if (!stmt) return std::unexpected(stmt.error());
    bind_text(stmt->get(), 1, view.id);
    bind_text(stmt->get(), 2, view.url);
    bind_text(stmt->get(), 3, text);
    if (opened_at) {
        sqlite3_bind_int64(stmt->get(), 4, *opened_at);
    } else {
        sqlite3_bind_null(stmt->get(), 4);
    }
    sqlite3_bind_int64(stmt->get(), 5, forgotten ? 1 : 0);
    if (sqlite3_step(stmt->get()) != SQLITE_DONE) return std::unexpected(store_error(db_.get()));
    return {};
}

// Keeps the row and sets its flag, so a later put_link without an opening time still finds it. An
// unknown id changes nothing and succeeds.
std::expected<void, std::string> Store::forget_link(std::string_view link_id) {
    return run_sql(db_.get(), "UPDATE app_links SET forgotten = 1 WHERE id = ?1", {link_id});
}

}  // namespace tundro::view
