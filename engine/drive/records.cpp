/*
 * Turns parsed JSON objects into the records of the drive protocol and writes two of those records
 * back out. A reader pulls its keys through one Fields object, which gathers any error along the
 * way, and hands the filled record to finish, where success or failure is decided once. Nested
 * records go through their own readers, passed in as functions: a project status reads its list of
 * open files that way, and a saved file the record of what it replaces.
 */
#include "engine/drive/records.h"

namespace tundro::drive {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A reader keeps filling its record after a field has failed, so the record can be half read by
// the time it gets here. It is dropped unless f.ok() holds, so no caller sees a partial record.
template <typename T>
Read<T> finish(const Fields& f, T record) {
    if (!f.ok()) return std::unexpected(f.error());
    return record;
}

}  // namespace

Read<OpenByOther> read_open_by_other(const json& value) {
    Fields f(value, "struct OpenByOther");
    OpenByOther r;
    r.path = f.required<std::string>("path");
    r.project_id = f.required<std::string>("project_id");
    r.project_name = f.defaulted<std::string>("project_name");
    r.user_name = f.required<std::string>("user_name");
    r.since = f.defaulted<std::int64_t>("since");
    r.file_id = f.defaulted<std::string>("file_id");
    return finish(f, std::move(r));
}

Read<ProjectStatus> read_project_status(const json& value) {
    Fields f(value, "struct ProjectStatus");
    ProjectStatus r;
    r.project_id = f.required<std::string>("project_id");
    r.state = f.defaulted<std::string>("state");
    r.pending_changes = f.defaulted<std::uint64_t>("pending_changes");
    r.cached_bytes = f.defaulted<std::uint64_t>("cached_bytes");
    r.pinned = f.defaulted<bool>("pinned");
    r.open_by_others = f.records<OpenByOther>("open_by_others", read_open_by_other);
    return finish(f, std::move(r));
}

Read<SavedReplaces> read_saved_replaces(const json& value) {
    Fields f(value, "struct SavedReplaces");
    SavedReplaces r;
    r.path = f.required<std::string>("path");
    r.version = f.optional<std::string>("version");
    r.asset_id = f.optional<std::string>("asset_id");
    // The helper writes null when the path is not among the listed files.
    r.file_id = f.optional<std::string>("file_id").value_or("");
    return finish(f, std::move(r));
}

Read<SavedFile> read_saved_file(const json& value) {
    Fields f(value, "struct SavedFile");
    SavedFile r;
    // A saved file without an id is still accepted, unlike one without its project or paths.
    r.id = f.defaulted<std::string>("id");
    r.project_id = f.required<std::string>("project_id");
    r.rel_path = f.required<std::string>("rel_path");
    r.path = f.required<std::string>("path");
    r.size = f.defaulted<std::uint64_t>("size");
    r.replaces = f.record<SavedReplaces>("replaces", read_saved_replaces, true);
    return finish(f, std::move(r));
}

Read<Uploaded> read_uploaded(const json& value) {
    Fields f(value, "struct Uploaded");
    Uploaded r;
    r.asset_id = f.required<std::string>("asset_id");
    r.version_id = f.required<std::string>("version_id");
    return finish(f, std::move(r));
}

// An empty object passes, so a returned Lock is no proof that entry_id or user_id was given.
Read<Lock> read_service_lock(const json& value) {
    Fields f(value, "struct Lock");
    Lock r;
    r.entry_id = f.defaulted<std::string>("entry_id");
    r.user_id = f.defaulted<std::string>("user_id");
    r.user_name = f.defaulted<std::string>("user_name");
    r.since = f.defaulted<std::int64_t>("since");
    r.expires_at = f.defaulted<std::int64_t>("expires_at");
    r.mine = f.defaulted<bool>("mine");
    return finish(f, std::move(r));
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// on the line.
ojson to_json(const OpenByOther& r) {
    ojson o = ojson::object();
    o["path"] = r.path;
    o["project_id"] = r.project_id;
    o["project_name"] = r.project_name;
    o["user_name"] = r.user_name;
    o["since"] = r.since;
    o["file_id"] = r.file_id;
    return o;
}

ojson to_json(const Uploaded& r) {
    ojson o = ojson::object();
    o["asset_id"] = r.asset_id;
    o["version_id"] = r.version_id;
    return o;
}

}  // namespace tundro::drive
