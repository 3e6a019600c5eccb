// The Live drive's media actions, as far as tests need them modelled:
//   "live-drive-list": the rows of the table "live_drive_entries" whose "project_id" is the
//     body's "projectId", in table order, "limit" at a time; "next_cursor" is the offset of
//     the next page as text while rows remain.
//   "live-drive-unlock": {"released": the number of "entryIds"}.
//   POST /rest/v1/rpc/set_project_live_storage {"p_project_id", "p_on"}: sets "live_storage"
//     on the project's row; 404 for a project the model lacks. Where the project's workspace
//     has a "live_summaries" row, its "projects" gain or lose {project_id, title, bytes: 0}.
// Grants and locks are scripted per test (free.media_answers).
#include <charconv>

#include "testkit/auth.h"
#include "testkit/routes_media.h"

namespace testkit {
namespace {

using nlohmann::json;

bool list(MediaCall& m) {
    const auto project = m.body.find("projectId");
    if (project == m.body.end() || !project->is_string()) return false;
    std::size_t limit = 1000;
    if (const auto l = m.body.find("limit"); l != m.body.end() && l->is_number_unsigned()) {
        limit = std::max<std::size_t>(1, l->get<std::size_t>());
    }
    std::size_t offset = 0;
    if (const auto c = m.body.find("cursor"); c != m.body.end()) {
        const auto& text = c->is_string() ? c->get_ref<const std::string&>() : std::string();
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
        if (ec != std::errc{} || end != text.data() + text.size()) {
            m.call.json(400, {{"error", "bad_cursor"}});
            return true;
        }
    }
    json entries = json::array();
    std::size_t seen = 0;
    bool more = false;
    for (const auto& row : m.call.state().rows("live_drive_entries")) {
        if (row.value("project_id", "") != *project) continue;
        if (seen++ < offset) continue;
        if (entries.size() == limit) {
            more = true;
            break;
        }
        entries.push_back(row);
    }
    json answer{{"entries", std::move(entries)}};
    if (more) answer["next_cursor"] = std::to_string(offset + limit);
    m.call.json(200, answer);
    return true;
}

bool unlock(MediaCall& m) {
    const auto ids = m.body.find("entryIds");
    if (ids == m.body.end() || !ids->is_array()) return false;
    m.call.json(200, {{"released", ids->size()}});
    return true;
}

// The workspace's Live summary lists the projects that are Live.
void list_in_summary(State& state, const json& project_id, bool on) {
    state.write([&](json& model) {
        const auto projects = model.find("projects");
        const auto summaries = model.find("live_summaries");
        if (projects == model.end() || summaries == model.end() || !projects->is_array() ||
            !summaries->is_array())
            return;
        const json* project = nullptr;
        for (const auto& p : *projects) {
            if (p.is_object() && p.value("id", json()) == project_id) project = &p;
        }
        if (!project) return;
        for (auto& summary : *summaries) {
            if (!summary.is_object()) continue;
            if (summary.value("organization_id", json()) !=
                project->value("organization_id", json()))
                continue;
            json kept = json::array();
            for (const auto& p : summary.value("projects", json::array())) {
                if (!p.is_object() || p.value("project_id", json()) != project_id)
                    kept.push_back(p);
            }
            if (on) {
                kept.push_back({{"project_id", project_id},
                                {"title", project->value("title", project->value("name", ""))},
                                {"bytes", 0}});
            }
            summary["projects"] = std::move(kept);
        }
    });
}

void set_live(Call& c) {
    if (!require_user(c, Api::Rest)) return;
    const auto args = c.body_json();
    if (!args || !args->is_object() || !(*args)["p_project_id"].is_string() ||
        !(*args)["p_on"].is_boolean()) {
        return c.json(400, {{"code", "PGRST102"}, {"message", "Empty or invalid json"}});
    }
    const auto changed = c.state().update("projects", "id", (*args)["p_project_id"],
                                          {{"live_storage", (*args)["p_on"]}});
    if (changed == 0) return c.json(404, {{"code", "P0002"}, {"message", "project not found"}});
    list_in_summary(c.state(), (*args)["p_project_id"], (*args)["p_on"].get<bool>());
    c.json(200, nullptr);
}

const RouteGroup live_group{
    "live_drive", [](Routes& r) { r.post("/rest/v1/rpc/set_project_live_storage", set_live); }};

const MediaAction list_action{"live-drive-list", list};
const MediaAction unlock_action{"live-drive-unlock", unlock};

}  // namespace
}  // namespace testkit
