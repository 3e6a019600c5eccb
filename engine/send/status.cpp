/*
 * Asks the service whether a workspace may send more, and reduces the answers to used bytes, cap
 * and one reason. status_view drives it: send_status makes the first call and reads the record,
 * and storage_room is asked only if the cap is not reached. Both pass their answers through
 * single_record, because a procedure may answer with an array or a bare record.
 */
#include "engine/send/status.h"

#include <limits>

namespace tundro::send {

using nlohmann::json;

const json& single_record(const json& answer) {
    // Static, so that the reference returned for an empty array stays valid. The other results
    // point into `answer`, which must outlive them.
    static const json null_value;
    if (!answer.is_array()) return answer;
    return answer.empty() ? null_value : answer.back();
}

std::expected<SendStatus, base::JsonError> SendStatus::from_json(const json& value) {
    base::JsonReader r(value);
    SendStatus status{
        .cap_reached = r.defaulted<bool>("cap_reached", false),
        .opens_at = r.optional<std::string>("opens_at"),
        .month_bytes = r.defaulted<std::uint64_t>("month_bytes", 0),
        .in_flight_bytes = r.defaulted<std::uint64_t>("in_flight_bytes", 0),
        .cap_bytes = r.defaulted<std::uint64_t>("cap_bytes", 0),
        .remaining_bytes = r.defaulted<std::uint64_t>("remaining_bytes", 0),
        .included_bytes = r.defaulted<std::uint64_t>("included_bytes", 0),
    };
    if (!r.ok()) return std::unexpected(r.error());
    return status;
}

std::optional<SendError> SendStatus::refusal() const {
    // Only the service's flag decides; remaining_bytes at 0 alone refuses nothing.
    if (!cap_reached) return std::nullopt;
    return SendError::CapReached{opens_at};
}

nlohmann::ordered_json StatusView::to_json() const {
    nlohmann::ordered_json out;
    out["used_bytes"] = used_bytes;
    out["cap_bytes"] = cap_bytes;
    out["reason"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
    return out;
}

std::expected<SendStatus, SendError> send_status(const SendApi& api, std::string_view workspace_id,
                                                 std::stop_token stop) {
    auto answer = api.rpc("transfer_send_status", {{"p_organization_id", workspace_id}}, stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto status = SendStatus::from_json(single_record(*answer));
    // The reader's own description is dropped; the error names just the procedure.
    if (!status) return std::unexpected(SendError::Unexpected{"transfer_send_status"});
    return *status;
}

std::expected<bool, SendError> storage_room(const SendApi& api, std::string_view workspace_id,
                                            std::uint64_t size, std::stop_token stop) {
    auto answer =
        api.rpc("check_storage_quota", {{"p_org_id", workspace_id}, {"p_file_size", size}}, stop);
    if (!answer) {
        // Errors worth retrying go to the caller; after any other the check counts as passed.
        if (answer.error().retryable()) return std::unexpected(std::move(answer.error()));
        return true;
    }
    const auto& record = single_record(*answer);
    if (!record.is_object()) return true;
    const auto allowed = record.find("allowed");
    // Only an explicit false means no room. A missing, null or non-boolean "allowed" counts as
    // room.
    return !(allowed != record.end() && allowed->is_boolean() && !allowed->get<bool>());
}

std::expected<StatusView, SendError> status_view(const SendApi& api, std::string_view workspace_id,
                                                 std::stop_token stop) {
    auto status = send_status(api, workspace_id, stop);
    if (!status) return std::unexpected(std::move(status.error()));
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The sum stops at the largest value instead of wrapping. If that were 100, 80 used and 30 in
    // flight would compare 80 with 70 and give 100, not a small wrapped number.
    StatusView view{
        .used_bytes = status->month_bytes > kMax - status->in_flight_bytes
                          ? kMax
                          : status->month_bytes + status->in_flight_bytes,
        .cap_bytes = status->cap_bytes,
        .reason = std::nullopt,
    };
    if (status->refusal()) {
        view.reason = "transfer_cap_reached";
        return view;
    }
    // One byte asks whether there is any room left at all.
    auto room = storage_room(api, workspace_id, 1, stop);
    if (!room) return std::unexpected(std::move(room.error()));
    if (!*room) view.reason = "storage_full";
    return view;
}

}  // namespace tundro::send
