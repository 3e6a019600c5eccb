// A workspace's send status for the month, the storage quota check, and the small view of both
// that the UI draws.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json_read.h"
#include "engine/service/send_api.h"
#include "engine/service/send_error.h"

namespace tundro::send {

// The answer of "transfer_send_status".
struct SendStatus {
    bool cap_reached = false;
    std::optional<std::string> opens_at;  // when the limit opens again, as the service writes it
    std::uint64_t month_bytes = 0;
    std::uint64_t in_flight_bytes = 0;
    std::uint64_t cap_bytes = 0;
    std::uint64_t remaining_bytes = 0;
    std::uint64_t included_bytes = 0;

    // Absent members take their defaults; a wrong type (null included, except for opens_at)
    // makes the whole status unreadable.
    static std::expected<SendStatus, base::JsonError> from_json(const nlohmann::json& value);

    // CapReached with a copy of opens_at when the month's limit is used up.
    std::optional<SendError> refusal() const;

    bool operator==(const SendStatus&) const = default;
};

// {"used_bytes", "cap_bytes", "reason"}; reason is "transfer_cap_reached", "storage_full" or
// null.
struct StatusView {
    std::uint64_t used_bytes = 0;
    std::uint64_t cap_bytes = 0;
    std::optional<std::string> reason;

    nlohmann::ordered_json to_json() const;
    bool operator==(const StatusView&) const = default;
};

// The workspace's status for the month; Unexpected("transfer_send_status") when the answer
// does not read.
std::expected<SendStatus, SendError> send_status(const SendApi& api, std::string_view workspace_id,
                                                 std::stop_token stop = {});

// Whether the workspace's storage takes `size` more bytes. Only a retryable refusal is an
// error: a check the service refuses for good never stops a send.
std::expected<bool, SendError> storage_room(const SendApi& api, std::string_view workspace_id,
                                            std::uint64_t size, std::stop_token stop = {});

// The status, then (unless the cap is reached) the storage check for one byte.
std::expected<StatusView, SendError> status_view(const SendApi& api, std::string_view workspace_id,
                                                 std::stop_token stop = {});

// The one record of a procedure's answer: the last element of an array (null when empty), or
// the answer itself.
const nlohmann::json& single_record(const nlohmann::json& answer);

}  // namespace tundro::send
