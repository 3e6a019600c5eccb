// The media actions a send's pipeline calls, modelled over the object store:
//   link-send-prepare        folders for the send (a new root unless "rootFolderId" is known;
//                            an unknown one is refused "folder_not_found"), a new link when
//                            none is named; asked again with the same "idempotencyKey", the
//                            first answer (table send_prepares)
//   link-send-file           a file of a link's send ("fileId", "sendId", parts)
//   create-upload            a media asset ("mediaAssetId", "assetId", "revisionId", parts)
//   resume-upload            the parts the store holds of a media asset
//   upload-parts             reports of finished parts, and addresses for "want"
//   file-upload-parts        addresses for "want" (served by routes_stored_files.cpp: a
//                            link-send file is also a row of its table stored_files)
//   complete-upload          assembles a media asset; "upload_incomplete" with "missing"
//   link-send-file-complete  the same for a link-send file, by "sendId"
//   abort-upload             drops a media asset's upload (file-abandon: routes_stored_files.cpp)
// Uploads live in the table send_uploads {id, send_id, kind, size, part_size, part_count,
// completed, abandoned, md5}; the assembled object is "sends/<id>" in the store, so a test reads
// its MD5 with store().md5. A completed "create-upload" of a project ("projectId" or "assetId")
// becomes what the service makes of it: the media asset (tables assets and media_assets, named
// by the body's "filename") and,
// for "newAsset", a review asset in its folder with version 1, else the next version of
// "assetId" (review_assets, deliverable_revisions); the project's updated_at moves. A
// "create-upload" with "growing": true is kept open for growth (see grow below). Part sizes:
// free.part_size (default 8 MiB); a file of fewer bytes than free.single_below (default 1) goes in
// mode "single". What was asked is in the request log.
#include <algorithm>
#include <ctime>
#include <random>

#include "testkit/routes_media.h"

namespace testkit {
namespace {

std::string uuid() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const auto hex = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "0123456789abcdef"[rng() % 16];
        return s;
    };
    return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-8" + hex(3) + "-" + hex(12);
}

std::uint64_t free_number(const State& state, const char* key, std::uint64_t fallback) {
    return state.read([&](const json& model) {
        const auto f = model.find("free");
        if (f == model.end() || !f->is_object()) return fallback;
        const auto v = f->find(key);
        return v != f->end() && v->is_number_unsigned() ? v->get<std::uint64_t>() : fallback;
    });
}

void refuse(Call& c, int status, std::string_view code, json extra = json::object()) {
    extra["error"] = code;
    c.json(status, extra);
}

json addresses(Call& c, const std::string& id, const json& want, std::uint64_t count) {
    json parts = json::array();
    if (!want.is_array()) return parts;
    for (const auto& n : want) {
        if (!n.is_number_unsigned()) continue;
        const auto part = n.get<std::uint64_t>();
        if (part < 1 || part > count) continue;
        parts.push_back({{"partNumber", part},
                         {"url", c.standin.sign_part(id, static_cast<std::uint32_t>(part))}});
    }
    return parts;
}

// A new upload of size bytes; its answer's layout and first addresses.
json open(Call& c, const std::string& kind, std::uint64_t size, const std::string& send_id) {
    const std::string key = "sends/" + uuid();
    const std::string id = c.store().create_upload(key);
    const auto part_size = free_number(c.state(), "part_size", 8ull << 20);
    const bool single = size < free_number(c.state(), "single_below", 1);
    const std::uint64_t count = single ? 1 : (size + part_size - 1) / part_size;
    if (kind == "file") {
        c.state().insert("stored_files", {{"fileId", id},
                                          {"size", size},
                                          {"part_count", count},
                                          {"sink", false},
                                          {"status", "open"},
                                          {"upload_id", id}});
    }
    c.state().insert("send_uploads", {{"id", id},
                                      {"key", key},
                                      {"send_id", send_id},
                                      {"kind", kind},
                                      {"size", size},
                                      {"part_size", single ? size : part_size},
                                      {"part_count", count},
                                      {"completed", false},
                                      {"abandoned", false}});
    json want = json::array();
    for (std::uint64_t n = 1; n <= std::min<std::uint64_t>(count, 16); ++n)
        want.push_back(n);
    json out = {{"parts", addresses(c, id, want, count)}};
    if (single) {
        out["mode"] = "single";
        out["url"] = c.standin.sign_part(id, 1);
    } else {
        out["mode"] = "multipart";
    }
    out["uploadId"] = id;
    out["partSize"] = part_size;
    out["partCount"] = count;
    return out;
}

