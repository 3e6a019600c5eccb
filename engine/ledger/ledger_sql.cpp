/*
 * Turns SQLite calls into LedgerResult values and keeps prepared statements alive between uses. A
 * Connection hands out a Statement, freshly prepared or taken through the cache; stepping it
 * yields rows, and Row reads their columns strictly left to right, holding back the first mismatch
 * until finish(). A Statement from the cache goes back there in its destructor, so the cache must
 * outlive it and stay at the same address. Errors from SQLite carry its codes, while faults found
 * here carry code 0.
 */
#include "engine/ledger/ledger_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tundro::ledger {

LedgerError error_of(sqlite3* db, int rc) {
    // Without a handle the text can only come from rc. The low byte of an extended code is its
    // primary code: 2067, SQLITE_CONSTRAINT_UNIQUE, gives 19.
    if (db == nullptr) return LedgerError{rc & 0xff, rc, sqlite3_errstr(rc)};
    // The code and text are those of the latest failed call on db, so read them before the
    // connection is used again.
    return LedgerError{rc & 0xff, sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

LedgerError fault(std::string text) {
    return LedgerError{0, 0, std::move(text)};
}

namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "an integer";
        case SQLITE_FLOAT:
            return "a real number";
        case SQLITE_TEXT:
            return "text";
        case SQLITE_BLOB:
            return "a blob";
        default:
            return "NULL";
    }
}

}  // namespace

int Row::take(int expected_type, const char* kind) {
    // Advances even on a mismatch, so the columns after a bad one are still read from their own
    // positions.
    const int column = next_++;
    const int type = sqlite3_column_type(stmt_, column);
    // SQLite would convert silently, reading the text 'big' as the integer 0, so the stored type
    // is checked before any value is fetched.
    if (type != expected_type) {
        if (!error_) {
            const char* name = sqlite3_column_name(stmt_, column);
            error_ = fault(fmt::format("column {} ({}) holds {} where {} was expected", column,
                                       name != nullptr ? name : "?", type_name(type), kind));
        }
        return -1;
    }
    return column;
}

std::string_view Row::text_at(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Asked after sqlite3_column_text, so the size is that of the UTF-8 form. The view is valid
    // only until the statement steps, resets or is finalized.
    const int size = sqlite3_column_bytes(stmt_, column);
    return data != nullptr ? std::string_view(data, static_cast<std::size_t>(size))
                           : std::string_view();
}

std::string Row::text() {
    const int column = take(SQLITE_TEXT, "text");
    return column < 0 ? std::string() : std::string(text_at(column));
}

std::optional<std::string> Row::optional_text() {
    if (sqlite3_column_type(stmt_, next_) == SQLITE_NULL) {
        ++next_;
        return std::nullopt;
    }
    const int column = take(SQLITE_TEXT, "text");
    if (column < 0) return std::nullopt;
    return std::string(text_at(column));
}

std::int64_t Row::integer() {
    const int column = take(SQLITE_INTEGER, "an integer");
    return column < 0 ? 0 : sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> Row::optional_integer() {
    if (sqlite3_column_type(stmt_, next_) == SQLITE_NULL) {
        ++next_;
        return std::nullopt;
    }
    return integer();
}

std::uint32_t Row::u32() {
    const int column = next_;
    const std::int64_t value = integer();
    // Both -1 and 4294967296 are refused. A value of the wrong type arrives here as 0 and passes,
    // its fault already being recorded.
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
        if (!error_) {
            error_ = fault(fmt::format(
                "column {} holds {}, out of range for an unsigned 32-bit value", column, value));
        }
        return 0;
    }
    return static_cast<std::uint32_t>(value);
}

Statement::~Statement() {
    // A moved-from Statement still has its cache pointer but no stmt_, so it returns nothing.
    if (cache_ != nullptr && stmt_) cache_->give_back(std::move(stmt_));
}

LedgerError Statement::bind_count_fault(std::size_t given) const {
    return fault(fmt::format("the statement takes {} parameters, {} were given",
                             sqlite3_bind_parameter_count(stmt_.get()), given));
}

LedgerResult<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(db_, rc));
}

LedgerResult<void> Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
    }
}

LedgerResult<Statement> StatementCache::take(sqlite3* db, std::string_view sql) {
    // Most recently used last: the hot statements are found first from the back.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (std::string_view(sqlite3_sql(it->get())) == sql) {
            // While it is out, a second take of the same SQL prepares its own statement, so two
            // users never share one cursor.
            StmtPtr stmt = std::move(*it);
            // base() of a reverse iterator points one past its element; stepping once more first
            // makes it name the entry just emptied.
            entries_.erase(std::next(it).base());
            return Statement(db, std::move(stmt), this);
        }
    }
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
    return Statement(db, std::move(stmt), this);
}

void StatementCache::give_back(StmtPtr stmt) noexcept {
    // The reset ends a read left half way, and its result only repeats an error that step()
    // already reported.
    sqlite3_reset(stmt.get());
    sqlite3_clear_bindings(stmt.get());
    entries_.push_back(std::move(stmt));
    if (entries_.size() > capacity) entries_.erase(entries_.begin());
}

LedgerResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
    return Statement(db_.get(), std::move(stmt), nullptr);
}

LedgerResult<void> Connection::exec(const char* sql) {
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
    return {};
}

}  // namespace tundro::ledger
