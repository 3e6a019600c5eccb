// The projects of a workspace and their review links, as places a send can go.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/service/send_api.h"
#include "engine/service/send_error.h"

namespace tundro::send {

// {"id", "title", "transfer_on", "members_only"}
struct TargetLink {
    std::string id;
    std::string title;
    bool transfer_on = true;    // sending to the link is switched on
    bool members_only = false;  // only workspace members may open it

    nlohmann::ordered_json to_json() const;
    bool operator==(const TargetLink&) const = default;
};

// {"id", "name", "links"}
struct TargetProject {
    std::string id;
    std::string name;
    std::vector<TargetLink> links;

    nlohmann::ordered_json to_json() const;
    bool operator==(const TargetProject&) const = default;
};

// {"projects": [...]}, in the order of the project rows.
struct Targets {
    std::vector<TargetProject> projects;

    // The first project with this id.
    const TargetProject* project(std::string_view id) const;
    // The first link with this id, searching projects and their links in order.
    std::optional<std::pair<const TargetProject*, const TargetLink*>> link(
        std::string_view id) const;

    nlohmann::ordered_json to_json() const;
    bool operator==(const Targets&) const = default;
};

// One link of "list_project_review_links", or none when it has no id or is not live.
std::optional<TargetLink> target_link(const nlohmann::json& link);

// Calls in flight at once while the links of a workspace's projects are fetched.
inline constexpr std::size_t kTargetCallsInFlight = 8;

// The workspace's projects that are not archived (most recently updated first, at most 200),
// each with its review links. The caller checks that workspace_id is a UUID. A project whose
// links are refused for good is left out; a sign-in, busy, connection or service-trouble
// refusal fails the whole call, once every project's call has ended.
std::expected<Targets, SendError> targets(const SendApi& api, std::string_view workspace_id,
                                          std::stop_token stop = {});

}  // namespace tundro::send
