/*
 * Assembles the View as one JSON object from copies of the core's state. Transfer rows are copied
 * under the state lock, then sorted, capped and written after it is released. The main window's
 * part comes last and is written under that window's own lock, from its live state and the account
 * copied earlier. With no main window, the same writer gets an empty state, so one function writes
 * that part in both cases.
 */
#include "app/view/build.h"

#include "app/live/drive.h"
#include "app/view/rows.h"
#include "engine/watch/watch.h"

namespace tundro::view {

using nlohmann::ordered_json;

namespace {

// With the transfer UI off, only uploads and project downloads stay; a row with both flags false
// is dropped.
bool shown(const core::TransferView& row, bool transfer_ui) {
    return transfer_ui || row.upload || row.project_download;
}

// The value is moved out of the callback, so it outlives with_store. A read that yields nothing
// leaves nullopt.
std::optional<std::string> stored_setting(core::Core& core, std::string_view key) {
    std::optional<std::string> value;
    core.with_store([&](core::AppStore& store) {
        if (auto read = store.setting(key)) value = std::move(*read);
    });
    return value;
}

}  // namespace

ordered_json build(core::Core& core, const MainSide& side) {
    // Read once, so watch folders, rows and links follow the same answer within one View.
    const bool transfer_ui = core.transfer_ui();

    // Watch::view is asked with no core lock held.
    ordered_json watch_folders = ordered_json::array();
    if (transfer_ui) {
        for (const auto& w : core.watches())
            watch_folders.push_back(w.view().to_json());
    }

    std::vector<core::TransferView> rows;
    std::optional<core::Account> account;
    std::optional<core::SigningIn> signing_in;
    Settings settings;
    std::optional<core::Notice> notice;
    ordered_json links = ordered_json::array();
    {
        const auto s = core.st();
        // Only the file rows the View shows are copied under the job's lock.
        for (const auto& e : s->transfers) {
            auto row = e.job.snapshot(kMaxFileRows);
            if (shown(row, transfer_ui)) rows.push_back(std::move(row));
        }
        account = s->account;
        signing_in = s->signing_in;
        settings = Settings{s->launch_at_login, s->launch_at_login_asked, s->default_folder};
        notice = s->notice;
        if (transfer_ui) {
            for (const auto& l : s->links) {
                if (!l.forgotten) links.push_back(to_json(l.view));
            }
        }
    }
    // Sorting, capping and writing need no lock: the rows are copies.
    if (rows.size() > 1) sort_transfers(rows);
    ordered_json transfers = ordered_json::array();
    for (auto& row : rows) {
        cap_files(row, kMaxFileRows);
        transfers.push_back(to_json(row));
    }

    ordered_json view = ordered_json::object();
    view["account"] = account ? to_json(*account) : ordered_json(nullptr);
    view["signing_in"] = signing_in ? to_json(*signing_in) : ordered_json(nullptr);
    view["links"] = std::move(links);
    view["transfers"] = std::move(transfers);
    view["watch_folders"] = std::move(watch_folders);
    view["settings"] = to_json(settings);
    view["notice"] = notice ? to_json(*notice) : ordered_json(nullptr);

    std::shared_ptr<const drive::DriveHelper> helper;
    // An unset std::function throws when called, hence the test. The shared_ptr keeps the helper
    // alive while it is asked.
    if (side.helper) helper = side.helper();
    const bool installed = helper != nullptr && helper->installed();

    if (side.main == nullptr) {
        const projects::MainState empty;
        write_main_part(view, empty, {}, installed, account, [] { return std::nullopt; });
        return view;
    }
    // Until the helper runs, the cache shows the saved folder and limit.
    const auto saved_folder = stored_setting(core, "drive_cache_dir");
    const auto saved_limit = stored_setting(core, "drive_cache_limit");
    // Held until return, because write_main_part reads the state by reference.
    const auto main = side.main->lock();
    auto wide = side.drive_wide ? side.drive_wide(*main) : DriveWide{};
    // Runtime values win; the saved ones fill only an empty path or a limit of 0.
    if (wide.cache.path.empty())
        wide.cache.path = live::cache_folder(saved_folder, core.data_dir()).string();
    if (wide.cache.limit_bytes == 0) wide.cache.limit_bytes = live::cache_limit(saved_limit);
    write_main_part(view, *main, wide, installed, account,
                    [&] { return stored_setting(core, "drive_mount_at_login"); });
    return view;
}

}  // namespace tundro::view
