// The workspace's Live storage summary: its record, its strict reader, the procedure that
// answers it, and the sentences of failed Live operations.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/service/send_api.h"

namespace tundro::library {

struct LiveProject {
    std::string project_id;
    std::string title;
    std::uint64_t bytes = 0;

    bool operator==(const LiveProject&) const = default;
};

struct LiveSummary {
    std::uint64_t cap_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t sent_bytes_this_month = 0;
    std::uint64_t sent_included_bytes = 0;
    std::vector<LiveProject> projects{};

    // Whether the project id is among the projects (exact text).
    bool is_live(std::string_view project_id) const;

    bool operator==(const LiveSummary&) const = default;
};

// The keys in field order.
nlohmann::ordered_json to_json(const LiveSummary& summary);

// Reads the procedure's answer text: an array counts as its last element (an empty one as
// null). Every key may be missing; a key given twice anywhere, a value of the wrong type (a
// fractional or negative number where a count belongs) or a project without "project_id" makes
// it unreadable, and so does null.
std::expected<LiveSummary, SendError> read_live_summary(std::string_view answer);

// The summary of a workspace; the empty summary when the server lacks the procedure.
std::expected<LiveSummary, SendError> live_summary(const SendApi& api,
                                                   std::string_view workspace_id,
                                                   std::stop_token stop = {});

// The user's sentence for a failed Live operation on the project with that title.
std::string live_error_text(const SendError& error, std::string_view title);

}  // namespace tundro::library
