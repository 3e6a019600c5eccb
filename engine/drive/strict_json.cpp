/*
 * Builds a JSON document from parser events, then lets a reader pull typed values out of one
 * object. Repeated keys travel between the two halves as binary values: Builder plants them while
 * parsing, and Fields::find turns one into an error only when that key is asked for. The
 * conversions hand back plain values and report trouble through fail, so a result means something
 * only once ok() has been checked after the reads.
 */
#include "engine/drive/strict_json.h"

#include <fmt/format.h>

#include <list>

namespace tundro::drive {
namespace {

using json = nlohmann::json;

// Stands in for the value of a key given twice: binary values never come from JSON text.
json duplicate_mark() {
    return json::binary({});
}

bool is_duplicate_mark(const json& v) {
    return v.is_binary();
}

// Builds the document like the library's own DOM parser, except for repeated keys.
class Builder : public nlohmann::json_sax<json> {
  public:
    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& name) override {
        auto& object = *stack_.back();
        // On a repeat the mark replaces the earlier value, and the new value is still built, but
        // in discarded_, so that its nested events have somewhere to go. With {"y":1,"y":2} the
        // member y ends as the mark and 2 is dropped; a third y takes the same path.
        if (const auto it = object.find(name); it != object.end()) {
            *it = duplicate_mark();
            slot_ = &discarded_.emplace_back();
        } else {
            slot_ = &object[name];
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        error_at_ = position;
        return false;
    }

    json take() { return std::move(root_); }
    [[nodiscard]] std::size_t error_at() const { return error_at_; }

  private:
    json* place(json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        auto& top = *stack_.back();
        if (top.is_array()) {
            // Growing the array may move its elements, but stack_ points to none of them at this
            // moment: a nested element is closed and popped before its next sibling arrives.
            top.push_back(std::move(v));
            return &top.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    bool open(json v) {
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json root_;
    // The containers still open, outermost first, as pointers into root_ or discarded_. When it is
    // empty, the next value is the root.
    std::vector<json*> stack_;
    // Set by key() and used by the value event right after it. Nested objects overwrite it, which
    // does no harm because the outer object's next key sets it again.
    json* slot_ = nullptr;
    // Values of repeated keys are built here and never read; a list keeps addresses stable.
    std::list<json> discarded_;
    std::size_t error_at_ = 0;
};

// Gives the word for the "invalid type" texts. Signed and unsigned numbers share "integer", while
// 1.0 is "floating point" although it is whole.
std::string_view found_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer";
        case json::value_t::number_float:
            return "floating point";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace

std::expected<json, RecordError> parse_strict(std::string_view text) {
    Builder builder;
    try {
        // sax_parse is strict by default, so text after the value, as in {"a":1}{}, fails here
        // too.
        if (!json::sax_parse(text, &builder)) {
            return std::unexpected(
                RecordError{fmt::format("not valid JSON at byte {}", builder.error_at())});
        }
    } catch (const std::exception&) {
        return std::unexpected(RecordError{"not valid JSON"});
    }
    return builder.take();
}

// Keeps a pointer to `value`, which must outlive this object. For anything but an object the
// pointer stays null and the type error is recorded first, so the "missing field" failures that
// follow don't replace it.
Fields::Fields(const json& value, std::string_view what) {
    if (value.is_object()) {
        object_ = &value;
    } else {
        type_error(value, what);
    }
}

const json* Fields::find(std::string_view key) {
    if (object_ == nullptr) return nullptr;
    const auto& members = object_->get_ref<const json::object_t&>();
    const auto it = members.find(key);
    if (it == members.end()) return nullptr;
    // The caller gets the same null as for an absent key. required() then reports a missing field
    // as well, but the duplicate error was there first and stays.
    if (is_duplicate_mark(it->second)) {
        fail(fmt::format("duplicate field `{}`", key));
        return nullptr;
    }
    return &it->second;
}

void Fields::fail(std::string description) {
    if (!error_) error_ = RecordError{std::move(description)};
}

void Fields::missing(std::string_view key) {
    fail(fmt::format("missing field `{}`", key));
}

void Fields::type_error(const json& found, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", found_name(found), expected));
}

bool Fields::convert(const json& v, std::string& out) {
    if (!v.is_string()) {
        type_error(v, "a string");
        return false;
    }
    out = v.get_ref<const std::string&>();
    return true;
}

bool Fields::convert(const json& v, bool& out) {
    if (!v.is_boolean()) {
        type_error(v, "a boolean");
        return false;
    }
    out = v.get<bool>();
    return true;
}

bool Fields::convert(const json& v, std::int64_t& out) {
    // The parser delivers numbers without a minus sign as unsigned, and is_number_integer() is
    // true for those too, hence the second test.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return true;
    }
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // 9223372036854775807 still fits; one more is refused as an invalid value, not an invalid
        // type.
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(n);
            return true;
        }
        fail(fmt::format("invalid value: integer `{}`, expected i64", n));
        return false;
    }
    type_error(v, "i64");
    return false;
}

bool Fields::convert(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) {
        type_error(v, "a sequence");
        return false;
    }
    out.clear();
    for (const auto& item : v) {
        std::string text;
        // Items before a wrong one stay in `out`: ["a",1] leaves "a" there and records the error
        // for 1.
        if (!convert(item, text)) return false;
        out.push_back(std::move(text));
    }
    return true;
}

bool Fields::unsigned_in(const json& v, std::uint64_t max, std::string_view name,
                         std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else if (v.is_number_integer()) {
        fail(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name));
        return false;
    } else {
        // Integers beyond 64 bits have been parsed as floating point and end up here.
        type_error(v, name);
        return false;
    }
    // The range check is made on the full 64 bits, before the caller narrows the number: 70000
    // against a maximum of 65535 is refused instead of wrapping to 4464.
    if (out > max) {
        fail(fmt::format("invalid value: integer `{}`, expected {}", out, name));
        return false;
    }
    return true;
}

}  // namespace tundro::drive
