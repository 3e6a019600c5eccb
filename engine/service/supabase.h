// A small client of the service's PostgREST interface for the signed-in user's id and the
// workspaces they are an active member of. It keeps nothing between calls: no refresh, no
// retry; the caller hands in a current access token with every call.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json_read.h"
#include "engine/service/error.h"
#include "engine/service/send_api.h"

namespace tundro::supabase {

// A row of "organization_members": a workspace the user belongs to.
struct Membership {
    std::string organization_id;
    bool operator==(const Membership&) const = default;
};

// A row of "organizations".
struct Org {
    std::string id;
    std::string name;
    bool operator==(const Org&) const = default;
};

// A JSON array of rows, read in order; one bad row fails the whole list.
std::expected<std::vector<Membership>, base::JsonError> read_memberships(
    const nlohmann::json& rows);
std::expected<std::vector<Org>, base::JsonError> read_orgs(const nlohmann::json& rows);

// GET base_url + "/rest/v1/" + path, path being a table and its PostgREST query as built.
std::expected<nlohmann::json, Error> select(const Endpoints& endpoints, std::string_view token,
                                            std::string_view path, std::stop_token stop = {});

// POST base_url + "/rest/v1/rpc/" + name with body as JSON.
std::expected<nlohmann::json, Error> rpc(const Endpoints& endpoints, std::string_view token,
                                         std::string_view name, const nlohmann::json& body,
                                         std::stop_token stop = {});

// Sends a built request with the publishable key and the bearer token through the shared
// HTTP client. A 2xx answer yields its JSON (null when not JSON); any other is Error::Service.
// Without a publishable key nothing is sent.
std::expected<nlohmann::json, Error> send(const Endpoints& endpoints, base::HttpRequest request,
                                          std::string_view token, std::stop_token stop = {});

// The workspaces of the signed-in user, in the order the service returns them: the user's id
// ("auth_user_uuid"), their active memberships, then those organizations. No membership
// gives an empty list without asking for organizations.
std::expected<std::vector<Org>, Error> workspaces(const Endpoints& endpoints,
                                                  std::string_view token,
                                                  std::stop_token stop = {});

// A text made safe to stand as a PostgREST filter value inside a query: every byte but
// letters, digits, "-", ".", "_" and "~" percent-encoded.
std::string encode_filter_value(std::string_view value);

}  // namespace tundro::supabase
