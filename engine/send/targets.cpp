/*
 * Lists a workspace's projects with the review links a send can go to. targets fetches the project
 * rows with one query, then a few threads ask for each project's links, and the lists are joined
 * back in row order. Project rows are read strictly, links leniently: a bad row fails the call,
 * while a bad link is left out. The lookups in Targets hand out pointers into its own vectors, so
 * they last only while those stay unchanged.
 */
#include "engine/send/targets.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/json_read.h"
#include "engine/service/supabase.h"
#include "engine/text/unicode_text.h"

namespace tundro::send {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Sent as the query's limit; with the newest update first, projects beyond the 200 most recently
// updated are not listed.
constexpr int kProjectLimit = 200;

bool has_text(std::string_view text) {
    return !unicode::trim_white_space(text).empty();
}

struct ProjectRow {
    std::string id;
    std::optional<std::string> title;
};

// One row without a string id makes the whole answer unreadable, which targets reports as
// Unexpected.
std::optional<std::vector<ProjectRow>> read_rows(const json& answer) {
    if (!answer.is_array()) return std::nullopt;
    std::vector<ProjectRow> rows;
    rows.reserve(answer.size());
    for (const auto& element : answer) {
        base::JsonReader r(element);
        ProjectRow row{.id = r.required<std::string>("id"),
                       .title = r.optional<std::string>("title")};
        if (!r.ok()) return std::nullopt;
        rows.push_back(std::move(row));
    }
    return rows;
}

// The links of one project's answer; an answer without a "links" array gives none.
std::vector<TargetLink> links_of(const json& answer) {
    std::vector<TargetLink> links;
    if (!answer.is_object()) return links;
    const auto it = answer.find("links");
    if (it == answer.end() || !it->is_array()) return links;
    for (const auto& element : *it) {
        if (auto link = target_link(element)) links.push_back(std::move(*link));
    }
    return links;
}

// These errors say something about the session or the service, not about one project, so they fail
// the whole list. Any other error only leaves its project out.
bool fails_whole_call(const SendError& error) {
    return error.is<SendError::SignInNeeded>() || error.is<SendError::Busy>() ||
           error.is<SendError::NoConnection>() || error.is<SendError::ServiceTrouble>();
}

}  // namespace

ordered TargetLink::to_json() const {
    ordered out;
    out["id"] = id;
    out["title"] = title;
    out["transfer_on"] = transfer_on;
    out["members_only"] = members_only;
    return out;
}

ordered TargetProject::to_json() const {
    ordered out;
    out["id"] = id;
    out["name"] = name;
    auto& list = out["links"] = ordered::array();
    for (const auto& link : links)
        list.push_back(link.to_json());
    return out;
}

ordered Targets::to_json() const {
    ordered out;
    auto& list = out["projects"] = ordered::array();
    for (const auto& project : projects)
        list.push_back(project.to_json());
    return out;
}

const TargetProject* Targets::project(std::string_view id) const {
    for (const auto& project : projects) {
        if (project.id == id) return &project;
    }
    return nullptr;
}

// Searches in listed order and returns the first match along with its project.
std::optional<std::pair<const TargetProject*, const TargetLink*>> Targets::link(
    std::string_view id) const {
    for (const auto& project : projects) {
        for (const auto& link : project.links) {
            if (link.id == id) return std::pair{&project, &link};
        }
    }
    return std::nullopt;
}

std::optional<TargetLink> target_link(const json& link) {
    if (!link.is_object()) return std::nullopt;
    const auto id = link.find("id");
    if (id == link.end() || !id->is_string()) return std::nullopt;
    // A text status decides alone: "live" is accepted even beside "enabled": false, and any other
    // text is refused. `enabled` counts only when there is no text status, and then only an
    // explicit false refuses the link.
    if (const auto status = link.find("status"); status != link.end() && status->is_string()) {
        if (status->get_ref<const std::string&>() != "live") return std::nullopt;
    } else if (const auto enabled = link.find("enabled");
               enabled != link.end() && enabled->is_boolean() && !enabled->get<bool>()) {
        return std::nullopt;
    }
    // Defaults for members that are missing or of the wrong type: transfers on, open to more than
    // members, and a general title.
    TargetLink out{.id = id->get<std::string>(),
                   .title = "Review link",
                   .transfer_on = true,
                   .members_only = false};
    if (const auto name = link.find("name"); name != link.end() && name->is_string()) {
        // A name made only of white space keeps the default title, so the list shows no blank
        // entry.
        if (const auto& text = name->get_ref<const std::string&>(); has_text(text)) {
            out.title = text;
        }
    }
    if (const auto on = link.find("transfer_on"); on != link.end() && on->is_boolean()) {
        out.transfer_on = on->get<bool>();
    }
    if (const auto members = link.find("members_only");
        members != link.end() && members->is_boolean()) {
        out.members_only = members->get<bool>();
    }
    return out;
}

std::expected<Targets, SendError> targets(const SendApi& api, std::string_view workspace_id,
                                          std::stop_token stop) {
    // Encoding leaves a UUID as it is and keeps anything else from reaching the filter syntax.
    auto answer = api.select(
        fmt::format("projects?select=id,title,organization_id,is_archived&organization_id=eq.{}"
                    "&is_archived=eq.false&order=updated_at.desc&limit={}",
                    supabase::encode_filter_value(workspace_id), kProjectLimit),
        stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const auto rows = read_rows(*answer);
    if (!rows) return std::unexpected(SendError::Unexpected{"projects"});

    // Each worker holds one of the permits for as long as it runs, so at most
    // kTargetCallsInFlight calls are under way; results land at their row's position.
    std::vector<std::optional<std::vector<TargetLink>>> lists(rows->size());
    std::optional<SendError> kept;
    std::mutex kept_mutex;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // fetch_add hands each index out once. A worker ends when its index reaches the row count.
        for (auto i = next.fetch_add(1); i < rows->size(); i = next.fetch_add(1)) {
            auto links =
                api.rpc("list_project_review_links", {{"p_project_id", (*rows)[i].id}}, stop);
            if (links) {
                lists[i] = links_of(*links);
            } else if (fails_whole_call(links.error())) {
                const std::scoped_lock lock(kept_mutex);
                // Keeps the first error to arrive, which need not belong to the first row.
                if (!kept) kept = std::move(links.error());
            }
        }
    };
    {
        std::vector<std::jthread> workers;
        // No more threads than rows: 2 rows never start more than 2.
        const auto count = std::min(kTargetCallsInFlight, rows->size());
        workers.reserve(count);
        try {
            for (std::size_t w = 0; w < count; ++w)
                workers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer workers only means fewer calls at once; they take every row between them.
        }
        // If not even one thread could be started, the calling thread does all the rows itself.
        // With no rows this returns at once.
        if (workers.empty()) work();
    }
    // The block above has joined the workers, so `kept` and `lists` are read here without the
    // lock.
    if (kept) return std::unexpected(std::move(*kept));

    Targets result;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        // Leaves out projects whose call failed; those with an empty list stay in the result.
        if (!lists[i]) continue;
        const auto& row = (*rows)[i];
        // A missing or blank title becomes "Untitled project". The links are moved out, as each
        // list is used once.
        result.projects.push_back(TargetProject{
            .id = row.id,
            .name = row.title && has_text(*row.title) ? *row.title : "Untitled project",
            .links = std::move(*lists[i]),
        });
    }
    return result;
}

}  // namespace tundro::send
