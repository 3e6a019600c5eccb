// Saves, drops and selections on the application core: its library uploads and downloads, its
// job list and the ledger's rows of a send. The core is held weakly.
#include <algorithm>

#include "app/live/core_bindings.h"
#include "base/log.h"
#include "engine/ledger/ledger.h"

namespace tundro::live {

// Builds the callback tables through which saves, drops and selections reach the application core.
// A callback that needs the core locks the weak pointer afresh and holds the core only for that
// call. Once the core is gone, the calls that start work or fetch the service client return a
// sentence as their error, while the lookups return nothing, an empty list or false. core_uploader
// passes the save table into a Saves object and wraps that in the uploader the drive uses.
SaveHost save_host(const std::shared_ptr<core::Core>& core) {
    const std::weak_ptr<core::Core> weak = core;
    SaveHost h;
    h.upload =
        [weak](const core::AssetsUpload& upload,
               std::span<const send::Planned> files) -> std::expected<std::string, std::string> {
        const auto c = weak.lock();
        if (!c) return std::unexpected(std::string("ORVEL Tundro is quitting."));
        return c->upload_to_assets(upload, files);
    };
    h.seen = [weak](const std::string& id) -> std::optional<TransferSeen> {
        const auto c = weak.lock();
        if (!c) return std::nullopt;
        // An id the core no longer knows gives the same empty answer as a core that is gone, so a
        // caller can't tell the two apart.
        const auto job = c->transfer(id);
        if (!job) return std::nullopt;
        TransferSeen out;
        const auto progress = job->progress();
        out.state = progress.state;
        out.error = progress.error;
        {
            // The running flag comes from the core's state, not from the job, and the guard lives
            // only for this block. If the entry has left the state meanwhile, running keeps its
            // default.
            auto st = c->st();
            if (const auto* entry = st->transfer(id)) out.running = entry->running;
        }
        if (const auto* send = job->send()) out.created = send->created();
        return out;
    };
    h.uploaded_media = [weak](const std::string& id) {
        std::vector<std::string> out;
        const auto c = weak.lock();
        if (!c) return out;
        // The ledger is opened anew for each call. A failure to open or read it gives an empty
        // list, just like a send without uploaded videos.
        auto ledger = Ledger::open(c->data_dir());
        if (!ledger) return out;
        auto rows = ledger->send_files(id);
        if (!rows) return out;
        for (const auto& row : *rows) {
            if (row.video && row.upload_id) out.push_back(*row.upload_id);
        }
        return out;
    };
    h.uploads_of = [weak](const std::filesystem::path& local) {
        std::vector<std::string> out;
        const auto c = weak.lock();
        if (!c) return out;
        // Job ids are collected first and the state guard is dropped with the block, so that no
        // ledger read happens while the state is held.
        std::vector<std::string> library;
        {
            const auto st = c->st();
            for (const auto& t : st->transfers) {
                if (const auto* send = t.job.send(); send != nullptr && send->is_library())
                    library.push_back(t.job.id());
            }
        }
        if (library.empty()) return out;
        auto ledger = Ledger::open(c->data_dir());
        if (!ledger) return out;
        // Walks the job list backwards: if jobs A, B and C are library sends and A and C contain
        // the file, the result is C, then A. A job whose rows can't be read is skipped and the
        // others still count.
        for (auto it = library.rbegin(); it != library.rend(); ++it) {
            const auto rows = ledger->send_files(*it);
            if (!rows) continue;
            if (std::ranges::any_of(*rows, [&](const auto& row) {
                    // Paths are compared by their parts without touching the disk, so a symlink or
                    // a relative spelling of the same file doesn't match.
                    return std::filesystem::path(row.local_path) == local;
                })) {
                out.push_back(*it);
            }
        }
        return out;
    };
    h.log = [](std::string_view line) { base::log_line(line); };
    return h;
}

std::shared_ptr<drive::DriveUploader> core_uploader(const std::shared_ptr<core::Core>& core,
                                                    const std::shared_ptr<Drive>& drive,
                                                    projects::MainLock& main) {
    auto saves = std::make_shared<Saves>(drive, main, save_host(core));
    return std::make_shared<CoreUploader>(std::move(saves), core);
}

projects::DropHost drop_host(const std::shared_ptr<core::Core>& core) {
    const std::weak_ptr<core::Core> weak = core;
    projects::DropHost h;
    h.signed_in = [weak] {
        const auto c = weak.lock();
        // The state guard is a temporary that ends with this statement, and the check on c keeps a
        // missing core from being dereferenced.
        return c && c->st()->account.has_value();
    };
    h.send_api = [weak]() -> std::expected<SendApi, std::string> {
        if (const auto c = weak.lock()) return c->send_api();
        return std::unexpected(std::string("ORVEL Tundro is quitting."));
    };
    h.upload =
        [weak](const projects::DropTarget& t,
               std::span<const send::Planned> files) -> std::expected<std::string, std::string> {
        const auto c = weak.lock();
        if (!c) return std::unexpected(std::string("ORVEL Tundro is quitting."));
        // The target is carried over field by field; a field added to both types reaches the
        // upload only if it is copied here too.
        core::AssetsUpload upload;
        upload.workspace_id = t.workspace_id;
        upload.project_id = t.project_id;
        upload.project_name = t.project_name;
        upload.display_name = t.display_name;
        upload.base_folder_id = t.base_folder_id;
        upload.folder_ids = t.folder_ids;
        return c->upload_to_assets(upload, files);
    };
    h.log = [](std::string_view line) { base::log_line(line); };
    return h;
}

projects::SelectionHost selection_host(const std::shared_ptr<core::Core>& core) {
    const std::weak_ptr<core::Core> weak = core;
    projects::SelectionHost h;
    h.send_api = [weak]() -> std::expected<SendApi, std::string> {
        if (const auto c = weak.lock()) return c->send_api();
        return std::unexpected(std::string("ORVEL Tundro is quitting."));
    };
    h.download = [weak](
                     std::vector<AssetItem> items, const std::filesystem::path& folder,
                     std::optional<std::string> title) -> std::expected<std::string, std::string> {
        const auto c = weak.lock();
        if (!c) return std::unexpected(std::string("ORVEL Tundro is quitting."));
        return c->download_assets_titled(std::move(items), folder, std::move(title));
    };
    return h;
}

}  // namespace tundro::live
