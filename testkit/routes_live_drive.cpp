// The Live drive's media actions, as far as tests need them modelled:
//   "live-drive-list": the rows of the table "live_drive_entries" whose "project_id" is the
//     body's "projectId", in table order, "limit" at a time; "next_cursor" is the offset of
//     the next page as text while rows remain. A project without such rows is listed from the
//     library as the service keeps it: its folders, then the newest version of each review
//     asset whose media asset the store holds ({id: the media asset, kind "file", parent_id,
//     name: the media asset's file name, path "m/<signed token>", size_bytes, etag}).
//   "live-drive-grant": {"base_url": the https address of the object store's downloads,
//     "expires_at"}; over plain http only, the plain address (which clients refuse).
//   "live-drive-lock": {"lock": {entry_id, user_id, user_name, since, expires_at, mine}} for
//     the caller; "live-drive-locks": {"locks": []}.
//   "live-drive-unlock": {"released": the number of "entryIds"}.
//   POST /rest/v1/rpc/set_project_live_storage {"p_project_id", "p_on"}: sets "live_storage"
//     on the project's row; 404 for a project the model lacks. Where the project's workspace
//     has a "live_summaries" row, its "projects" gain or lose {project_id, title}.
//   POST /rest/v1/rpc/org_tundro_live_summary {"p_organization_id"}: the seed table
//     live_summaries {organization_id, cap_bytes, ...} answered as an array of one row without
//     organization_id; a workspace without a row answers []. A project listed without "bytes"
//     (one turned Live here) holds the sizes of the files its drive lists, and they add to
//     "used_bytes"; seeded figures are answered as they stand.
// Grants and locks are scripted per test (free.media_answers).
#include <charconv>
#include <cstdint>
#include <ctime>
#include <vector>

#include "testkit/auth.h"
#include "testkit/rest_text.h"
#include "testkit/routes_media.h"

