// The rows of a table read, taken from the answer's text as it is read: only the named columns
// of each row are kept, so a page of rows costs no JSON document.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace tundro::library {

// Each element of an answer that is a JSON array, as the cells of the named columns in the
// order named. A cell is the member's value when it is null, a boolean, a number or a string
// (the last one of a name given twice), else null; an element that is not an object counts as a
// row of nulls. An answer that is not an array, or not JSON, has no rows.
class Rows {
  public:
    Rows() = default;
    Rows(std::string_view text, std::initializer_list<std::string_view> columns);

    std::size_t size() const { return columns_ == 0 ? 0 : cells_.size() / columns_; }
    bool empty() const { return cells_.empty(); }
    // The cell of column `column` (its place among the names given) in row `row`.
    const nlohmann::json& at(std::size_t row, std::size_t column) const {
        return cells_[row * columns_ + column];
    }

  private:
    std::size_t columns_ = 0;
    std::vector<nlohmann::json> cells_;
};

}  // namespace tundro::library
