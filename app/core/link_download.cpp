// What a review link offers (a link-assets answer) turned into its row and state, and the
// download of everything it offers into a folder.
#include <algorithm>

#include "app/core/core.h"
#include "base/log.h"
#include "engine/paths/paths.h"

namespace tundro::core {
namespace {

// The first match wins, so a link with downloads off and a watermark reports DownloadsOff. A
// watermark that is present but null counts as none.
std::optional<BrowserOnlyReason> browser_only(const AssetsLink& link) {
    if (link.allow_downloads == false) return BrowserOnlyReason::DownloadsOff;
    if (link.watermark && !link.watermark->is_null()) return BrowserOnlyReason::Watermarked;
    if (link.download_files == "copies") return BrowserOnlyReason::CopiesOnly;
    return std::nullopt;
}

// The shortest gap between two automatic restarts of the same waiting download.
constexpr std::chrono::seconds kRestartEvery{30};

}  // namespace

// Writes the answer into the link's entry, sets its state and, if files may be downloaded,
// restarts the downloads that were waiting for a grant. Called again with a newer answer, it
// replaces the title, totals and assets.
void Core::apply_assets(const std::string& link_id, LinkAssets answer) {
    const auto reason = browser_only(answer.link);
    const std::string title = answer.title();
    std::optional<std::string> studio;
    // A missing or empty name leaves the studio already shown in place, unlike the file totals,
    // which are cleared when the answer has none.
    if (answer.organization && answer.organization->name && !answer.organization->name->empty()) {
        studio = answer.organization->name;
    }
    std::optional<FilesSummary> files;
    if (answer.link.totals)
        files = FilesSummary{answer.link.totals->files, answer.link.totals->bytes};

    update_link(link_id, [&](LinkEntry& e) {
        e.view.title = title;
        if (studio) e.view.studio = *studio;
        e.view.files = files;
        e.assets = answer.link;
        // The gates are passed once assets are listed, so neither the passphrase nor the address
        // is kept any longer.
        e.passphrase.reset();
        e.email.reset();
    });
    set_state(link_id, reason ? LinkState::browser_only : LinkState::ready);
    if (reason) {
        update_link(link_id, [&](LinkEntry& e) { e.view.browser_only_reason = reason; });
        // A browser-only link restarts nothing; its waiting downloads stay as they are.
        return;
    }

    // Downloads of this link that wait for a grant start again, at most once every 30 s.
    std::vector<std::string> restart;
    {
        auto s = st();
        const auto now = clock_->now();
        for (auto& e : s->transfers) {
            // A paused one waits for the user, not for the grant.
            if (e.link_id != link_id || e.running || e.job.download() == nullptr ||
                s->paused.contains(e.job.id())) {
                continue;
            }
            const auto p = e.job.progress();
            if (p.state != transfer::TransferState::waiting ||
                p.waiting_reason != transfer::WaitingReason::grant) {
                continue;
            }
            // After a restart at 0 s, an answer at 10 s skips this download and one at 30 s starts
            // it again, since 30 is not below the limit.
            if (e.restarted_at && now - *e.restarted_at < kRestartEvery) continue;
            e.restarted_at = now;
            // Only collected here, because spawn_run takes the state itself and must be called
            // after this scope has released it.
            restart.push_back(e.job.id());
        }
    }
    for (const auto& id : restart)
        spawn_run(id);
}

// Checks the folder and the link's state, finds or creates the job for this link and folder, and
// starts it. Success means the run was requested, not that the files have arrived.
std::expected<void, std::string> Core::download_all(const std::string& link_id,
                                                    const std::filesystem::path& folder) {
    if (!folder.is_absolute() || !writable(folder)) return std::unexpected(std::string(kBadFolder));

    std::shared_ptr<const ReviewLink> client;
    std::string title;
    LinkState state = LinkState::opening;
    {
        const auto s = st();
        // A forgotten link is treated like one that is not listed, and the user is asked to open
        // it again.
        const auto it = std::ranges::find_if(
            s->links, [&](const auto& e) { return e.view.id == link_id && !e.forgotten; });
        if (it == s->links.end()) return std::unexpected(std::string(kOpenAgain));
        client = it->client;
        title = it->view.title;
        state = it->view.state;
    }
    // Only a ready link goes on; a link still at one of its gates falls to the default and must be
    // opened first.
    switch (state) {
        case LinkState::ready:
            break;
        case LinkState::browser_only:
            return std::unexpected(std::string("This link opens in the browser."));
        case LinkState::gone:
            return std::unexpected(std::string("This link was removed or has expired."));
        default:
            return std::unexpected(std::string("Open the link first."));
    }

    const auto destination = folder / paths::safe_file_name(title, "Review link");
    // The id comes from the link and the destination, so asking again for the same folder finds
    // the existing job and runs it again instead of creating another.
    const std::string id = download::transfer_id(link_id, destination);

    // The state is held just for this lookup, not while the download is created, which is why the
    // list is checked once more before adding the job.
    if (st()->transfer(id) == nullptr) {
        auto made =
            download::Download::create(client, download_options(destination, title), download_env_);
        if (!made) {
            base::log("Download all didn't start: {}", made.error().message());
            return std::unexpected(std::string(kServiceTrouble));
        }
        const Job job(std::move(*made));
        // Looked up again: of two requests for one transfer, one job is listed and the other
        // dropped before it runs, so no two write the same files and rows.
        auto s = st();
        if (s->transfer(id) == nullptr) {
            s->transfers.push_back(TransferEntry{job, link_id, std::nullopt, std::nullopt});
        }
    }

    // Points the link's row at the transfer whether the job is new or was already listed.
    update_link(link_id, [&](LinkEntry& e) { e.view.transfer_id = id; });
    spawn_run(id);
    return {};
}

// Combines the destination and title of this download with the data folder and tuning that all of
// Core's downloads share.
download::DownloadOptions Core::download_options(const std::filesystem::path& destination,
                                                 std::string title) const {
    download::DownloadOptions o;
    o.destination = destination;
    o.data_dir = data_dir_;
    o.title = std::move(title);
    o.hostname = hostname();
    o.tuning = download_tuning_;
    return o;
}

}  // namespace tundro::core