namespace testkit {
namespace {

using nlohmann::json;

constexpr std::chrono::hours kGrantLife{2};

std::string rfc3339(std::int64_t unix_seconds) {
    const std::time_t t = unix_seconds;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

bool archived(const json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && !it->is_null();
}

// The project's tree as the service lists it, read from the library tables.
std::vector<json> library_entries(Call& c, const json& project) {
    struct File {
        json entry;
        std::string key;
    };
    std::vector<json> entries;
    std::vector<File> files;
    c.state().read([&](const json& model) {
        const auto table = [&](const char* name) -> const json& {
            static const json none = json::array();
            const auto it = model.find(name);
            return it != model.end() && it->is_array() ? *it : none;
        };
        for (const auto& f : table("project_folders")) {
            if (f.value("project_id", json()) != project || archived(f, "archived_at")) continue;
            entries.push_back({{"id", f["id"]},
                               {"kind", "folder"},
                               {"name", f.value("name", "")},
                               {"parent_id", f.value("parent_folder_id", json())}});
        }
        for (const auto& a : table("review_assets")) {
            if (a.value("project_id", json()) != project || archived(a, "archived_at") ||
                archived(a, "stacked_into_id"))
                continue;
            const json* newest = nullptr;
            for (const auto& r : table("deliverable_revisions")) {
                if (r.value("asset_id", json()) != a.value("id", json())) continue;
                if (!newest || r.value("version_number", 0) > newest->value("version_number", 0))
                    newest = &r;
            }
            if (!newest || !newest->value("media_asset_id", json()).is_string()) continue;
            const auto media_id = (*newest)["media_asset_id"];
            for (const auto& media : table("assets")) {
                if (media.value("id", json()) != media_id) continue;
                files.push_back({{{"id", media_id},
                                  {"kind", "file"},
                                  {"name", media.value("name", a.value("name", ""))},
                                  {"parent_id", a.value("folder_id", json())},
                                  {"size_bytes", media.value("size", json())},
                                  {"modified_at", a.value("created_at", json())},
                                  {"etag", media_id}},
                                 media.value("file_key", "")});
            }
        }
    });
    for (auto& f : files) {
        if (f.key.empty() || !c.store().object(f.key)) continue;
        f.entry["path"] = "m/" + c.store().sign_download(f.key, kGrantLife);
        entries.push_back(std::move(f.entry));
    }
    return entries;
}

// The project's entries in the drive: the scripted rows, else its library.
std::vector<json> drive_entries(Call& c, const json& project) {
    std::vector<json> rows;
    for (auto& row : c.state().rows("live_drive_entries")) {
        if (row.value("project_id", json()) == project) rows.push_back(std::move(row));
    }
    if (rows.empty() && c.state().row("projects", "id", project))
        rows = library_entries(c, project);
    return rows;
}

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
    const auto rows = drive_entries(m.call, *project);
    json entries = json::array();
    std::size_t seen = 0;
    bool more = false;
    for (const auto& row : rows) {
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

bool grant(MediaCall& m) {
    const auto project = m.body.find("projectId");
    if (project == m.body.end() || !project->is_string()) return false;
    if (!m.call.state().row("projects", "id", *project)) {
        m.call.json(404, {{"error", "not_found"}});
        return true;
    }
    const auto expires = m.call.state().now_unix() +
                         std::chrono::duration_cast<std::chrono::seconds>(kGrantLife).count();
    m.call.json(200, {{"base_url", m.call.standin.secure_base_url() + "/d1/"},
                      {"expires_at", rfc3339(expires)}});
    return true;
}

bool lock(MediaCall& m) {
    const auto entry = m.body.find("entryId");
    if (entry == m.body.end() || !entry->is_string()) return false;
    const auto user = m.call.state().row("users", "id", m.who.user_id);
    const std::string name =
        user ? user->value("first_name", "") + " " + user->value("last_name", "") : "";
    const auto now = m.call.state().now_unix();
    m.call.json(200, {{"lock",
                       {{"entry_id", *entry},
                        {"user_id", m.who.user_id},
                        {"user_name", name},
                        {"since", now},
                        {"expires_at", now + 120},
                        {"mine", true}}}});
    return true;
}

bool locks(MediaCall& m) {
    if (!m.body.contains("projectId")) return false;
    m.call.json(200, {{"locks", json::array()}});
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
                                {"title", project->value("title", project->value("name", ""))}});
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

// What a Live project holds in Live storage: the files its drive lists.
std::uint64_t live_bytes(Call& c, const json& project_id) {
    std::uint64_t total = 0;
    for (const auto& row : drive_entries(c, project_id)) {
        const auto size = row.find("size_bytes");
        if (row.value("kind", "") == "file" && size != row.end() && size->is_number_integer() &&
            *size >= 0)
            total += size->get<std::uint64_t>();
    }
    return total;
}

void live_summary(Call& c) {
    if (!require_user(c, Api::Rest)) return;
    const auto args = c.body_json();
    if (!args || !args->is_object() || !args->value("p_organization_id", json()).is_string()) {
        return rest::error(c, 404, "PGRST202",
                           "Could not find the function public.org_tundro_live_summary");
    }
    auto row = c.state().row("live_summaries", "organization_id", (*args)["p_organization_id"]);
    if (!row) return c.json(200, json::array());
    row->erase("organization_id");
    std::uint64_t added = 0;
    if (const auto projects = row->find("projects");
        projects != row->end() && projects->is_array()) {
        for (auto& p : *projects) {
            if (!p.is_object() || p.contains("bytes")) continue;
            p["bytes"] = live_bytes(c, p.value("project_id", json()));
            added += p["bytes"].get<std::uint64_t>();
        }
    }
    if (added > 0) {
        const auto used = row->find("used_bytes");
        const bool counted = used != row->end() && used->is_number_integer() && *used >= 0;
        (*row)["used_bytes"] = (counted ? used->get<std::uint64_t>() : 0) + added;
    }
    c.json(200, json::array({*row}));
}

const RouteGroup live_group{"live_drive", [](Routes& r) {
                                r.post("/rest/v1/rpc/set_project_live_storage", set_live);
                                r.post("/rest/v1/rpc/org_tundro_live_summary", live_summary);
                            }};

const MediaAction list_action{"live-drive-list", list};
const MediaAction unlock_action{"live-drive-unlock", unlock};
const MediaAction grant_action{"live-drive-grant", grant};
const MediaAction lock_action{"live-drive-lock", lock};
const MediaAction locks_action{"live-drive-locks", locks};

}  // namespace
}  // namespace testkit
