/*
 * Fetches a workspace's Live storage summary from a server procedure, reads it strictly, writes it
 * back out as JSON and words the failures for the user. live_summary checks the id, call_raw
 * brings the answer as raw text, and read_live_summary turns that text into a record with
 * read_summary and read_project. The raw text has to reach read_live_summary unparsed, because a
 * repeated key can only be seen there. Nothing of an answer is kept between calls; only the HTTP
 * client in call_raw lives on.
 */
#include "engine/library/live.h"

#include <fmt/format.h>

#include "base/http.h"
#include "base/json_read.h"
#include "engine/library/records.h"
#include "engine/service/transport.h"

namespace tundro::library {

using json = nlohmann::json;

namespace {

constexpr std::string_view kProcedure = "org_tundro_live_summary";

// The reads leave their failures in the reader, so one ok() after the last of them covers all
// three fields.
std::optional<LiveProject> read_project(const json& value) {
    base::JsonReader r(value);
    LiveProject p;
    p.project_id = r.required<std::string>("project_id");
    p.title = r.defaulted<std::string>("title", "");
    p.bytes = r.defaulted<std::uint64_t>("bytes", 0);
    if (!r.ok()) return std::nullopt;
    return p;
}

std::optional<LiveSummary> read_summary(const json& value) {
    base::JsonReader r(value);
    LiveSummary s;
    s.cap_bytes = r.defaulted<std::uint64_t>("cap_bytes", 0);
    s.used_bytes = r.defaulted<std::uint64_t>("used_bytes", 0);
    s.sent_bytes_this_month = r.defaulted<std::uint64_t>("sent_bytes_this_month", 0);
    s.sent_included_bytes = r.defaulted<std::uint64_t>("sent_included_bytes", 0);
    // A missing list becomes an empty array and so means no Live projects. Asking for plain json
    // lets a value of another type through the reader, which is why is_array() is tested
    // separately below.
    const json projects = r.defaulted<json>("projects", json::array());
    if (!r.ok() || !projects.is_array()) return std::nullopt;
    for (const auto& p : projects) {
        auto project = read_project(p);
        // One unreadable project discards the whole summary; skipping it would make is_live()
        // answer false for a project that may be live.
        if (!project) return std::nullopt;
        s.projects.push_back(std::move(*project));
    }
    return s;
}

// The procedure's answer as text: the client of the tables reads answers with repeated keys
// collapsed, and a repeated key must make this answer unreadable. Same headers and the same
// one repeat after a refused token as SendApi.
std::expected<std::string, SendError> call_raw(const SendApi& api, const json& args,
                                               std::stop_token stop) {
    // Built on the first call and shared by all later ones, so the options are read once.
    static const base::HttpClient client(SendApi::http_options());
    const std::string url = api.endpoints().base_url + "/rest/v1/rpc/" + std::string(kProcedure);
    // Bounds the loop to two sends: the flag is set before the only `continue`.
    bool retried = false;
    for (;;) {
        // Asked for again on each pass, so that the repeat can use another token once refused()
        // has reported the first.
        auto token = api.token_source()->token_for(stop);
        if (!token) return std::unexpected(std::move(token.error()));
        auto request = service::request(api.endpoints(), "POST", url, *token, args);
        if (!request) return std::unexpected(SendError::Unexpected{request.error().description});
        auto answer = client.send(*request, stop);
        if (!answer) return std::unexpected(send::network(answer.error()));
        if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
        // An error body that is not JSON is passed on as null, so the refusal can still be built
        // from the status.
        auto refusal =
            SendError::from_response(static_cast<std::uint16_t>(answer->status),
                                     base::parse_json(answer->body).value_or(json(nullptr)));
        // Only the first SignInNeeded leads to a repeat; a second one, or any other refusal, goes
        // to the caller.
        if (refusal.is<SendError::SignInNeeded>() && !retried) {
            retried = true;
            api.token_source()->refused(*token);
            continue;
        }
        return std::unexpected(std::move(refusal));
    }
}

}  // namespace

bool LiveSummary::is_live(std::string_view project_id) const {
    for (const auto& p : projects) {
        if (p.project_id == project_id) return true;
    }
    return false;
}

// ordered_json keeps the keys in the order they are written here, where plain json would sort them
// by name.
nlohmann::ordered_json to_json(const LiveSummary& summary) {
    nlohmann::ordered_json projects = nlohmann::ordered_json::array();
    for (const auto& p : summary.projects) {
        projects.push_back({{"project_id", p.project_id}, {"title", p.title}, {"bytes", p.bytes}});
    }
    return {{"cap_bytes", summary.cap_bytes},
            {"used_bytes", summary.used_bytes},
            {"sent_bytes_this_month", summary.sent_bytes_this_month},
            {"sent_included_bytes", summary.sent_included_bytes},
            {"projects", std::move(projects)}};
}

std::expected<LiveSummary, SendError> read_live_summary(std::string_view answer) {
    auto value = base::parse_json_unique_keys(answer);
    if (!value) return std::unexpected(unexpected(kProcedure));
    // The last element is moved into a temporary before the assignment replaces the array that
    // holds it. An empty array turns into null, which read_summary then refuses.
    if (value->is_array()) {
        *value = value->empty() ? json(nullptr) : json(std::move(value->back()));
    }
    auto summary = read_summary(*value);
    if (!summary) return std::unexpected(unexpected(kProcedure));
    return std::move(*summary);
}

std::expected<LiveSummary, SendError> live_summary(const SendApi& api,
                                                   std::string_view workspace_id,
                                                   std::stop_token stop) {
    // Checked before any token is asked for or request sent.
    if (auto ok = uuid_ok(workspace_id); !ok) return std::unexpected(ok.error());
    const auto answer = call_raw(api, json{{"p_organization_id", workspace_id}}, std::move(stop));
    if (!answer) {
        // The caller sees zero bytes and no projects here, not an error, so NotOnServer never
        // leaves this function.
        if (answer.error().is<SendError::NotOnServer>()) return LiveSummary{};
        return std::unexpected(answer.error());
    }
    return read_live_summary(*answer);
}

std::string live_error_text(const SendError& error, std::string_view title) {
    if (error.is<SendError::Forbidden>()) return "Only an owner or admin can turn Live on or off.";
    if (error.is<SendError::NotOnServer>()) return "Live isn't on this server yet.";
    if (error.is<SendError::SignInNeeded>()) return "Sign in to ORVEL Tundro first.";
    if (error.is<SendError::NoConnection>())
        return "No connection. Try again once you're back online.";
    // The detail text tells these refusals apart. An unlisted detail falls through to the general
    // sentence at the end, as does every error kind not tested above.
    if (const auto* refused = error.get<SendError::Refused>()) {
        if (refused->detail == "live:does_not_fit") {
            return fmt::format("{} doesn't fit in the Live storage left.", title);
        }
        if (refused->detail == "live:not_allowed") {
            return "Only an owner or admin can turn Live on or off.";
        }
    }
    return "ORVEL is having trouble right now. Try again in a few minutes.";
}

}  // namespace tundro::library
