// Where a table's rows sit by the value of one column, so that a read filtering on that column
// looks at those rows alone instead of every row of the table.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// The text the table routes compare a cell by: text in ASCII lower case (ids compare without
// regard to case, as UUID columns do), null or a missing cell "null", any other value its JSON.
std::string cell_key(const nlohmann::json& cell);

// The rows of one table by the hash of cell_key of one column. A lookup answers every row whose
// cell has the key, in table order, and perhaps a few others whose key shares its hash: callers
// check their filters on each row as a scan would. Rows that are not objects are left out (no
// filter keeps them).
class ColumnIndex {
  public:
    ColumnIndex(std::string column, const nlohmann::json& rows);

    // The row at `position` was appended to the table.
    void appended(std::size_t position, const nlohmann::json& row);
    // The row at `position` changed from `before` to `after`.
    void changed(std::size_t position, const nlohmann::json& before, const nlohmann::json& after);

    // Positions of the rows that may have `key`, ascending.
    void find(std::string_view key, std::vector<std::size_t>& out) const;
    std::size_t count(std::string_view key) const;

  private:
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t position = 0;
        auto operator<=>(const Slot&) const = default;
    };
    std::optional<std::uint64_t> hash_of(const nlohmann::json& row) const;
    std::pair<std::vector<Slot>::const_iterator, std::vector<Slot>::const_iterator> range(
        std::string_view key) const;

    std::string column_;
    std::vector<Slot> slots_;  // sorted: by hash, then position
};

// One table's indexes by column name.
using TableIndexes = std::map<std::string, ColumnIndex, std::less<>>;

// A table as a read under the model's lock sees it: its rows (null when the model has no such
// table) and an index of any column, made on first use and kept until the table changes in a
// way the model cannot follow row by row.
class TableRows {
  public:
    TableRows(const nlohmann::json* rows, TableIndexes& indexes) : rows_(rows), indexes_(indexes) {}

    const nlohmann::json* rows() const { return rows_; }
    // Only when rows() is not null.
    const ColumnIndex& by(std::string_view column) const;

  private:
    const nlohmann::json* rows_;
    TableIndexes& indexes_;
};

}  // namespace testkit
