// Keeping a project's files offline, the cache's folder and limit, and clearing the cache:
// checked here, then handed to the helper.
#include <filesystem>

#include "app/core/core.h"
#include "app/live/drive.h"
#include "app/projects/workspaces.h"
#include "engine/drive/lines.h"

namespace tundro::live {

// Refuses a project that is not live before the helper is started. Success means that the request
// was handed over, not that the files are already offline.
Result Drive::keep_offline(const std::string& project_id, const std::vector<std::string>& ids,
                           bool on) {
    if (auto live = projects::live_projects(main_, project_id); !live) {
        return std::unexpected(live.error());
    }
    auto helper = ensure_started();
    if (!helper) return std::unexpected(helper.error());
    drive::Op::Pin pin{.req = drive::next_req(), .project_id = project_id, .ids = ids, .on = on};
    if (auto sent = (*helper)->send(std::move(pin)); !sent) {
        return std::unexpected(sent.error().message());
    }
    return {};
}

// Stores each value that is given, then tells a running helper. An absent value leaves that
// setting alone, and a stopped drive is not started for this.
Result Drive::set_cache(std::optional<std::uint64_t> limit,
                        const std::optional<std::string>& folder) {
    if (folder) {
        const std::filesystem::path dir(*folder);
        if (!dir.is_absolute() || !core::writable(dir)) {
            return std::unexpected("ORVEL Tundro can't save to that folder. Pick another.");
        }
        // The hook may be unset, and calling an empty std::function would throw.
        if (host_.set_setting) host_.set_setting("drive_cache_dir", *folder);
    }
    if (limit) {
        // A limit equal to kLeastCacheLimit is accepted.
        if (*limit < kLeastCacheLimit) return std::unexpected("Keep at least 1 GB for the drive.");
        if (host_.set_setting) host_.set_setting("drive_cache_limit", std::to_string(*limit));
        main_.lock()->drive.cache.limit_bytes = *limit;
    }
    bool running = false;
    {
        // Held only to read the flag and update the view's data, so the send below happens without
        // the main lock.
        auto m = main_.lock();
        running = m->drive.started.has_value();
        // The next start takes it: shown from now on, its size not known until then.
        if (folder && !running) {
            m->drive.cache.path = drive::utf8_lossy(*folder);
            m->drive.cache.used_bytes.reset();
            m->drive.cache.over_cap = false;
        }
    }
    Result out;
    if (running) {
        // Both values travel in one request, and one that was not given stays empty.
        drive::Op::SetCache op{.req = drive::next_req(), .limit_bytes = limit, .dir = folder};
        if (auto sent = drive_helper()->send(std::move(op)); !sent) {
            out = std::unexpected(sent.error().message());
        }
    }
    // Runs even when the send failed, since the values shown may have changed above.
    wake();
    return out;
}

// Unlike set_cache, this starts the helper when needed, because the helper does the clearing.
Result Drive::clear_cache() {
    auto helper = ensure_started();
    if (!helper) return std::unexpected(helper.error());
    if (auto sent = (*helper)->send(drive::Op::ClearCache{.req = drive::next_req()}); !sent) {
        return std::unexpected(sent.error().message());
    }
    return {};
}

}  // namespace tundro::live
