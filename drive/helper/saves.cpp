/*
 * Carries one save to the app and brings its verdict back as an upload result. AppHook::upload
 * registers a slot under the request's id, emits the "saved" event and blocks until the answer or
 * a stop; read_upload_done then sorts the answer into success, locked, retry or final failure. The
 * slot must be registered before the event goes out, or a quick answer would find nobody waiting.
 */
#include "drive/helper/saves.h"

namespace tundro::helper {

using drivefs::UploadError;

AppHook::AppHook(std::string project_id, std::shared_ptr<Link> link,
                 std::map<std::string, std::string> file_ids)
    : project_id_(std::move(project_id)), link_(std::move(link)), file_ids_(std::move(file_ids)) {}

namespace {

// Null when the key is absent or its value isn't a string, so a malformed field is treated as a
// missing one.
const nlohmann::json* text_at(const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

// Only a boolean true under "ok" is success; anything else is an error. "locked" is tested before
// "retry", so an answer with both is reported as locked, and one with neither is final.
std::expected<drivefs::Uploaded, UploadError> read_upload_done(const nlohmann::json& answer) {
    const auto ok = answer.find("ok");
    if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
        const auto* asset = text_at(answer, "asset_id");
        const auto* version = text_at(answer, "version_id");
        drivefs::Uploaded up;
        up.asset_id = asset != nullptr ? asset->get<std::string>() : std::string();
        // Without a version the asset's id stands in: asset_id "a1" alone gives version_id "a1"
        // too.
        up.version_id = version != nullptr ? version->get<std::string>() : up.asset_id;
        return up;
    }
    const auto* error = text_at(answer, "error");
    const auto message =
        error != nullptr ? error->get<std::string>() : std::string("ORVEL didn't take it");
    if (const auto* code = text_at(answer, "code"); code != nullptr && *code == "locked") {
        const auto* by = text_at(answer, "by");
        return std::unexpected(
            UploadError{UploadError::Locked{by != nullptr ? by->get<std::string>() : ""}});
    }
    const auto retry = answer.find("retry");
    if (retry != answer.end() && retry->is_boolean() && retry->get<bool>()) {
        return std::unexpected(UploadError{UploadError::Retry{message}});
    }
    return std::unexpected(UploadError{UploadError::Fail{message}});
}

std::expected<drivefs::Uploaded, UploadError> AppHook::upload(const drivefs::UploadRequest& request,
                                                              const Progress&,
                                                              std::stop_token stop) {
    const auto slot = link_->expect_save(request.id);
    // Stays null when the save replaces nothing. Otherwise the file id is looked up by the
    // replaced path, and is null for a path not in the map.
    nlohmann::json replaces = nullptr;
    if (const auto& r = request.replaces) {
        const auto id = file_ids_.find(r->path);
        replaces = {{"path", r->path},
                    {"version", r->version},
                    {"asset_id", r->asset_id ? nlohmann::json(*r->asset_id) : nullptr},
                    {"file_id", id != file_ids_.end() ? nlohmann::json(id->second) : nullptr}};
    }
    link_->emit({{"event", "saved"},
                 {"id", request.id},
                 {"project_id", project_id_},
                 {"rel_path", request.rel_path},
                 {"path", request.path.string()},
                 {"size", request.size},
                 {"replaces", std::move(replaces)}});
    const auto answer = slot->wait(std::move(stop));
    // A wait that ends without an answer says nothing about the file itself, so it is reported as
    // worth retrying.
    if (!answer)
        return std::unexpected(UploadError{UploadError::Retry{"ORVEL Tundro didn't answer"}});
    return read_upload_done(*answer);
}

}  // namespace tundro::helper
