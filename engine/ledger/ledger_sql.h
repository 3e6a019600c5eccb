// The ledger's thin layer over SQLite's C API: owned handles, numbered binding, typed column
// reads, the per-connection statement cache and transactions. Private to the ledger modules.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ledger/ledger.h"

namespace tundro::ledger {

struct DbClose {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, DbClose>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// The error SQLite reports for rc on db.
LedgerError error_of(sqlite3* db, int rc);
// A fault the ledger found itself (a stored value of the wrong kind, a missing row).
LedgerError fault(std::string text);

// Values bind without copying: every bound value outlives the statement's use, and a cached
// statement has its bindings cleared before it goes back to the cache.
inline int bind_value(sqlite3_stmt* stmt, int index, std::string_view value) {
    // A null data pointer would bind NULL instead of an empty text.
    return sqlite3_bind_text64(stmt, index, value.data() != nullptr ? value.data() : "",
                               value.size(), SQLITE_STATIC, SQLITE_UTF8);
}
inline int bind_value(sqlite3_stmt* stmt, int index, const std::string& value) {
    return bind_value(stmt, index, std::string_view(value));
}
inline int bind_value(sqlite3_stmt* stmt, int index, const char* value) {
    return bind_value(stmt, index, std::string_view(value));
}
inline int bind_value(sqlite3_stmt* stmt, int index, bool value) {
    return sqlite3_bind_int64(stmt, index, value ? 1 : 0);
}
// Unsigned values are stored as their 64-bit pattern, without conversion.
template <std::integral T>
requires(!std::same_as<T, bool>) int bind_value(sqlite3_stmt* stmt, int index, T value) {
    return sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value));
}
inline int bind_value(sqlite3_stmt* stmt, int index, std::nullopt_t) {
    return sqlite3_bind_null(stmt, index);
}
template <typename T>
int bind_value(sqlite3_stmt* stmt, int index, const std::optional<T>& value) {
    return value ? bind_value(stmt, index, *value) : sqlite3_bind_null(stmt, index);
}

// Reads the columns of the current result row from 0 upwards, one call per column. A value
// of the wrong kind records the first fault and reads as empty; finish() reports it.
class Row {
  public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    std::string text();
    std::optional<std::string> optional_text();
    std::int64_t integer();
    std::optional<std::int64_t> optional_integer();
    std::uint64_t unsigned_integer() { return static_cast<std::uint64_t>(integer()); }
    std::uint32_t u32();
    bool flag() { return integer() != 0; }

    template <typename T>
    LedgerResult<T> finish(T&& value) {
        if (error_) return std::unexpected(std::move(*error_));
        return std::forward<T>(value);
    }

  private:
    int take(int expected_type, const char* kind);
    std::string_view text_at(int column) const;

    sqlite3_stmt* stmt_;
    int next_ = 0;
    std::optional<LedgerError> error_;
};

class StatementCache;

// A prepared statement, either the caller's own or borrowed from the connection's cache and
// handed back when it goes out of scope.
class Statement {
  public:
    Statement(sqlite3* db, StmtPtr stmt, StatementCache* cache) noexcept
        : db_(db), stmt_(std::move(stmt)), cache_(cache) {}
    Statement(Statement&& other) noexcept = default;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Binds ?1, ?2, ... in order; the count must match the statement's.
    template <typename... Args>
    LedgerResult<void> bind(const Args&... args) {
        if (sqlite3_bind_parameter_count(stmt_.get()) != static_cast<int>(sizeof...(Args))) {
            return std::unexpected(bind_count_fault(sizeof...(Args)));
        }
        int index = 0;
        int rc = SQLITE_OK;
        ((rc = rc == SQLITE_OK ? bind_value(stmt_.get(), ++index, args) : rc), ...);
        if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
        return {};
    }

