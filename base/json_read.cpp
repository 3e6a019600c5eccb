/*
 * Parses JSON text and reads typed fields out of objects, turning failures into short descriptions
 * that leave out the input's values. The converters return nothing on success or the name of the
 * expected type, which JsonReader::check turns into an error naming the field. A reader keeps only
 * its first error, so callers can read all the fields and test once at the end.
 */
#include "base/json_read.h"

#include <fmt/format.h>

#include <set>

namespace base {
namespace {

using nlohmann::json;

// Syntax errors name only the byte position: the library's own text quotes the input.
JsonError syntax_error(std::size_t byte) {
    return JsonError{fmt::format("not valid JSON (at byte {})", byte)};
}

// Walks the text without building it and notes the first object that names a key twice.
class DuplicateKeyFinder : public nlohmann::json_sax<json> {
  public:
    // In these callbacks true means carry on and false stops the parse. Plain values don't matter
    // for the key check.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        // Each open object has its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} does not.
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& name) override {
        // Stopping here makes sax_parse return false without a call to parse_error, so the flag is
        // what tells a repeated key from a syntax error.
        if (!keys_.back().insert(name).second) {
            duplicate_ = true;
            return false;
        }
        return true;
    }
    bool end_object() override {
        // Back to the keys of the enclosing object, which may still go on.
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        error_at_ = position;
        return false;
    }

    [[nodiscard]] bool duplicate() const { return duplicate_; }
    [[nodiscard]] std::optional<std::size_t> error_at() const { return error_at_; }

  private:
    std::vector<std::set<std::string, std::less<>>> keys_;
    bool duplicate_ = false;
    std::optional<std::size_t> error_at_;
};

// The wording completes "found ..." in error texts and gives the type, never the value.
std::string_view type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        case json::value_t::string:
            return "a string";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "an integer";
        case json::value_t::number_float:
            return "a fractional number";
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    return "something else";
}

}  // namespace

// A parse_error carries a byte position and has to be caught before the general case. Other
// exceptions, such as the one for a number too large for a double (1e999), get the text without a
// position.
std::expected<json, JsonError> parse_json(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::parse_error& e) {
        return std::unexpected(syntax_error(e.byte));
    } catch (const std::exception&) {
        return std::unexpected(JsonError{"not valid JSON"});
    }
}

std::expected<json, JsonError> parse_json_unique_keys(std::string_view text) {
    DuplicateKeyFinder finder;
    try {
        // The text is parsed twice: this pass only looks for repeated keys, and parse_json then
        // builds the value. Once built, an object no longer shows that a key was repeated.
        if (!json::sax_parse(text, &finder)) {
            if (finder.duplicate()) return std::unexpected(JsonError{"a key is given twice"});
            return std::unexpected(syntax_error(finder.error_at().value_or(0)));
        }
    } catch (const std::exception&) {
        return std::unexpected(JsonError{"not valid JSON"});
    }
    return parse_json(text);
}

namespace json_detail {

std::optional<std::string_view> convert_bool(const json& v, bool& out) {
    if (!v.is_boolean()) return "a boolean";
    out = v.get<bool>();
    return std::nullopt;
}

std::optional<std::string_view> convert_string(const json& v, std::string& out) {
    if (!v.is_string()) return "a string";
    out = v.get_ref<const std::string&>();
    return std::nullopt;
}

std::optional<std::string_view> convert_double(const json& v, double& out) {
    // Integers pass as well, so 3 is read as 3.0.
    if (!v.is_number()) return "a number";
    out = v.get<double>();
    return std::nullopt;
}

std::optional<std::string_view> convert_signed(const json& v, std::int64_t min, std::int64_t max,
                                               std::int64_t& out) {
    // The parser stores non-negative integers as unsigned, and is_number_integer() is true for
    // those too, so this test must come first. For an 8-bit target 200 fails here against 127,
    // while -129 goes on to the signed branch and fails against -128.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // Compared as unsigned, because 2^63 and above would turn negative if cast first.
        if (n > static_cast<std::uint64_t>(max)) return "an integer in range";
        out = static_cast<std::int64_t>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < min || n > max) return "an integer in range";
        out = n;
        return std::nullopt;
    }
    return "an integer";
}

std::optional<std::string_view> convert_unsigned(const json& v, std::uint64_t max,
                                                 std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > max) return "an unsigned integer in range";
        out = n;
        return std::nullopt;
    }
    // Built in code rather than parsed, a non-negative number may be stored signed.
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        // The sign is tested before the cast, which would turn -1 into 2^64 - 1.
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return "an unsigned integer in range";
        out = static_cast<std::uint64_t>(n);
        return std::nullopt;
    }
    // Fractional numbers end up here, even 3.0.
    return "an unsigned integer";
}

}  // namespace json_detail

JsonReader::JsonReader(const json& value) {
    if (value.is_object()) {
        // Only the address is kept. For any other type `object_` stays null, so every later find()
        // gives null and the error set here remains.
        object_ = &value;
    } else {
        error_ = JsonError{fmt::format("expected an object, found {}", type_name(value))};
    }
}

// Null means absent, or no object to look in. The pointer leads into the caller's JSON value and
// lives no longer than that.
const json* JsonReader::find(std::string_view key) const {
    if (object_ == nullptr) return nullptr;
    const auto& members = object_->get_ref<const json::object_t&>();
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

// A key whose value is null counts as present.
bool JsonReader::has(std::string_view key) const {
    return find(key) != nullptr;
}

void JsonReader::fail(std::string description) {
    // Later failures are dropped, as they often follow from the first.
    if (!error_) error_ = JsonError{std::move(description)};
}

void JsonReader::fail_missing(std::string_view key) {
    if (error_) return;
    error_ = JsonError{fmt::format("field \"{}\" is missing", key)};
}

bool JsonReader::check(std::string_view key, const json& value,
                       std::optional<std::string_view> expected) {
    if (!expected) return true;
    if (!error_) {
        error_ = JsonError{
            fmt::format("field \"{}\": expected {}, found {}", key, *expected, type_name(value))};
    }
    // False even if an earlier error was kept, so the accessor still falls back for this field.
    return false;
}

JsonError JsonReader::error() const {
    return error_.value_or(JsonError{});
}

}  // namespace base
