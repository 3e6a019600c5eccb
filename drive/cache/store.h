// The drive's block cache on disk: the cache root, one folder per project, the kept projects,
// the count of bytes held, the cap and the eviction that keeps the cache under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/sync.h"
#include "drive/cache/file_cache.h"
#include "drive/cache/worker.h"

namespace tundro::cache {

// Free bytes of the volume holding `path` for an unprivileged user; none when unknown.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// The cap: the limit when set; else share of (free + used), at least floor.
std::uint64_t derive_cap(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> free,
                         std::uint64_t used, double share, std::uint64_t floor);

// How far a pass evicts: none (nullopt) when under the cap with the reserve free.
std::optional<std::uint64_t> eviction_target(std::uint64_t used, std::uint64_t cap,
                                             std::optional<std::uint64_t> free,
                                             std::uint64_t reserve);

struct StoreOptions {
    std::optional<std::uint64_t> limit{};
    double share = 0.5;
    std::uint64_t floor = 2ULL << 30;
    std::uint64_t reserve = 5ULL << 30;
    // How free space is measured (tests put a fixed volume here).
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free = free_bytes;
    // Whether passes also run on their own (tests that run them by hand turn this off).
    bool evict_in_background = true;
    // How often set bits are made durable.
    std::chrono::milliseconds flush_every{1000};
    // How many cache files keep their two descriptors open at once; others open on use.
    std::size_t open_files = 256;
    // How cache files are made durable (tests put a double of the disk here).
    SyncFn sync = real_sync();
};

class Store : public std::enable_shared_from_this<Store> {
  public:
    static std::expected<std::shared_ptr<Store>, IoError> open(std::filesystem::path root,
                                                               StoreOptions options);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The project's cache of one remote file; the live one when it is open already.
    std::expected<std::shared_ptr<FileCache>, IoError> open_file(std::string_view project_id,
                                                                 std::string_view path,
                                                                 std::string_view tag,
                                                                 std::uint64_t size);
    // A FileCache let go of its last user; its bytes stay counted. When the file was opened
    // again meanwhile, the live cache keeps it and these bytes are no longer counted.
    void closed_file(const std::filesystem::path& path, std::string project, std::string key,
                     std::uint64_t bytes, std::uint64_t last_use);

    [[nodiscard]] std::uint64_t used() const { return used_.load(); }
    [[nodiscard]] std::uint64_t cap() const { return cap_.load(); }
    [[nodiscard]] bool over_cap() const { return over_cap_.load(); }
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] const OpenFiles& open_files() const { return *open_files_; }
    std::uint64_t derive_cap();
    void set_cap(std::optional<std::uint64_t> limit);
    // Evicts everything of projects not kept (pinned blocks stay); the bytes freed.
    std::uint64_t clear();
    // Removes everything the project holds and its keep mark (blocks a reader still pins
    // stay); the bytes freed.
    std::uint64_t forget(std::string_view project_id);
    [[nodiscard]] bool is_kept(std::string_view project_id) const;
    std::expected<void, IoError> set_kept(std::string_view project_id, bool on);
    // One eviction pass; the bytes freed.
    std::uint64_t evict_now();
    // Makes the bits of every open file durable now.
    void flush_all();

    // Byte accounting of the open files.
    void add_used(std::uint64_t n);
    void sub_used(std::uint64_t n);

  private:
    struct Closed {
        std::string project;
        std::string key;
        std::uint64_t bytes = 0;
        std::uint64_t last_use = 0;
    };
    struct Key {};

  public:
    Store(Key, std::filesystem::path root, StoreOptions options);

  private:
    std::vector<std::shared_ptr<FileCache>> live_files();
    void start_tasks();

    const StoreOptions options_;
    const std::filesystem::path root_;
    const std::shared_ptr<OpenFiles> open_files_;
    const std::shared_ptr<base::Notify> wake_ = std::make_shared<base::Notify>();
    base::Guarded<std::optional<std::uint64_t>> limit_;
    std::atomic<std::uint64_t> cap_{0};
    std::atomic<std::uint64_t> used_{0};
    // By folder / key: opening a file looks up one entry, not every open file. closed_ is
    // locked before open_ where both are, so a file is never both live and closed.
    base::Guarded<std::map<std::filesystem::path, std::weak_ptr<FileCache>>> open_;
    base::Guarded<std::map<std::filesystem::path, Closed>> closed_;
    base::Guarded<std::set<std::string>> kept_;
    std::mutex opening_;   // one open_file at a time, so a file is never opened twice
    std::mutex evicting_;  // one pass at a time
    std::atomic<bool> over_cap_{false};
    Worker evictor_;
    Worker flusher_;
};

}  // namespace tundro::cache
