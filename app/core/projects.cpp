// Requests about a project turned into jobs: an upload of planned files into the project's
// library, and a download of selected assets under one title.
#include <fmt/format.h>

#include "app/core/core.h"
#include "base/log.h"

namespace tundro::core {

// Creates the send job, lists it and starts it, returning the transfer id at once rather than
// waiting for the upload. Nothing is listed when an earlier step fails, so a refusal leaves no row
// behind.
std::expected<std::string, std::string> Core::upload_to_assets(
    const AssetsUpload& upload, std::span<const send::Planned> files) {
    if (!st()->account) return std::unexpected(std::string("Sign in to ORVEL Tundro to upload."));
    auto api = send_api();
    if (!api) return std::unexpected(api.error());

    send::LibraryOptions options;
    options.ledger_dir = data_dir_;
    options.org_id = upload.workspace_id;
    options.project_id = upload.project_id;
    options.project_name = upload.project_name;
    options.link_title = upload.display_name;
    options.deliverable_id = upload.deliverable_id;
    options.root_folder_id = upload.base_folder_id;
    options.asset_id = upload.asset_id;
    options.device_id = upload.device_id;
    options.tuning = send_tuning_;
    options.folders = upload.folder_ids;
    auto made = send::SendJob::create_library(std::move(*api), std::move(options), files);
    if (!made) {
        base::log("an Assets upload didn't start: {}", made.error().message());
        return std::unexpected(send_error_text(made.error()));
    }
    // The id is read before the job is moved out of made, and the entry is listed before
    // spawn_run, which gets only the id.
    const std::string id = made->id();
    const Job job(std::move(*made));
    st()->transfers.push_back(TransferEntry{job, {}, std::nullopt, std::nullopt});
    spawn_run(id);
    return id;
}

// Starts a download of the selection, or takes up the listed one with the same id. The folder must
// be an absolute, writable path; it is checked before the account and the service are involved.
std::expected<std::string, std::string> Core::download_assets_titled(
    std::vector<AssetItem> items, const std::filesystem::path& folder,
    std::optional<std::string> title) {
    if (!folder.is_absolute() || !writable(folder)) return std::unexpected(std::string(kBadFolder));
    if (!st()->account) {
        return std::unexpected(std::string("Sign in to ORVEL Tundro to download."));
    }
    auto api = send_api();
    if (!api) return std::unexpected(api.error());
    auto selection = AssetFiles::create(std::move(*api), std::move(items));
    if (!selection) return std::unexpected(selection.error().message());

    // The default title is the first item's name without its folders, plus a count of the rest:
    // "cuts/day1/a.mov" as the first of 3 items gives "a.mov and 2 more", and alone gives "a.mov".
    if (!title) {
        const auto& first = selection->items().front().name;
        const auto slash = first.rfind('/');
        std::string part = slash == std::string::npos ? first : first.substr(slash + 1);
        const auto n = selection->items().size();
        title = n > 1 ? fmt::format("{} and {} more", part, n - 1) : std::move(part);
    }
    // The id comes from the selection and the folder, so repeating a request leads to the transfer
    // already listed, while another folder gets its own.
    const std::string id = download::transfer_id(selection->id(), folder);

    // A finished transfer is answered with its id and not run again; one in any other state is
    // handed to spawn_run.
    const auto start_listed = [&]() -> std::string {
        if (auto job = transfer(id);
            job && job->progress().state == transfer::TransferState::done) {
            return id;
        }
        spawn_run(id);
        return id;
    };
    if (st()->transfer(id) != nullptr) return start_listed();

    auto options = download_options(folder, std::move(*title));
    // The file list is filled before the selection is moved into the shared AssetFiles below,
    // after which its items can't be read here.
    options.selection.emplace();
    for (const auto& item : selection->items())
        options.selection->push_back(item.file);
    auto made =
        download::Download::for_assets(std::make_shared<const AssetFiles>(std::move(*selection)),
                                       std::move(options), download_env_);
    if (!made) {
        base::log("an Assets download didn't start: {}", made.error().message());
        // The user gets the general sentence; the precise reason goes only to the log.
        return std::unexpected(std::string(kServiceTrouble));
    }
    const Job job(std::move(*made));
    bool added = false;
    {
        // Looked up again: of two requests for one selection and folder one job is listed,
        // and the other is dropped before it runs.
        auto s = st();
        if (s->transfer(id) == nullptr) {
            s->transfers.push_back(TransferEntry{job, {}, std::nullopt, std::nullopt});
            added = true;
        }
    }
    // Reached once the State lock is released, since start_listed looks the transfer up again.
    if (!added) return start_listed();
    spawn_run(id);
    return id;
}

}  // namespace tundro::core
