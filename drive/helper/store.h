// What the helper needs of the block-cache store: opened by "start", moved by "set_cache",
// cleared by "clear_cache" (wholly, or of one project), and its keep list changed by "pin". The
// cache implements it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tundro::helper {

struct StoreOptions {
    std::optional<std::uint64_t> limit;                 // none: the cap is derived
    double share = 0.5;                                 // of the volume, when derived
    std::uint64_t floor = 2ULL * 1024 * 1024 * 1024;    // 2 GiB
    std::uint64_t reserve = 5ULL * 1024 * 1024 * 1024;  // 5 GiB left free on the volume
};

class CacheStore {
  public:
    virtual ~CacheStore() = default;

    // The limit from now on; none: derive the cap again.
    virtual void set_cap(std::optional<std::uint64_t> limit) = 0;
    virtual std::uint64_t used() const = 0;
    // The cap in force, given or derived.
    virtual std::uint64_t cap() const = 0;
    virtual bool over_cap() const = 0;
    // Drops every cached file that no kept project holds.
    virtual std::expected<void, std::string> clear() = 0;
    // Drops everything one project holds, kept or not, and its keep mark.
    virtual void forget(const std::string& project_id) = 0;
    // The project's keep-offline mark; an error is the failure's text.
    virtual std::expected<void, std::string> set_kept(const std::string& project_id, bool on) = 0;
    virtual bool is_kept(const std::string& project_id) const = 0;
};

// Opens a store in `root` (the cache folder's "chunks"); an error is the system's text.
using StoreOpener = std::function<std::expected<std::shared_ptr<CacheStore>, std::string>(
    const std::filesystem::path& root, const StoreOptions& options)>;

}  // namespace tundro::helper
