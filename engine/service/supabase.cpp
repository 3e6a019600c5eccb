/*
 * Finds a signed-in user's workspaces over PostgREST in up to three round trips, each feeding the
 * next: an rpc for the user's id, a select of the active memberships, and a select of the
 * organizations they name. Both select and rpc build a request and hand it to send, which adds the
 * headers, makes the exchange and turns the answer into JSON or an Error. Rows are parsed with
 * base::JsonError, which workspaces wraps as Error::Json. The first failure ends the chain, so a
 * partial list is not returned.
 */
#include "engine/service/supabase.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <limits>
#include <memory>

#include "base/hash.h"
#include "engine/service/http.h"
#include "engine/service/transport.h"

namespace tundro::supabase {
namespace {

using nlohmann::json;

constexpr std::string_view kNoKey =
    "ORVEL_SUPABASE_PUBLISHABLE_KEY was not set at build time (desktop/.env)";
constexpr std::string_view kNoUser = "auth_user_uuid returned no user";

// Read gets a JsonReader over one element and returns a Row. The reader holds on to a failure
// instead of returning it, so ok() has to be checked after Read and before the row is kept.
template <typename Row, typename Read>
std::expected<std::vector<Row>, base::JsonError> read_rows(const json& rows, Read read) {
    // A 2xx answer without JSON arrives here as null; it must end as an error and not pass for an
    // empty list.
    if (!rows.is_array()) return std::unexpected(base::JsonError{"expected an array of rows"});
    std::vector<Row> out;
    out.reserve(rows.size());
    for (const auto& element : rows) {
        base::JsonReader r(element);
        Row row = read(r);
        if (!r.ok()) return std::unexpected(r.error());
        out.push_back(std::move(row));
    }
    return out;
}

Error json_error(base::JsonError error) {
    return Error::Json{std::move(error.description)};
}

}  // namespace

std::expected<std::vector<Membership>, base::JsonError> read_memberships(const json& rows) {
    return read_rows<Membership>(rows, [](base::JsonReader& r) {
        return Membership{.organization_id = r.required<std::string>("organization_id")};
    });
}

std::expected<std::vector<Org>, base::JsonError> read_orgs(const json& rows) {
    return read_rows<Org>(rows, [](base::JsonReader& r) {
        // Fields in order, so a missing id is reported before a missing name.
        auto id = r.required<std::string>("id");
        auto name = r.required<std::string>("name");
        return Org{.id = std::move(id), .name = std::move(name)};
    });
}

std::string encode_filter_value(std::string_view value) {
    // curl takes the length as an int, which the cast below would cut short for a longer value.
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
    // curl allocates the escaped text and curl_free must release it. If curl returns null, the
    // result is an empty text.
    const std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), &curl_free);
    return escaped ? std::string(escaped.get()) : std::string();
}

std::expected<json, Error> send(const Endpoints& endpoints, base::HttpRequest request,
                                std::string_view token, std::stop_token stop) {
    if (endpoints.publishable_key.empty())
        return std::unexpected(Error::Message{std::string(kNoKey)});
    service::add_headers(request, endpoints, token);
    auto answer = service::exchange(http(), request, stop);
    // Network means that no answer came at all; an answer with an error status goes on to judge.
    if (!answer) return std::unexpected(Error::Network{answer.error().description});
    return service::judge<Error>(std::move(*answer));
}

std::expected<json, Error> select(const Endpoints& endpoints, std::string_view token,
                                  std::string_view path, std::stop_token stop) {
    // The path is inserted as it is, so values inside it must already be encoded by the caller.
    auto request = service::request(endpoints, "GET",
                                    fmt::format("{}/rest/v1/{}", endpoints.base_url, path), token);
    if (!request) return std::unexpected(Error::Message{request.error().description});
    return send(endpoints, std::move(*request), token, stop);
}

std::expected<json, Error> rpc(const Endpoints& endpoints, std::string_view token,
                               std::string_view name, const json& body, std::stop_token stop) {
    auto request = service::request(
        endpoints, "POST", fmt::format("{}/rest/v1/rpc/{}", endpoints.base_url, name), token, body);
    if (!request) return std::unexpected(Error::Message{request.error().description});
    return send(endpoints, std::move(*request), token, stop);
}

std::expected<std::vector<Org>, Error> workspaces(const Endpoints& endpoints,
                                                  std::string_view token, std::stop_token stop) {
    auto user = rpc(endpoints, token, "auth_user_uuid", json::object(), stop);
    if (!user) return std::unexpected(std::move(user.error()));
    // The id goes into a filter below; only a UUID may, so that no answer can widen it.
    if (!user->is_string() || !base::is_uuid(user->get_ref<const std::string&>())) {
        // A null answer also ends here. The is_string test comes first because get_ref throws on
        // another type.
        return std::unexpected(Error::Message{std::string(kNoUser)});
    }

    auto member_rows = select(
        endpoints, token,
        fmt::format("organization_members?select=organization_id&user_id=eq.{}&is_active=eq.true",
                    encode_filter_value(user->get_ref<const std::string&>())),
        stop);
    if (!member_rows) return std::unexpected(std::move(member_rows.error()));
    auto memberships = read_memberships(*member_rows);
    if (!memberships) return std::unexpected(json_error(std::move(memberships.error())));
    if (memberships->empty()) return std::vector<Org>{};

    // Builds the list for the in filter: memberships A and B give "id=in.(A,B)".
    std::string ids;
    for (const auto& m : *memberships) {
        // A comma or parenthesis inside an id would change the list, so one bad id fails the whole
        // call before organizations are requested.
        if (!base::is_uuid(m.organization_id)) {
            return std::unexpected(Error::Json{"an organization_id is not a UUID"});
        }
        if (!ids.empty()) ids += ',';
        ids += encode_filter_value(m.organization_id);
    }
    auto org_rows =
        select(endpoints, token, fmt::format("organizations?select=id,name&id=in.({})", ids), stop);
    if (!org_rows) return std::unexpected(std::move(org_rows.error()));
    auto orgs = read_orgs(*org_rows);
    if (!orgs) return std::unexpected(json_error(std::move(orgs.error())));
    // The result is not compared with the memberships: an organization the service leaves out is
    // simply absent.
    return std::move(*orgs);
}

}  // namespace tundro::supabase
