// Reading values out of the service's JSON answers; private to the send engine.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tundro::send {

// Beyond this many parts a layout is not taken: the set of parts still to send stays small,
// and a part of a few bytes cannot turn one file into millions of requests.
inline constexpr std::uint64_t kMaxParts = 100'000;

// A non-negative JSON integer under `key`.
inline std::optional<std::uint64_t> unsigned_of(const nlohmann::json& v, const char* key) {
    const auto it = v.find(key);
    if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// A JSON integer above 0 under `key`.
inline std::optional<std::uint64_t> positive_of(const nlohmann::json& v, const char* key) {
    const auto n = unsigned_of(v, key);
    return n && *n > 0 ? n : std::nullopt;
}

inline std::optional<std::string> text_of(const nlohmann::json& v, const char* key) {
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The answer's hint of parts to send at once: "max_parts", else "maxParts".
inline std::optional<std::uint64_t> max_parts_hint(const nlohmann::json& answer) {
    const auto it =
        answer.contains("max_parts") ? answer.find("max_parts") : answer.find("maxParts");
    if (it == answer.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace tundro::send
