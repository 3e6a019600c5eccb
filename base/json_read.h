// Reading JSON records strictly: named fields, unknown keys ignored, a missing required field or a
// wrong type makes the whole record unreadable. Error texts never quote the input.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base {

struct JsonError {
    std::string description{};

    [[nodiscard]] const std::string& message() const { return description; }
};

// Parses a whole text as one JSON value (white space around it allowed). Of repeated keys in an
// object the last one counts.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_json(std::string_view text);

// The same, but a key given twice in any object of the text makes it unreadable.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_json_unique_keys(
    std::string_view text);

namespace json_detail {

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

// Converts one value to T, or returns the name of the type that was expected.
template <typename T>
[[nodiscard]] std::optional<std::string_view> convert(const nlohmann::json& v, T& out);

[[nodiscard]] std::optional<std::string_view> convert_bool(const nlohmann::json& v, bool& out);
[[nodiscard]] std::optional<std::string_view> convert_string(const nlohmann::json& v,
                                                             std::string& out);
[[nodiscard]] std::optional<std::string_view> convert_double(const nlohmann::json& v, double& out);
// Integers are checked against [min, max] of the target type; floats never pass.
[[nodiscard]] std::optional<std::string_view> convert_signed(const nlohmann::json& v,
                                                             std::int64_t min, std::int64_t max,
                                                             std::int64_t& out);
[[nodiscard]] std::optional<std::string_view> convert_unsigned(const nlohmann::json& v,
                                                               std::uint64_t max,
                                                               std::uint64_t& out);

template <typename T>
std::optional<std::string_view> convert(const nlohmann::json& v, T& out) {
    if constexpr (std::same_as<T, bool>) {
        return convert_bool(v, out);
    } else if constexpr (std::same_as<T, std::string>) {
        return convert_string(v, out);
    } else if constexpr (std::same_as<T, nlohmann::json>) {
        out = v;
        return std::nullopt;
    } else if constexpr (std::floating_point<T>) {
        double d = 0;
        auto bad = convert_double(v, d);
        if (!bad) out = static_cast<T>(d);
        return bad;
    } else if constexpr (std::signed_integral<T>) {
        std::int64_t n = 0;
        auto bad =
            convert_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n);
        if (!bad) out = static_cast<T>(n);
        return bad;
    } else if constexpr (std::unsigned_integral<T>) {
        std::uint64_t n = 0;
        auto bad = convert_unsigned(v, std::numeric_limits<T>::max(), n);
        if (!bad) out = static_cast<T>(n);
        return bad;
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) return "an array";
        T items;
        items.reserve(v.size());
        for (const auto& element : v) {
            typename T::value_type item{};
            if (auto bad = convert(element, item)) return bad;
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return std::nullopt;
    } else {
        static_assert(sizeof(T) == 0, "no JSON conversion for this type");
    }
}

}  // namespace json_detail

// Reads the fields of one JSON object. Every accessor records the first failure and returns a
// default value after it; check ok() once at the end:
//
//   JsonReader r(value);
//   auto id = r.required<std::string>("id");
//   auto size = r.optional<std::uint64_t>("size");
//   auto live = r.defaulted<bool>("live", false);
//   if (!r.ok()) return std::unexpected(r.error());
//
// Supported types: bool, std::string, integral types (range-checked; floats never pass as
// integers), floating point, nlohmann::json (any value), and std::vector of these.
class JsonReader {
  public:
    // A value that is not an object makes the reader fail at once.
    explicit JsonReader(const nlohmann::json& value);
    // The reader keeps a reference: it must not outlive the value.
    explicit JsonReader(const nlohmann::json&& value) = delete;

    // Present and of type T; null counts as the wrong type.
    template <typename T>
    [[nodiscard]] T required(std::string_view key) {
        T out{};
        const nlohmann::json* v = find(key);
        if (v == nullptr) {
            fail_missing(key);
        } else {
            check(key, *v, json_detail::convert(*v, out));
        }
        return out;
    }

    // Absent or null gives none.
    template <typename T>
    [[nodiscard]] std::optional<T> optional(std::string_view key) {
        const nlohmann::json* v = find(key);
        if (v == nullptr || v->is_null()) return std::nullopt;
        T out{};
        if (!check(key, *v, json_detail::convert(*v, out))) return std::nullopt;
        return out;
    }

    // Absent gives the fallback; null counts as the wrong type.
    template <typename T>
    [[nodiscard]] T defaulted(std::string_view key, T fallback) {
        const nlohmann::json* v = find(key);
        if (v == nullptr) return fallback;
        T out{};
        if (!check(key, *v, json_detail::convert(*v, out))) return fallback;
        return out;
    }

    [[nodiscard]] bool has(std::string_view key) const;

    // Records a failure of the caller's own (a nested record, a value out of its domain).
    void fail(std::string description);

    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    // The first failure; only meaningful when !ok().
    [[nodiscard]] JsonError error() const;

  private:
    [[nodiscard]] const nlohmann::json* find(std::string_view key) const;
    void fail_missing(std::string_view key);
    bool check(std::string_view key, const nlohmann::json& value,
               std::optional<std::string_view> expected);

    const nlohmann::json* object_ = nullptr;
    std::optional<JsonError> error_;
};

}  // namespace base
