/*
 * Turns the text of a JSON answer into one flat vector of cells without building a document. The
 * Rows constructor runs a SAX parse whose events drive Reader, which tracks the nesting depth and
 * the column chosen by the latest key. Each element at depth 1 appends a row of nulls, and values
 * at depth 2 then fill cells of that last row. A handler that returns false stops the parse.
 */
#include "engine/library/rows.h"

#include <optional>
#include <string>
#include <utility>

namespace tundro::library {

using json = nlohmann::json;

namespace {

// Fills the cells from the parser's events: depth 1 is the answer's array, depth 2 a row.
class Reader final : public nlohmann::json_sax<json> {
  public:
    Reader(std::initializer_list<std::string_view> columns, std::vector<json>& cells)
        : columns_(columns), cells_(cells) {}

    bool null() override { return value(json(nullptr)); }
    bool boolean(bool v) override { return value(json(v)); }
    bool number_integer(number_integer_t v) override { return value(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
    bool string(string_t& v) override { return value(json(std::move(v))); }
    bool binary(binary_t&) override { return value(json(nullptr)); }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        // Cleared first, so that a value under an unnamed key does not land in the previous key's
        // cell.
        column_.reset();
        if (depth_ != 2) return true;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (columns_.begin()[i] == name) column_ = i;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // A value at the top that is not an array ends the reading: no rows.
    bool value(json v) {
        if (depth_ == 0) return false;
        if (depth_ == 1) {
            new_row();
        } else if (depth_ == 2 && in_object_ && column_) {
            cell() = std::move(v);
        }
        return true;
    }

    bool open(bool object) {
        if (depth_ == 0 && object) return false;
        if (depth_ == 1) {
            new_row();
            in_object_ = object;
            column_.reset();
        } else if (depth_ == 2 && in_object_ && column_) {
            // In {"a": 1, "a": {}} the later object wipes the 1.
            cell() = nullptr;  // an object or array is no cell
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    // New json values are null, so a column the row lacks reads as null.
    void new_row() { cells_.resize(cells_.size() + columns_.size()); }
    // Needs column_ set. With 3 columns and 6 cells, column 1 of the last row is cell 6 - 3 + 1 =
    // 4.
    json& cell() { return cells_[cells_.size() - columns_.size() + *column_]; }

    const std::initializer_list<std::string_view> columns_;
    std::vector<json>& cells_;
    std::size_t depth_ = 0;
    bool in_object_ = false;  // the row at depth 2 is an object
    std::optional<std::size_t> column_;
};

}  // namespace

Rows::Rows(std::string_view text, std::initializer_list<std::string_view> columns)
    : columns_(columns.size()) {
    if (columns_ == 0) return;
    Reader reader(columns, cells_);
    // Text that breaks off midway has already left rows behind; clearing them makes the result all
    // or nothing.
    if (!json::sax_parse(text, &reader)) cells_.clear();
}

}  // namespace tundro::library
