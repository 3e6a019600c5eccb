/*
 * Builds the application's shared core and answers lookups over its guarded state. Creation first
 * makes the data folder private, then opens the app store and seeds the state from it, so a store
 * that doesn't open leaves defaults instead of stopping the start. Readers lock a value, copy out
 * what they need and let go, so callers hold copies and not references into guarded data. Where a
 * lookup needs two guarded values, the first lock is released before the second is taken, which
 * keeps store writes and folder lookups out of the state lock.
 */
#include "app/core/core.h"

#include <algorithm>

#include "base/log.h"
#include "engine/ledger/ledger.h"

namespace tundro::core {

// Null when no entry has the id. The pointer goes into the vector, so it is good only while the
// state lock is held and no entry is added or removed.
TransferEntry* State::transfer(std::string_view id) {
    const auto it =
        std::ranges::find_if(transfers, [&](const auto& e) { return e.job.id() == id; });
    return it == transfers.end() ? nullptr : &*it;
}

LinkEntry* State::link(std::string_view id) {
    const auto it = std::ranges::find_if(links, [&](const auto& e) { return e.view.id == id; });
    return it == links.end() ? nullptr : &*it;
}

std::shared_ptr<Core> Core::create(Config config) {
    // The data folder holds the ledger (review links that open for whoever has them, e-mail
    // addresses, local paths): this user's alone, however an earlier version left it.
    if (!config.data_dir.empty()) {
        // There are three outcomes: an error is logged and the start goes on, an empty value means
        // there is nothing to report, and a value is the former mode. A mode of 0755 is logged as
        // 755.
        const auto kept = ledger::keep_private(config.data_dir);
        if (!kept) {
            base::log("the data folder couldn't be made private: {}", kept.error().message());
        } else if (*kept) {
            base::log(
                "the data folder was open to other users (mode {:o}); it is now this "
                "user's alone. Its ledger holds review-link addresses, which open their "
                "links for whoever has them.",
                **kept);
        }
    }
    // Private can be named only inside Core, so the constructor is public for make_shared and yet
    // create() remains the way in.
    return std::make_shared<Core>(Private{}, std::move(config));
}

namespace {

// Null stands for "no store", whether none was configured or opening failed; with_store() then
// skips its operation.
std::unique_ptr<AppStore> open_store(const Config& config) {
    if (!config.open_store) return nullptr;
    auto store = config.open_store(config.data_dir);
    if (!store) {
        base::log("the app's store didn't open: {}", store.error());
        return nullptr;
    }
    return std::move(*store);
}

State initial_state(AppStore* store, bool launch_at_login) {
    State s;
    s.launch_at_login = launch_at_login;
    if (store == nullptr) return s;
    // Two layers are tested: whether the read worked and whether a value is stored. Any stored
    // value counts as asked, whatever its text.
    if (auto asked = store->setting("launch_at_login_asked"); asked && *asked) {
        s.launch_at_login_asked = true;
    }
    if (auto folder = store->setting("default_folder"); folder && *folder) {
        s.default_folder = **folder;
    }
    if (auto paused = store->paused()) {
        s.paused.insert(paused->begin(), paused->end());
    }
    return s;
}

}  // namespace

// Members are set up in the order core.h declares them, so session_ must stay ahead of token_, and
// store_ ahead of state_, which reads it. Some fields of `config` are already moved from when
// open_store() gets it; it reads only open_store and data_dir, which are still whole.
Core::Core(Private, Config config)
    : data_dir_(config.data_dir),
      endpoints_(config.endpoints),
      download_tuning_(config.download_tuning),
      send_tuning_(config.send_tuning),
      shell_(std::move(config.shell)),
      link_sessions_(std::move(config.link_sessions)),
      session_(std::make_shared<SessionSlot>()),
      session_context_(config.session),
      token_(std::make_shared<KeychainToken>(session_, session_context_)),
      link_token_(std::make_shared<LinkToken>(token_)),
      store_(open_store(config)),
      state_(initial_state(store_.lock()->get(), config.launch_at_login)),
      transfer_ui_(config.transfer_ui),
      notification_(std::move(config.notification)),
      account_hooks_(std::move(config.account_hooks)),
      clock_(config.clock ? std::move(config.clock) : system_clock()),
      download_env_(std::move(config.download_env)),
      lock_release_(std::move(config.lock_release)) {
    if (endpoints_) *api_.lock() = SendApi(*endpoints_, token_);
}

// The body runs before any member is destroyed, so the tasks are stopped while the members still
// exist.
Core::~Core() {
    // Followers end; job runs hold the core, so none is running any more.
    tasks_->stop();
}

std::expected<SendApi, std::string> Core::send_api() const {
    const auto api = api_.lock();
    if (!*api) return std::unexpected(std::string(kServiceTrouble));
    // Hands out a copy, so the lock isn't held during the caller's requests.
    return **api;
}

watch::WatchTuning Core::watch_tuning() const {
    return *watch_tuning_.lock();
}

std::vector<TransferView> Core::transfer_views() {
    std::vector<TransferView> rows;
    const auto s = st();
    rows.reserve(s->transfers.size());
    for (const auto& e : s->transfers)
        rows.push_back(e.job.snapshot());
    return rows;
}

std::vector<LinkView> Core::link_views() {
    std::vector<LinkView> rows;
    const auto s = st();
    for (const auto& e : s->links) {
        if (!e.forgotten) rows.push_back(e.view);
    }
    return rows;
}

std::expected<watch::Watch, std::string> Core::watch_folder(std::string_view id) const {
    // Walks a copy of the list, so a folder removed in the meantime can still be returned.
    for (auto& w : watches()) {
        if (w.id() == id) return w;
    }
    return std::unexpected(std::string("That watch folder is no longer on the list."));
}

std::optional<watch::Watch> Core::owning_watch(std::string_view transfer_id) {
    std::string watch_id;
    {
        const auto s = st();
        const auto* e = s->transfer(transfer_id);
        if (e == nullptr || !e->watch_id) return std::nullopt;
        // The id is copied so that the state lock is gone before watch_folder() locks the folder
        // list.
        watch_id = *e->watch_id;
    }
    auto folder = watch_folder(watch_id);
    // A folder that has left the list gives the same answer as no owner, so pause() and resume()
    // treat such a transfer as an ordinary one.
    if (!folder) return std::nullopt;
    return std::move(*folder);
}

std::vector<watch::Watch> Core::watches() const {
    return *watch_list_.lock();
}

void Core::with_store(const std::function<void(AppStore&)>& op) {
    // The lock is kept while `op` runs, so operations on the store come one at a time.
    const auto store = store_.lock();
    if (*store) op(**store);
}

// Writes the link's row as memory holds it, its forgotten flag included, so that a late
// change of a forgotten link never brings it back at the next launch.
void Core::store_link(const std::string& link_id, std::optional<std::int64_t> opened_at) {
    std::optional<LinkView> view;
    bool forgotten = false;
    {
        const auto s = st();
        if (const auto* e = s->link(link_id)) {
            view = e->view;
            forgotten = e->forgotten;
        }
    }
    // A link that is no longer in the state is not written at all.
    if (!view) return;
    with_store([&](AppStore& store) { (void)store.put_link(*view, opened_at, forgotten); });
}

}  // namespace tundro::core
