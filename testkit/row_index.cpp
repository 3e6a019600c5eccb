/*
 * Maps the rows of a table both ways for one column: each distinct key gets an id, each id lists
 * its row positions, and each position remembers its id and kind. The constructor and later
 * appends go through appended(), while changed() first takes the row out of its old list; both end
 * in set(), which files it under its key. TableRows::by() builds an index when a column is first
 * asked for.
 */
#include "testkit/row_index.h"

#include <algorithm>

namespace testkit {

using nlohmann::json;

std::string cell_key(const json& cell) {
    if (cell.is_string()) {
        std::string out = cell.get<std::string>();
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    if (cell.is_null()) return "null";
    return cell.dump();
}

ColumnIndex::ColumnIndex(std::string column, const json& rows) : column_(std::move(column)) {
    key_of_.reserve(rows.size());
    kind_of_.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        appended(i, rows[i]);
}

void ColumnIndex::appended(std::size_t position, const json& row) {
    key_of_.resize(position + 1, 0);
    kind_of_.resize(position + 1, CellKind::NotARow);
    set(position, row);
}

void ColumnIndex::changed(std::size_t position, const json& row) {
    if (kind_of_[position] != CellKind::NotARow) {
        auto& list = positions_[key_of_[position]];
        if (const auto it = std::ranges::lower_bound(list, position);
            it != list.end() && *it == position) {
            list.erase(it);
        }
    }
    // set() returns early for a row that is not an object, so the old kind must be cleared first.
    kind_of_[position] = CellKind::NotARow;
    set(position, row);
}

void ColumnIndex::set(std::size_t position, const json& row) {
    if (!row.is_object()) return;
    static const json missing(nullptr);
    const auto it = row.find(column_);
    const json& cell = it == row.end() ? missing : *it;
    // The text "NULL" and a null cell share the key "null"; only the kind tells them apart.
    CellKind kind = CellKind::Other;
    if (cell.is_null()) {
        kind = CellKind::Null;
    } else if (cell.is_boolean()) {
        kind = cell.get<bool>() ? CellKind::True : CellKind::False;
    }
    // A new id is the next index into positions_, so the list must be added right along with it.
    const auto [at, added] =
        ids_.try_emplace(cell_key(cell), static_cast<KeyId>(positions_.size()));
    if (added) positions_.emplace_back();
    auto& list = positions_[at->second];
    if (list.empty() || list.back() < position) {
        list.push_back(position);
    } else {
        // Keeps the list ascending, which the search in changed() relies on: 5 goes into {2, 9} as
        // {2, 5, 9}.
        list.insert(std::ranges::upper_bound(list, position), position);
    }
    key_of_[position] = at->second;
    kind_of_[position] = kind;
}

std::optional<ColumnIndex::KeyId> ColumnIndex::id_of(std::string_view key) const {
    const auto it = ids_.find(key);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

const ColumnIndex& TableRows::by(std::string_view column) const {
    if (const auto it = indexes_.find(column); it != indexes_.end()) return it->second;
    // Map entries stay put, so references returned earlier survive adding another column.
    return indexes_.try_emplace(std::string(column), std::string(column), *rows_).first->second;
}

}  // namespace testkit
