// The media branch of a save: a library upload of the video into the project folder, as a new
// review asset or a new version of the one it replaces, waited for until it ends.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/live/saves.h"
#include "app/projects/workspaces.h"
#include "base/sync.h"
#include "engine/library/records.h"
#include "engine/send/content.h"

namespace tundro::live {

namespace {

using nlohmann::json;
using Failure = drive::UploadFailure;

constexpr std::string_view kNotListed = "That is no longer on the list.";
constexpr std::string_view kWaitQuitting = "ORVEL Tundro is quitting.";
constexpr std::string_view kNoCause =
    "Something went wrong on ORVEL's side. Try again in a minute.";
// A finished upload whose asset and version are not known yet: the helper asks again later, and
// the next try looks them up instead of sending the file again.
constexpr std::string_view kNotNamed =
    "ORVEL hasn't said which version this save made yet. ORVEL Tundro will ask again.";
constexpr std::string_view kEditing = " is editing this file.";
constexpr auto kPoll = std::chrono::milliseconds(200);

std::optional<std::string> uuid_at(const json& answer, const json::json_pointer& at) {
    if (!answer.contains(at)) return std::nullopt;
    const auto& v = answer.at(at);
    if (!v.is_string() || !send::is_uuid(v.get<std::string>())) return std::nullopt;
    return v.get<std::string>();
}

// The revision a media asset was uploaded as, and the review asset that revision belongs to as
// the service names it; none when the service does not say.
struct Revision {
    std::string id;
    std::optional<std::string> asset;
};

std::expected<std::optional<Revision>, SendError> revision_of(const SendApi& api,
                                                              std::string_view media_asset_id,
                                                              std::stop_token stop) {
    if (!send::is_uuid(media_asset_id)) return std::nullopt;
    const auto media =
        api.select(fmt::format("media_assets?id=eq.{}&select=revision_id", media_asset_id), stop);
    if (!media) return std::unexpected(media.error());
    const auto revision = uuid_at(*media, json::json_pointer("/0/revision_id"));
    if (!revision) return std::nullopt;
    const auto rows =
        api.select(fmt::format("deliverable_revisions?id=eq.{}&select=asset_id", *revision), stop);
    if (!rows) return std::unexpected(rows.error());
    Revision out{*revision, std::nullopt};
    const json::json_pointer at("/0/asset_id");
    if (rows->contains(at) && rows->at(at).is_string()) out.asset = rows->at(at).get<std::string>();
    return out;
}

// The review asset and version a media asset was uploaded as; none when the service does not
// say.
std::expected<std::optional<drive::Uploaded>, SendError> version_of_media(
    const SendApi& api, std::string_view media_asset_id, std::stop_token stop) {
    const auto revision = revision_of(api, media_asset_id, stop);
    if (!revision) return std::unexpected(revision.error());
    if (!*revision || !(*revision)->asset || !send::is_uuid(*(*revision)->asset)) {
        return std::nullopt;
    }
    return drive::Uploaded{*(*revision)->asset, (*revision)->id};
}

}  // namespace

std::expected<std::optional<std::string>, SendError> review_asset_of(const SendApi& api,
                                                                     std::string_view file_id,
                                                                     std::stop_token stop) {
    const auto revision = revision_of(api, file_id, stop);
    if (!revision) return std::unexpected(revision.error());
    if (!*revision) return std::nullopt;
    return (*revision)->asset;
}

drive::UploadResult Saves::media(const Media& m, std::stop_token stop) {
    const auto& saved = m.saved;
    // A save whose upload ended without naming what it made looks again; nothing is resent.
    std::optional<std::pair<std::string, std::optional<std::string>>> earlier;
    {
        const auto s = settled_.lock();
        if (const auto it = s->find(m.key); it != s->end()) earlier = it->second;
    }
    if (earlier && host_.seen && host_.seen(earlier->first)) {
        return wait_upload(*m.api, m.key, earlier->first, earlier->second, stop);
    }
    settled_.lock()->erase(m.key);

    // 1. The asset that gets a new version, if any.
    std::optional<std::string> target;
    if (saved.replaces && saved.replaces->asset_id && !saved.replaces->asset_id->empty() &&
        !saved.replaces->asset_id->starts_with("doc:")) {
        target = saved.replaces->asset_id;
    } else if (m.replaced && m.replaced->kind == "media") {
        auto found = review_asset_of(*m.api, m.replaced->id, stop);
        if (!found) return std::unexpected(save_failure(found.error()));
        target = std::move(*found);
    }
    // A save is reported again after the helper or the app restarts, and its upload may still
    // be listed (a quit pauses it, the next launch resumes it): it is waited on, never sent twice.
    if (const auto listed = listed_upload(saved.path)) {
        return wait_upload(*m.api, m.key, *listed, target, stop);
    }
    // 3, 4. Where it goes, by name.
    const auto workspace = projects::workspace(main_);
    if (!workspace) return std::unexpected(Failure::Retry{workspace.error()});
    const std::string project_name = projects::project_name(main_, saved.project_id);

    // 5. One library upload of one file.
    core::AssetsUpload upload;
    upload.workspace_id = *workspace;
    upload.project_id = saved.project_id;
    upload.project_name = project_name;
    upload.display_name = m.folder_path.empty() ? project_name : m.folder_path;
    upload.base_folder_id = m.folder_id;
    upload.asset_id = target;
    upload.device_id = m.device_id;
    send::Planned file;
    file.local_path = saved.path;
    file.rel_path = m.file_name;
    file.name = m.file_name;
    file.size = m.size;
    file.mtime = m.mtime_ns;
    if (!host_.upload) return std::unexpected(Failure::Retry{std::string(kWaitQuitting)});
    const auto started = host_.upload(upload, std::span<const send::Planned>(&file, 1));
    if (!started) return std::unexpected(Failure::Failed{started.error()});
    // 6. Its end is the save's answer.
    return wait_upload(*m.api, m.key, *started, target, stop);
}

std::optional<std::string> Saves::listed_upload(const std::filesystem::path& local) const {
    if (!host_.uploads_of || !host_.seen) return std::nullopt;
    for (const auto& id : host_.uploads_of(local)) {
        const auto seen = host_.seen(id);
        // A failed one stays listed as the user saw it fail; the save goes up anew.
        if (seen && (seen->running || seen->state != transfer::TransferState::failed)) return id;
    }
    return std::nullopt;
}

drive::UploadResult Saves::wait_upload(const SendApi& api, const std::string& save_key,
                                       const std::string& transfer_id,
                                       const std::optional<std::string>& target,
                                       std::stop_token stop) {
    for (;;) {
        const auto seen = host_.seen ? host_.seen(transfer_id) : std::nullopt;
        if (!seen) {
            settled_.lock()->erase(save_key);
            return std::unexpected(Failure::Retry{std::string(kNotListed)});
        }
        if (seen->state == transfer::TransferState::failed && !seen->running) {
            settled_.lock()->erase(save_key);
            std::string why = seen->error.value_or(std::string(kNoCause));
            if (why.ends_with(kEditing)) {
                return std::unexpected(
                    Failure::Locked{why.substr(0, why.size() - kEditing.size())});
            }
            return std::unexpected(Failure::Retry{std::move(why)});
        }
        if (seen->state == transfer::TransferState::done && !seen->running) {
            if (!seen->created.empty()) {
                settled_.lock()->erase(save_key);
                const auto& made = seen->created.front();
                return drive::Uploaded{made.asset_id, made.revision_id};
            }
            // The upload did not name what it made: ask the service about the media asset it
            // was opened as. Never answer ids that were not made.
            const auto media = host_.uploaded_media ? host_.uploaded_media(transfer_id)
                                                    : std::vector<std::string>();
            for (const auto& id : media) {
                auto found = version_of_media(api, id, stop);
                if (!found) {
                    settled_.lock()->insert_or_assign(save_key, std::pair(transfer_id, target));
                    auto failure = save_failure(found.error());
                    if (failure.get<Failure::Failed>() != nullptr) break;
                    return std::unexpected(std::move(failure));
                }
                if (*found) {
                    settled_.lock()->erase(save_key);
                    return **found;
                }
            }
            settled_.lock()->insert_or_assign(save_key, std::pair(transfer_id, target));
            return std::unexpected(Failure::Retry{std::string(kNotNamed)});
        }
        if (!base::sleep_for(stop, kPoll)) {
            return std::unexpected(Failure::Retry{std::string(kWaitQuitting)});
        }
    }
    settled_.lock()->insert_or_assign(save_key, std::pair(transfer_id, target));
    return std::unexpected(Failure::Retry{std::string(kNotNamed)});
}

}  // namespace tundro::live
