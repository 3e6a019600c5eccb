/*
 * Adapts the helper's link and the block-cache store to the interfaces each side expects. A
 * question goes out over the link and its one awaited answer, or the reason there is none, comes
 * back as an AskEnd. Store errors are turned into plain message strings.
 */
#include "drive/cache/app_link.h"

namespace tundro::cache {

std::expected<nlohmann::json, AskEnd> LinkAsker::ask(nlohmann::json event, std::stop_token stop,
                                                     std::chrono::milliseconds limit) {
    auto request = link_->ask(std::move(event));
    auto answer = request.next(std::move(stop), limit);
    // Done before the result is looked at, so the request is forgotten on a timeout or
    // cancellation too.
    request.forget();
    if (answer) return std::move(*answer);
    switch (answer.error()) {
        case helper::WaitEnd::cancelled:
            return std::unexpected(AskEnd::cancelled);
        case helper::WaitEnd::closed:
            return std::unexpected(AskEnd::closed);
        case helper::WaitEnd::timed_out:
            break;
    }
    return std::unexpected(AskEnd::timed_out);
}

std::expected<std::shared_ptr<helper::CacheStore>, std::string> open_helper_store(
    const std::filesystem::path& root, const helper::StoreOptions& options) {
    StoreOptions o;
    // Only these four are carried over; whatever else StoreOptions holds keeps its default.
    o.limit = options.limit;
    o.share = options.share;
    o.floor = options.floor;
    o.reserve = options.reserve;
    auto store = Store::open(root, std::move(o));
    if (!store) return std::unexpected(store.error().message());
    return std::make_shared<HelperStore>(std::move(*store));
}

std::expected<void, std::string> HelperStore::clear() {
    store_->clear();
    return {};
}

std::expected<void, std::string> HelperStore::set_kept(const std::string& project_id, bool on) {
    if (auto r = store_->set_kept(project_id, on); !r) return std::unexpected(r.error().message());
    return {};
}

}  // namespace tundro::cache