// A growing upload, unless "free"."growing_refused" is set: room for "free".
// "growing_part_count" parts (default 10,000), completed at the size its completion names.
void grow(Call& c, json& out) {
    const bool refused = c.state().read([](const json& model) {
        const auto f = model.find("free");
        return f != model.end() && f->is_object() && f->value("growing_refused", false);
    });
    if (refused) return;
    const auto count = free_number(c.state(), "growing_part_count", 10'000);
    c.state().update("send_uploads", "id", out["uploadId"],
                     {{"growing", true}, {"part_count", count}});
    out["partCount"] = count;
    out["growing"] = true;
}

// What a project upload will become once complete: the asset it adds to or makes, where,
// under which name. Null for an upload that names no project.
json library_of(const MediaCall& m, const json& answer) {
    const auto& b = m.body;
    if (!b.contains("projectId") && !b.contains("assetId")) return nullptr;
    const json fresh = b.value("newAsset", json::object());
    return {
        {"project_id", b.value("projectId", json())},
        {"asset_id", answer["assetId"]},
        {"revision_id", answer["revisionId"]},
        {"new_asset", !b.contains("assetId")},
        {"name", fresh.is_object() ? fresh.value("name", b.value("filename", json(""))) : json("")},
        {"filename", b.value("filename", json(""))},
        {"folder_id", fresh.is_object() ? fresh.value("folderId", json()) : json()},
        {"content_type", b.value("contentType", json("video/quicktime"))}};
}

std::string now_text(const State& state) {
    const std::time_t t = state.now_unix();
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

// The media asset, and the review asset or version, that a completed project upload makes.
void materialise(State& state, const json& upload, const std::string& md5) {
    // The record was merged into the row, which dropped its null members: read them as null.
    const json& lib = upload["library"];
    const auto at = [&](const char* key) { return lib.value(key, json()); };
    const std::string media_id = upload["id"];
    const std::string now = now_text(state);
    state.write([&](json& model) {
        auto rows = [&](const char* table) -> json& {
            auto& t = model[table];
            if (!t.is_array()) t = json::array();
            return t;
        };
        json asset_id = at("asset_id");
        json project_id = at("project_id");
        json folder_id = at("folder_id");
        json name = at("name");
        if (!lib.value("new_asset", true)) {
            // A new version lands where its asset is.
            for (const auto& a : rows("review_assets")) {
                if (a.value("id", json()) != asset_id) continue;
                project_id = a.value("project_id", project_id);
                folder_id = a.value("folder_id", json());
                name = a.value("name", name);
            }
        }
        // The media asset keeps the uploaded file's name, extension and all: downloads and the
        // Live drive name the file by it, while the review asset has the asset's name.
        const json filename = at("filename");
        rows("assets").push_back(
            {{"id", media_id},
             {"project_id", project_id},
             {"folder_id", folder_id},
             {"name", filename.is_string() && !filename.get_ref<const std::string&>().empty()
                          ? filename
                          : name},
             {"size", upload["size"]},
             {"file_key", upload["key"]},
             {"content_type", at("content_type")},
             {"md5", md5}});
        rows("media_assets")
            .push_back({{"id", media_id},
                        {"revision_id", at("revision_id")},
                        {"project_id", project_id},
                        {"duration_seconds", nullptr}});
        int version = 1;
        if (lib.value("new_asset", true)) {
            int position = 0;
            for (const auto& a : rows("review_assets")) {
                if (a.value("project_id", json()) == project_id &&
                    a.value("folder_id", json()) == folder_id)
                    position = std::max(position, a.value("position", 0));
            }
            rows("review_assets")
                .push_back({{"id", asset_id},
                            {"project_id", project_id},
                            {"folder_id", folder_id},
                            {"name", name},
                            {"kind", "video"},
                            {"position", position + 1},
                            {"created_at", now},
                            {"archived_at", nullptr},
                            {"stacked_into_id", nullptr}});
        } else {
            for (const auto& r : rows("deliverable_revisions")) {
                if (r.value("asset_id", json()) == asset_id)
                    version = std::max(version, r.value("version_number", 0) + 1);
            }
        }
        rows("deliverable_revisions")
            .push_back({{"id", at("revision_id")},
                        {"asset_id", asset_id},
                        {"version_number", version},
                        {"file_url", nullptr},
                        {"file_bucket", nullptr},
                        {"file_type", at("content_type")},
                        {"file_size", upload["size"]},
                        {"poster_path", nullptr},
                        {"media_asset_id", media_id}});
        for (auto& p : rows("projects")) {
            if (p.value("id", json()) == project_id) p["updated_at"] = now;
        }
    });
}

std::optional<json> upload_by(Call& c, const char* key, const json& value) {
    if (!value.is_string()) return std::nullopt;
    return c.state().row("send_uploads", key, value);
}

// Assembles an upload whose every part arrived; refuses with the missing numbers otherwise. A
// growing upload ends at the part that holds its final size.
void finish(Call& c, const json& upload, const json& final_size = json()) {
    const std::string id = upload["id"];
    const auto stored = c.state().row("stored_files", "fileId", id);
    if (upload["abandoned"] == true || (stored && (*stored)["status"] == "abandoned")) {
        return refuse(c, 404, "upload_expired");
    }
    if (upload["completed"] == true) return c.json(200, {{"ok", true}});
    std::set<std::uint64_t> have;
    for (const auto& p : c.store().parts(id))
        have.insert(p.number);
    auto count = upload["part_count"].get<std::uint64_t>();
    if (upload.value("growing", false) && final_size.is_number_unsigned()) {
        const auto part = std::max<std::uint64_t>(upload["part_size"].get<std::uint64_t>(), 1);
        const auto size = final_size.get<std::uint64_t>();
        count = std::max<std::uint64_t>(1, (size + part - 1) / part);
    }
    json missing = json::array();
    for (std::uint64_t n = 1; n <= count; ++n) {
        if (!have.contains(n)) missing.push_back(n);
    }
    if (!missing.empty()) return refuse(c, 409, "upload_incomplete", {{"missing", missing}});
    auto md5 = c.store().complete(id);
    if (!md5) return refuse(c, 500, "media_upstream_failed");
    c.state().update("send_uploads", "id", id, {{"completed", true}, {"md5", *md5}});
    if (upload.contains("library") && upload["library"].is_object()) {
        auto done = upload;
        // A growing upload's size is the one its completion names.
        if (final_size.is_number_unsigned()) done["size"] = final_size;
        materialise(c.state(), done, *md5);
    }
    c.json(200, {{"ok", true}});
}

void drop(MediaCall& m, const char* key) {
    const auto upload = upload_by(m.call, "id", m.body.value(key, json()));
    if (!upload) return refuse(m.call, 404, "not_found");
    m.call.store().abort((*upload)["id"].get<std::string>());
    m.call.state().update("send_uploads", "id", (*upload)["id"], {{"abandoned", true}});
    m.call.json(200, {{"ok", true}});
}

const MediaAction prepare{
    "link-send-prepare", [](MediaCall& m) {
        auto& c = m.call;
        const auto& b = m.body;
        // A prepare asked again with the same key gets the first answer: one link, one root.
        const auto key = b.value("idempotencyKey", json());
        if (key.is_string()) {
            if (const auto kept = c.state().row("send_prepares", "key", key)) {
                c.json(200, (*kept)["answer"]);
                return true;
            }
        }
        std::string root;
        if (b.contains("rootFolderId")) {
            if (!c.state().row("folders", "id", b["rootFolderId"])) {
                refuse(c, 404, "folder_not_found");
                return true;
            }
            root = b["rootFolderId"];
        } else {
            root = uuid();
            c.state().insert("folders", {{"id", root}, {"name", b.value("rootName", "")}});
        }
        json folders = json::object();
        for (const auto& p : b.value("paths", json::array())) {
            if (p.is_string()) folders[p.get<std::string>()] = uuid();
        }
        json out = {{"rootFolderId", root}, {"folders", folders}};
        if (b.contains("linkId")) {
            out["linkId"] = b["linkId"];
            if (const auto link = c.state().row("review_links", "id", b["linkId"])) {
                out["linkName"] = link->value("name", "");
                out["membersOnly"] = link->value("members_only", false);
            }
        } else {
            const auto settings = b.value("settings", json::object());
            out["linkId"] = uuid();
            out["linkName"] = settings.value("name", "Untitled link");
            out["membersOnly"] = settings.value("membersOnly", false);
            c.state().insert("review_links", {{"id", out["linkId"]},
                                              {"project_id", b.value("projectId", "")},
                                              {"name", out["linkName"]}});
        }
        if (key.is_string()) c.state().insert("send_prepares", {{"key", key}, {"answer", out}});
        c.json(200, out);
        return true;
    }};

const MediaAction link_file{"link-send-file", [](MediaCall& m) {
                                const auto size = m.body.value("sizeBytes", json());
                                if (!size.is_number_unsigned()) {
                                    refuse(m.call, 400, "bad_request");
                                    return true;
                                }
                                const std::string send_id = uuid();
                                json out = open(m.call, "file", size.get<std::uint64_t>(), send_id);
                                out["fileId"] = out["uploadId"];
                                out["sendId"] = send_id;
                                m.call.json(200, out);
                                return true;
                            }};

const MediaAction create{"create-upload", [](MediaCall& m) {
                             const auto size = m.body.value("sizeBytes", json());
                             if (!size.is_number_unsigned()) {
                                 refuse(m.call, 400, "bad_request");
                                 return true;
                             }
                             const std::string send_id = uuid();
                             json out = open(m.call, "video", size.get<std::uint64_t>(), send_id);
                             if (m.body.value("growing", false) == true) grow(m.call, out);
                             out["mediaAssetId"] = out["uploadId"];
                             out["partSizeBytes"] = out["partSize"];
                             out["assetId"] = m.body.value("assetId", uuid());
                             out["revisionId"] = uuid();
                             m.call.state().update("send_uploads", "id", out["uploadId"],
                                                   {{"library", library_of(m, out)}});
                             if (m.body.contains("sentLinkId")) out["sendId"] = send_id;
                             out.erase("mode");
                             out.erase("url");
                             m.call.json(200, out);
                             return true;
                         }};

const MediaAction resume{
    "resume-upload", [](MediaCall& m) {
        auto& c = m.call;
        const auto upload = upload_by(c, "id", m.body.value("mediaAssetId", json()));
        if (!upload || (*upload)["abandoned"] == true) {
            refuse(c, 404, "upload_expired");
            return true;
        }
        json parts = json::array();
        for (const auto& p : c.store().parts((*upload)["id"].get<std::string>())) {
            parts.push_back(
                {{"partNumber", p.number}, {"etag", p.etag}, {"sizeBytes", p.bytes->size()}});
        }
        c.json(200, {{"partSizeBytes", (*upload)["part_size"]},
                     {"partCount", (*upload)["part_count"]},
                     {"sizeBytes", (*upload)["size"]},
                     {"parts", parts}});
        return true;
    }};

bool part_addresses(MediaCall& m, const char* key) {
    auto& c = m.call;
    const auto upload = upload_by(c, "id", m.body.value(key, json()));
    if (!upload || (*upload)["abandoned"] == true) {
        refuse(c, 404, "upload_expired");
        return true;
    }
    c.json(200, {{"parts", addresses(c, (*upload)["id"], m.body.value("want", json::array()),
                                     (*upload)["part_count"])}});
    return true;
}

const MediaAction upload_parts{"upload-parts",
                               [](MediaCall& m) { return part_addresses(m, "mediaAssetId"); }};

const MediaAction complete{"complete-upload", [](MediaCall& m) {
                               const auto upload =
                                   upload_by(m.call, "id", m.body.value("mediaAssetId", json()));
                               if (!upload) {
                                   refuse(m.call, 404, "upload_expired");
                                   return true;
                               }
                               finish(m.call, *upload, m.body.value("sizeBytes", json()));
                               return true;
                           }};

const MediaAction complete_file{"link-send-file-complete", [](MediaCall& m) {
                                    const auto upload = upload_by(m.call, "send_id",
                                                                  m.body.value("sendId", json()));
                                    if (!upload) {
                                        refuse(m.call, 404, "upload_expired");
                                        return true;
                                    }
                                    finish(m.call, *upload);
                                    return true;
                                }};

const MediaAction abort_upload{"abort-upload", [](MediaCall& m) {
                                   drop(m, "mediaAssetId");
                                   return true;
                               }};

}  // namespace
}  // namespace testkit
