/*
 * Builds the JSON objects for event lines and supplies the writer that encodes them and sends them
 * to a descriptor. An absent request number or project id still gets its key, with null as the
 * value, so each error line has the same keys.
 */
#include "drive/helper/events.h"

#include <memory>

#include "base/log.h"
#include "common/protocol/lines.h"

namespace tundro::helper {

using nlohmann::json;

EventWriter line_event_writer(int fd) {
    auto out = std::make_shared<protocol::LineWriter>(fd);
    // The closure holds the LineWriter by shared pointer, so copies of it write through the same
    // one, which lives until the last copy is gone.
    return [out](const json& event) {
        auto line = protocol::encode_line(event);
        if (!line) {
            base::log("an event was dropped: {}", line.error());
            return;
        }
        (void)out->write(*line);
    };
}

json req_json(std::optional<std::uint64_t> req) {
    return req ? json(*req) : json(nullptr);
}

json error_event(std::optional<std::uint64_t> req, const std::optional<std::string>& project_id,
                 std::string_view code, std::string_view message) {
    return json{{"event", "error"},
                {"req", req_json(req)},
                {"project_id", project_id ? json(*project_id) : json(nullptr)},
                {"code", code},
                {"message", message}};
}

json cache_event(std::optional<std::uint64_t> req, const std::string& dir, std::uint64_t used_bytes,
                 std::uint64_t limit_bytes, bool over_cap) {
    return json{{"event", "cache"},         {"req", req_json(req)},       {"dir", dir},
                {"used_bytes", used_bytes}, {"limit_bytes", limit_bytes}, {"over_cap", over_cap}};
}

}  // namespace tundro::helper