    // True when a result row is ready.
    LedgerResult<bool> step();
    // Steps to the end, passing over any rows.
    LedgerResult<void> run();
    // Binds and runs, then makes the statement ready for the next binding.
    template <typename... Args>
    LedgerResult<void> execute(const Args&... args) {
        LedgerResult<void> result = bind(args...);
        if (result) result = run();
        sqlite3_reset(stmt_.get());
        return result;
    }
    Row row() { return Row(stmt_.get()); }

    // The first result row mapped by map, or nothing when there is none.
    template <typename Map>
    auto first(Map map)
        -> LedgerResult<std::optional<typename std::invoke_result_t<Map, Row&>::value_type>> {
        auto ready = step();
        if (!ready) return std::unexpected(std::move(ready.error()));
        if (!*ready) return std::nullopt;
        Row r = row();
        auto value = map(r);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::move(*value);
    }

    // Every result row mapped by map; the first row that cannot be mapped fails the whole.
    template <typename Map>
    auto collect(Map map)
        -> LedgerResult<std::vector<typename std::invoke_result_t<Map, Row&>::value_type>> {
        std::vector<typename std::invoke_result_t<Map, Row&>::value_type> out;
        for (;;) {
            auto more = step();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return out;
            Row r = row();
            auto value = map(r);
            if (!value) return std::unexpected(std::move(value.error()));
            out.push_back(std::move(*value));
        }
    }

  private:
    LedgerError bind_count_fault(std::size_t given) const;

    sqlite3* db_;
    StmtPtr stmt_;
    StatementCache* cache_;
};

// At most 16 prepared statements keyed by their SQL text, least recently used evicted first.
class StatementCache {
  public:
    static constexpr std::size_t capacity = 16;

    // Removes the statement for sql from the cache, or prepares it; the Statement hands it back.
    LedgerResult<Statement> take(sqlite3* db, std::string_view sql);
    void give_back(StmtPtr stmt) noexcept;

  private:
    std::vector<StmtPtr> entries_;  // least recently used first
};

class Connection {
  public:
    explicit Connection(DbPtr db) : db_(std::move(db)) {}

    sqlite3* db() const { return db_.get(); }
    // Prepared for this call only.
    LedgerResult<Statement> prepare(std::string_view sql);
    // Taken from the statement cache.
    LedgerResult<Statement> cached(std::string_view sql) { return cache_.take(db_.get(), sql); }

    // Prepares sql for this call and runs it once with args bound to ?1, ?2, ...
    template <typename... Args>
    LedgerResult<void> run(std::string_view sql, const Args&... args) {
        auto statement = prepare(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        return statement->execute(args...);
    }
    // The same with the cached statement.
    template <typename... Args>
    LedgerResult<void> run_cached(std::string_view sql, const Args&... args) {
        auto statement = cached(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        return statement->execute(args...);
    }
    // Prepares sql for this call with args bound, ready to step.
    template <typename... Args>
    LedgerResult<Statement> query(std::string_view sql, const Args&... args) {
        return bound(prepare(sql), args...);
    }
    template <typename... Args>
    LedgerResult<Statement> query_cached(std::string_view sql, const Args&... args) {
        return bound(cached(sql), args...);
    }
    // Runs statements without parameters, stopping at the first failure.
    LedgerResult<void> exec(const char* sql);

    // BEGIN DEFERRED, body, COMMIT; on any failure whatever the body wrote is rolled back.
    template <typename Body>
    LedgerResult<void> transaction(Body&& body) {
        if (auto begun = exec("BEGIN DEFERRED"); !begun) return begun;
        LedgerResult<void> result = std::forward<Body>(body)();
        if (result) result = exec("COMMIT");
        if (!result && sqlite3_get_autocommit(db_.get()) == 0) {
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
        return result;
    }

  private:
    template <typename... Args>
    static LedgerResult<Statement> bound(LedgerResult<Statement> statement, const Args&... args) {
        if (!statement) return statement;
        if (auto ok = statement->bind(args...); !ok) return std::unexpected(std::move(ok.error()));
        return statement;
    }

    DbPtr db_;  // declared first: the cached statements are finalized before the close
    StatementCache cache_;
};

}  // namespace tundro::ledger
