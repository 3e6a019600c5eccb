// The cache's side of the helper core: file addresses asked over the helper's Link, and the
// block-cache store behind the helper's CacheStore interface.
#pragma once

#include <memory>

#include "drive/cache/app_remote.h"
#include "drive/cache/store.h"
#include "drive/helper/link.h"
#include "drive/helper/store.h"

namespace tundro::cache {

class LinkAsker : public AppAsker {
  public:
    explicit LinkAsker(std::shared_ptr<helper::Link> link) : link_(std::move(link)) {}
    std::expected<nlohmann::json, AskEnd> ask(nlohmann::json event, std::stop_token stop,
                                              std::chrono::milliseconds limit) override;

  private:
    std::shared_ptr<helper::Link> link_;
};

// Opens the store for the helper's "start" (a helper::StoreOpener).
std::expected<std::shared_ptr<helper::CacheStore>, std::string> open_helper_store(
    const std::filesystem::path& root, const helper::StoreOptions& options);

// The store as the helper core sees it.
class HelperStore : public helper::CacheStore {
  public:
    explicit HelperStore(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    void set_cap(std::optional<std::uint64_t> limit) override { store_->set_cap(limit); }
    std::uint64_t used() const override { return store_->used(); }
    std::uint64_t cap() const override { return store_->cap(); }
    bool over_cap() const override { return store_->over_cap(); }
    std::expected<void, std::string> clear() override;
    void forget(const std::string& project_id) override { store_->forget(project_id); }
    std::expected<void, std::string> set_kept(const std::string& project_id, bool on) override;
    bool is_kept(const std::string& project_id) const override {
        return store_->is_kept(project_id);
    }
    const std::shared_ptr<Store>& store() const { return store_; }

  private:
    std::shared_ptr<Store> store_;
};

}  // namespace tundro::cache
