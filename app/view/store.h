// The app store: stored review links, paused transfers and settings, in three tables of the
// ledger's database file on a connection of its own. Its owner serializes every use.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <filesystem>
#include <memory>

#include "app/core/ports.h"

namespace tundro::view {

class Store final : public core::AppStore {
  public:
    // Opens (and creates) the ledger in `dir`, then the store's own connection and tables.
    static std::expected<std::unique_ptr<Store>, std::string> open(
        const std::filesystem::path& dir);

    std::expected<std::optional<std::string>, std::string> setting(std::string_view key) override;
    std::expected<void, std::string> put_setting(std::string_view key,
                                                 std::string_view value) override;
    std::expected<void, std::string> delete_setting(std::string_view key) override;
    std::expected<std::vector<std::string>, std::string> paused() override;
    std::expected<void, std::string> add_paused(std::string_view transfer_id) override;
    std::expected<void, std::string> remove_paused(std::string_view transfer_id) override;
    // Newest opened first; rows that do not decode are skipped and left in place.
    std::expected<std::vector<core::StoredLink>, std::string> links() override;
    // A write with an opening time sets the forgotten flag as given; one without keeps a stored
    // forgotten flag, so only opening a link again brings it back.
    std::expected<void, std::string> put_link(const core::LinkView& view,
                                              std::optional<std::int64_t> opened_at,
                                              bool forgotten) override;
    std::expected<void, std::string> forget_link(std::string_view link_id) override;

    struct Close {
        void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
    };
    struct Private {};
    Store(Private, std::unique_ptr<sqlite3, Close> db) : db_(std::move(db)) {}

  private:
    std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace tundro::view
