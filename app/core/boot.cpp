// Boot: what the last run left comes back (links, downloads, sends, watch folders), unfinished
// work starts again (downloads before sends), the session is restored beside it, and every open
// link is brought up to date.
#include <algorithm>
#include <chrono>
#include <future>

#include "app/core/core.h"
#include "base/log.h"
#include "engine/watch/send_jobs.h"

namespace tundro::core {
namespace {

// Any other text, an unknown state included, counts as unfinished, and its row can start again.
bool finished_state(std::string_view state) {
    return state == "done" || state == "failed";
}

}  // namespace

// Each call makes a new SendJobs, so two environments from here don't share one.
watch::WatchEnv Core::watch_env(const SendApi& api) const {
    return watch::WatchEnv{
        .api = api,
        .dir = data_dir_,
        .sends = std::make_shared<watch::SendJobs>(api, data_dir_, send_tuning_),
    };
}

// Lists the saved work and starts it at once, without the session restore that boot() puts in
// between.
std::pair<std::size_t, std::size_t> Core::load_saved() {
    auto saved = reload_saved();
    start_saved(saved.resume);
    return {saved.links, saved.transfers};
}

// The order of the steps matters. Links come first because a link download takes its client from
// them, and watch folders come before sends because a send's owner is looked up among the loaded
// folders. Downloads enter the resume list before sends. Nothing in that list is started here; the
// watch folders, though, are spawned before the return.
Core::Saved Core::reload_saved() {
    const bool ui = transfer_ui_;
    std::vector<StoredLink> stored;
    // Without the transfer UI no links are read, so `stored` stays empty. Saved link downloads
    // then find no client below and are left out of the list.
    if (ui) {
        with_store([&](AppStore& store) {
            if (auto links = store.links()) stored = std::move(*links);
        });
    }
    if (endpoints_) {
        std::vector<LinkEntry> links;
        for (auto& saved : stored) {
            auto parsed = reviewlink::parse_link(saved.view.url);
            const auto* pasted = std::get_if<PastedLink>(&parsed);
            // A stored address that now names another link is dropped.
            if (pasted == nullptr || pasted->id() != saved.view.id) continue;
            LinkEntry entry;
            entry.client = review_link(*endpoints_, *pasted);
            entry.view = std::move(saved.view);
            // A forgotten link is loaded too, still hidden, so a download that came from it can
            // find its client.
            entry.forgotten = saved.forgotten;
            links.push_back(std::move(entry));
        }
        // The finished list replaces the old one in a single step, after the parsing and client
        // building were done without the state lock.
        st()->links = std::move(links);
    }

    std::vector<std::string> to_resume;
    std::vector<TransferRow> rows;
    if (auto saved = download::saved_transfers(data_dir_)) {
        rows = std::move(*saved);
    } else {
        base::log("the download ledger didn't open: {}", saved.error().message());
    }
    const std::string host = hostname();
    for (const auto& row : rows) {
        std::shared_ptr<const ReviewLink> client;
        {
            // The lock covers only the lookup. The shared pointer copied out keeps the client
            // alive while the download is created without the lock.
            const auto s = st();
            if (const auto* l = s->link(row.link_id)) client = l->client;
        }
        download::DownloadOptions options;
        options.destination = row.folder;
        options.data_dir = data_dir_;
        options.title = row.title;
        options.hostname = host;
        options.tuning = download_tuning_;

        // The starting error is only a placeholder: both branches that go on overwrite it, and the
        // last one skips the row.
        std::expected<download::Download, Error> made = std::unexpected(Error::Message{""});
        if (client) {
            made = download::Download::create(client, std::move(options), download_env_);
        } else if (assets::is_selection_id(row.link_id)) {
            auto api = send_api();
            if (!api) continue;
            auto files = download::saved_files(data_dir_, row.id);
            if (!files) continue;
            auto selection = AssetFiles::restore(row.link_id, std::move(*api), *files);
            if (!selection) continue;
            // The download is limited to the files the restored selection holds, so the list is
            // filled from its items before the selection itself is moved into the call.
            options.selection.emplace();
            for (const auto& item : selection->items())
                options.selection->push_back(item.file);
            made = download::Download::for_assets(
                std::make_shared<const AssetFiles>(std::move(*selection)), std::move(options),
                download_env_);
        } else {
            continue;  // its review link did not come back
        }
        if (!made) {
            base::log("a saved transfer didn't load: {}", made.error().message());
            continue;
        }
        const Job job(std::move(*made));
        auto s = st();
        // A row in state "done" or "failed", or one the user paused, is listed but not resumed.
        if (!finished_state(row.state) && !s->paused.contains(row.id)) to_resume.push_back(row.id);
        // The first row that matches a link without a transfer id wins; later rows of the same
        // link leave it as it is.
        if (auto* l = s->link(row.link_id); l != nullptr && !l->view.transfer_id) {
            l->view.transfer_id = row.id;
        }
        s->transfers.push_back(TransferEntry{job, row.link_id, std::nullopt, std::nullopt, false});
    }

    const auto api = send_api();
    std::vector<watch::Watch> folders;
    if (api && ui) {
        if (auto loaded = watch::Watch::load_all(watch_env(*api), watch_tuning())) {
            folders = std::move(*loaded);
        } else {
            base::log("the watch folders didn't load: {}", loaded.error().message());
        }
    }
    // A folder that didn't load has no id here. Its sends then count as ordinary ones, and the
    // unfinished among them are resumed directly.
    std::set<std::string, std::less<>> watch_ids;
    for (const auto& f : folders)
        watch_ids.insert(f.id());
    *watch_list_.lock() = folders;

    if (api) {
        std::vector<SendRow> sends;
        if (auto saved = send::saved_sends(data_dir_)) sends = std::move(*saved);
        for (const auto& row : sends) {
            const bool owned = row.watch_id && watch_ids.contains(*row.watch_id);
            const bool done = finished_state(row.state);
            // Its folder takes an unfinished batch over when it runs.
            if (owned && !done) continue;
            auto made = send::SendJob::load(*api, data_dir_, row.id, send_tuning_);
            if (!made) {
                base::log("a saved send didn't load: {}", made.error().message());
                continue;
            }
            // Without the transfer UI only library sends come back into the list.
            if (!ui && !made->is_library()) continue;
            const Job job(std::move(*made));
            auto s = st();
            if (!owned && !done && !s->paused.contains(row.id)) to_resume.push_back(row.id);
            s->transfers.push_back(
                TransferEntry{job, {}, owned ? row.watch_id : std::nullopt, std::nullopt, false});
        }
    }

    for (const auto& folder : folders)
        spawn_watch(folder);
    // The state lock taken for this test is released before the call begins.
    if (st()->account) send_pending_emails();

    // Forgotten links are left out of the count, so boot() treats a run with nothing but forgotten
    // links as one with no links.
    std::size_t links_back = 0;
    std::size_t transfers_back = 0;
    {
        const auto s = st();
        links_back = static_cast<std::size_t>(
            std::ranges::count_if(s->links, [](const auto& l) { return !l.forgotten; }));
        transfers_back = s->transfers.size();
    }
    base::log("{} link(s) and {} transfer(s) back from the last run; resuming {}", links_back,
              transfers_back, to_resume.size());
    return {links_back, transfers_back, std::move(to_resume)};
}

void Core::start_saved(const std::vector<std::string>& resume) {
    for (const auto& id : resume)
        spawn_run(id);
    wake_view();
}

// Lists the saved work, starts the session restore in a task, then starts the work once that task
// holds the session lock. Link updates come last.
void Core::boot() {
    using namespace std::chrono_literals;
    const auto saved = reload_saved();

    // The saved work starts only once the restore holds the session lock: a send that asked
    // for its token first would find no session yet and stop to wait for a sign-in.
    auto holding = std::make_shared<std::promise<void>>();
    // Both futures must be taken before the promises move into the task, as the local pointers are
    // empty afterwards.
    auto held = holding->get_future();
    auto answer = std::make_shared<std::promise<bool>>();
    auto answered = answer->get_future();
    // Both promises live only in the task, so a task that never ran breaks them.
    tasks_->spawn([core = shared_from_this(), answer = std::move(answer),
                   holding = std::move(holding)](std::stop_token) {
        answer->set_value(core->restore_session([&] { holding->set_value(); }));
    });
    held.wait();  // also when the task never ran (a broken promise)
    start_saved(saved.resume);

    const bool someone = [&] {
        // The restore gets at most three seconds. One that takes longer counts here as nobody
        // signed in, though its task carries on.
        if (answered.wait_for(3s) != std::future_status::ready) return false;
        try {
            // A broken promise also makes the future ready, so it passes the wait above and throws
            // here instead.
            return answered.get();
        } catch (const std::future_error&) {
            return false;  // the task never ran
        }
    }();
    // One saved link or transfer is enough to skip this, even with nobody signed in.
    if (!someone && saved.links == 0 && saved.transfers == 0) shell_->show(std::nullopt);

    settle_each(settle_all());
}

}  // namespace tundro::core
