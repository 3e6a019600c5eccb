#include "testkit/row_index.h"

#include <algorithm>
#include <functional>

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

namespace {

std::uint64_t key_hash(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

}  // namespace

ColumnIndex::ColumnIndex(std::string column, const json& rows) : column_(std::move(column)) {
    slots_.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (const auto h = hash_of(rows[i])) slots_.push_back({*h, i});
    }
    std::ranges::sort(slots_);
}

std::optional<std::uint64_t> ColumnIndex::hash_of(const json& row) const {
    if (!row.is_object()) return std::nullopt;
    const auto it = row.find(column_);
    return key_hash(cell_key(it == row.end() ? json(nullptr) : *it));
}

void ColumnIndex::appended(std::size_t position, const json& row) {
    const auto h = hash_of(row);
    if (!h) return;
    const Slot slot{*h, position};
    slots_.insert(std::ranges::upper_bound(slots_, slot), slot);
}

void ColumnIndex::changed(std::size_t position, const json& before, const json& after) {
    const auto was = hash_of(before);
    const auto now = hash_of(after);
    if (was == now) return;
    if (was) {
        const Slot old{*was, position};
        if (const auto it = std::ranges::lower_bound(slots_, old);
            it != slots_.end() && *it == old) {
            slots_.erase(it);
        }
    }
    if (now) {
        const Slot slot{*now, position};
        slots_.insert(std::ranges::upper_bound(slots_, slot), slot);
    }
}

std::pair<std::vector<ColumnIndex::Slot>::const_iterator,
          std::vector<ColumnIndex::Slot>::const_iterator>
ColumnIndex::range(std::string_view key) const {
    const std::uint64_t h = key_hash(key);
    const auto by_hash = [](const Slot& s) { return s.hash; };
    return {std::ranges::lower_bound(slots_, h, {}, by_hash),
            std::ranges::upper_bound(slots_, h, {}, by_hash)};
}

void ColumnIndex::find(std::string_view key, std::vector<std::size_t>& out) const {
    const auto [first, last] = range(key);
    for (auto it = first; it != last; ++it)
        out.push_back(it->position);
}

std::size_t ColumnIndex::count(std::string_view key) const {
    const auto [first, last] = range(key);
    return static_cast<std::size_t>(last - first);
}

const ColumnIndex& TableRows::by(std::string_view column) const {
    if (const auto it = indexes_.find(column); it != indexes_.end()) return it->second;
    return indexes_.try_emplace(std::string(column), std::string(column), *rows_).first->second;
}

}  // namespace testkit
