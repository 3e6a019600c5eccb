// Where a table's rows sit by the value of one column, so that a read filtering on that column
// looks at those rows alone instead of every row of the table, and checks its other filters
// without looking into the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace testkit {

// The text the table routes compare a cell by: text in ASCII lower case (ids compare without
// regard to case, as UUID columns do), null or a missing cell "null", any other value its JSON.
std::string cell_key(const nlohmann::json& cell);

// What a cell is, for the "is." filters.
enum class CellKind : std::uint8_t { NotARow, Null, True, False, Other };

// The rows of one table by cell_key of one column's cells. Rows that are not objects have no
// key (no filter keeps them).
class ColumnIndex {
  public:
    using KeyId = std::uint32_t;

    ColumnIndex(std::string column, const nlohmann::json& rows);

    // The row at `position` was appended to the table.
    void appended(std::size_t position, const nlohmann::json& row);
    // The row at `position` is now `row`.
    void changed(std::size_t position, const nlohmann::json& row);

    // The key's id; none when no row has had it.
    std::optional<KeyId> id_of(std::string_view key) const;
    // Positions of the rows whose cell has the key, ascending.
    std::span<const std::size_t> rows_with(KeyId id) const { return positions_[id]; }
    // The key id and kind of the row at `position`; the id only when it is a row object.
    KeyId key_at(std::size_t position) const { return key_of_[position]; }
    CellKind kind_at(std::size_t position) const { return kind_of_[position]; }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    void set(std::size_t position, const nlohmann::json& row);

    std::string column_;
    std::unordered_map<std::string, KeyId, Hash, std::equal_to<>> ids_;
    std::vector<std::vector<std::size_t>> positions_;  // by key id
    std::vector<KeyId> key_of_;                        // by position
    std::vector<CellKind> kind_of_;                    // by position
};

// One table's indexes by column name.
using TableIndexes = std::map<std::string, ColumnIndex, std::less<>>;

// A table as a read under the model's lock sees it: its rows (null when the model has no such
// table) and an index of any column, made on first use and kept until the table changes in a
// way the model does not follow row by row.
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
