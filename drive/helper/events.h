// Event lines of the helper: compact JSON, keys in ascending byte order (nlohmann::json keeps
// them sorted, nested objects too), one whole line per event under the output lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drive/helper/link.h"

namespace tundro::helper {

// Writes events to a descriptor. An event that cannot be encoded (text that is not UTF-8) is
// dropped with a log line; a failed write is ignored.
EventWriter line_event_writer(int fd);

// A request number, or null.
nlohmann::json req_json(std::optional<std::uint64_t> req);

nlohmann::json error_event(std::optional<std::uint64_t> req,
                           const std::optional<std::string>& project_id, std::string_view code,
                           std::string_view message);

nlohmann::json cache_event(std::optional<std::uint64_t> req, const std::string& dir,
                           std::uint64_t used_bytes, std::uint64_t limit_bytes, bool over_cap);

}  // namespace tundro::helper
