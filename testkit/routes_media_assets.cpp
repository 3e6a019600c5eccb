// Signed download addresses of the media function, on the seeded model:
//
// "download-url" {"mediaAssetId"}: the "assets" row with that id, whose "file_key" names the
//   object in the store. The caller must be an active member ("organization_members") of the
//   organisation of the asset's project. Answers {"url", "filename", "expiresAt"}; an unknown
//   asset or one without its object is 404 {"error": "asset_not_found"}, a caller without
//   rights 403 {"error": "forbidden"}.
// "file-urls" {"bucket", "names", "expiresIn"}: the object "<bucket>/<name>" of the store for
//   each name. An object whose first path segment is a project's id belongs to that project and
//   is signed only for its members. Answers {"urls": [{"name", "url"}]} in the order asked;
//   a name that is missing or not for this caller is left out.
//
// A body without those members is not modelled here and gets the media route's generic answer.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/routes_media.h"

namespace testkit {
namespace {

constexpr std::chrono::seconds kLifetime{3600};

const json* find_row(const json& model, std::string_view table, std::string_view key,
                     std::string_view value) {
    const auto rows = model.find(table);
    if (rows == model.end() || !rows->is_array()) return nullptr;
    for (const auto& row : *rows) {
        if (!row.is_object()) continue;
        const auto v = row.find(key);
        if (v != row.end() && v->is_string() && v->get_ref<const std::string&>() == value) {
            return &row;
        }
    }
    return nullptr;
}

std::string text_of(const json& row, std::string_view key) {
    const auto v = row.find(key);
    return v != row.end() && v->is_string() ? v->get<std::string>() : std::string();
}

// Whether the user is an active member of the organisation that owns the project.
bool member_of_project(const json& model, std::string_view user_id, const json& project) {
    const std::string org = text_of(project, "organization_id");
    const auto members = model.find("organization_members");
    if (org.empty() || members == model.end() || !members->is_array()) return false;
    return std::ranges::any_of(*members, [&](const json& m) {
        return m.is_object() && text_of(m, "organization_id") == org &&
               text_of(m, "user_id") == user_id && m.value("is_active", true) == true;
    });
}

std::string rfc3339(std::chrono::system_clock::time_point at) {
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[32];
    const auto n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(out, n);
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

bool download_url(MediaCall& m) {
    const auto id = m.body.find("mediaAssetId");
    if (id == m.body.end() || !id->is_string()) return false;
    // Ids are UUIDs, which the service compares without regard to case.
    const std::string wanted = lower(id->get<std::string>());

    enum class Found { None, Denied, Ok };
    struct Asset {
        Found found = Found::None;
        std::string key;
        std::string name;
    };
    const auto asset = m.call.state().read([&](const json& model) {
        const json* row = find_row(model, "assets", "id", wanted);
        if (row == nullptr) return Asset{};
        const json* project = find_row(model, "projects", "id", text_of(*row, "project_id"));
        if (project == nullptr || !member_of_project(model, m.who.user_id, *project)) {
            return Asset{Found::Denied, {}, {}};
        }
        return Asset{Found::Ok, text_of(*row, "file_key"), text_of(*row, "name")};
    });
    if (asset.found == Found::Denied) {
        m.call.json(403, {{"error", "forbidden"}, {"message", "not a member of this project"}});
        return true;
    }
    if (asset.found == Found::None || asset.key.empty() || !m.call.store().object(asset.key)) {
        m.call.json(404, {{"error", "asset_not_found"}});
        return true;
    }
    const auto expires = m.call.state().now() + kLifetime;
    m.call.json(200, {{"url", m.call.standin.sign(asset.key, kLifetime)},
                      {"filename", asset.name},
                      {"expiresAt", rfc3339(expires)}});
    return true;
}

bool file_urls(MediaCall& m) {
    const auto bucket = m.body.find("bucket");
    const auto names = m.body.find("names");
    if (bucket == m.body.end() || !bucket->is_string() || names == m.body.end() ||
        !names->is_array()) {
        return false;
    }
    std::chrono::seconds ttl = kLifetime;
    if (const auto asked = m.body.find("expiresIn");
        asked != m.body.end() && asked->is_number_integer() && asked->get<std::int64_t>() > 0) {
        ttl = std::chrono::seconds(asked->get<std::int64_t>());
    }

    // Which names this caller may have, decided in one look at the model.
    std::vector<std::string> allowed;
    m.call.state().read([&](const json& model) {
        for (const auto& name : *names) {
            if (!name.is_string()) continue;
            const auto& path = name.get_ref<const std::string&>();
            const json* project = find_row(model, "projects", "id", path.substr(0, path.find('/')));
            if (project != nullptr && !member_of_project(model, m.who.user_id, *project)) continue;
            allowed.push_back(path);
        }
    });

    json urls = json::array();
    const std::string prefix = bucket->get<std::string>() + "/";
    for (auto& name : allowed) {
        const std::string key = prefix + name;
        if (!m.call.store().object(key)) continue;
        urls.push_back({{"name", std::move(name)}, {"url", m.call.standin.sign(key, ttl)}});
    }
    m.call.json(200, {{"urls", std::move(urls)}});
    return true;
}

const MediaAction sign_asset{"download-url", download_url};
const MediaAction sign_objects{"file-urls", file_urls};

}  // namespace
}  // namespace testkit
