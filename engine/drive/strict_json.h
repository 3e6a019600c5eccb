// Strict reading of the JSON lines and records exchanged with the drive helper: a key read twice
// is refused, integers must be whole and in range, and the error texts name the field or the
// record that was expected. Keys not read are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tundro::drive {

struct RecordError {
    std::string description;
    [[nodiscard]] const std::string& message() const { return description; }
};

// Parses one whole text as a JSON value (white space around it allowed). A key that occurs
// more than once in an object keeps a mark instead of a value, so that reading it fails with
// "duplicate field" while keys nobody reads stay harmless.
[[nodiscard]] std::expected<nlohmann::json, RecordError> parse_strict(std::string_view text);

// Reads the fields of one object; the first failure is kept and later reads give defaults.
class Fields {
  public:
    // `what` names the record ("struct SavedFile") in the error for a value that is no object.
    Fields(const nlohmann::json& value, std::string_view what);
    Fields(const nlohmann::json&&, std::string_view) = delete;

    // Present, not null, of its type.
    template <typename T>
    T required(std::string_view key) {
        T out{};
        if (const auto* v = find(key); v == nullptr) {
            missing(key);
        } else {
            convert(*v, out);
        }
        return out;
    }

    // Missing gives the empty value; null is refused.
    template <typename T>
    T defaulted(std::string_view key) {
        T out{};
        if (const auto* v = find(key)) convert(*v, out);
        return out;
    }

    // Missing or null gives nothing.
    template <typename T>
    std::optional<T> optional(std::string_view key) {
        const auto* v = find(key);
        if (v == nullptr || v->is_null()) return std::nullopt;
        T out{};
        if (!convert(*v, out)) return std::nullopt;
        return out;
    }

    // A nested record read by `read` (a function of the json value giving expected<R>).
    template <typename R, typename Read>
    std::optional<R> record(std::string_view key, Read read, bool null_is_none) {
        const auto* v = find(key);
        if (v == nullptr || (null_is_none && v->is_null())) return std::nullopt;
        auto got = read(*v);
        if (!got) {
            fail(got.error().description);
            return std::nullopt;
        }
        return std::move(*got);
    }

    // A list of nested records; missing gives an empty list, null is refused.
    template <typename R, typename Read>
    std::vector<R> records(std::string_view key, Read read) {
        std::vector<R> out;
        const auto* v = find(key);
        if (v == nullptr) return out;
        if (!v->is_array()) {
            type_error(*v, "a sequence");
            return out;
        }
        for (const auto& item : *v) {
            auto got = read(item);
            if (!got) {
                fail(got.error().description);
                return {};
            }
            out.push_back(std::move(*got));
        }
        return out;
    }

    void fail(std::string description);
    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    [[nodiscard]] RecordError error() const { return error_.value_or(RecordError{}); }

  private:
    [[nodiscard]] const nlohmann::json* find(std::string_view key);
    void missing(std::string_view key);
    void type_error(const nlohmann::json& found, std::string_view expected);

    bool convert(const nlohmann::json& v, std::string& out);
    bool convert(const nlohmann::json& v, bool& out);
    bool convert(const nlohmann::json& v, std::int64_t& out);
    bool convert(const nlohmann::json& v, std::vector<std::string>& out);
    template <typename U>
    requires std::is_unsigned_v<U> &&
        (!std::is_same_v<U, bool>)bool convert(const nlohmann::json& v, U& out) {
        std::uint64_t n = 0;
        if (!unsigned_in(v, std::numeric_limits<U>::max(), unsigned_name<U>(), n)) return false;
        out = static_cast<U>(n);
        return true;
    }
    bool unsigned_in(const nlohmann::json& v, std::uint64_t max, std::string_view name,
                     std::uint64_t& out);
    template <typename U>
    static constexpr std::string_view unsigned_name() {
        if constexpr (sizeof(U) == 1) return "u8";
        if constexpr (sizeof(U) == 2) return "u16";
        if constexpr (sizeof(U) == 4) return "u32";
        return "u64";
    }

    const nlohmann::json* object_ = nullptr;
    std::optional<RecordError> error_;
};

}  // namespace tundro::drive
