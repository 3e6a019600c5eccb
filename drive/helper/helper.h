// The one object of the helper mode: the link to the app, the options, the cache store once the
// app has started the helper, the cache folder, the user's name, the kick queue of the upkeep
// loop and the shutdown signal; and the dispatcher of the app's operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/guarded.h"
#include "base/sync.h"
#include "drive/helper/clock.h"
#include "drive/helper/link.h"
#include "drive/helper/mounts.h"
#include "drive/helper/options.h"
#include "drive/helper/store.h"

namespace tundro::helper {

class Helper {
  public:
    // The mount step of this build, made once the helper exists (it reaches the helper back).
    using MountsFactory = std::function<std::unique_ptr<Mounts>(Helper& helper)>;

    struct Parts {
        EventWriter writer;
        HelperOptions options;
        StoreOpener open_store;
        MountsFactory mounts;
        std::shared_ptr<Clock> clock = real_clock();
    };

    explicit Helper(Parts parts);
    // Stops the helper and waits for the tasks its operations started.
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // One operation line, parsed. Returns once its inline part is done; mount, unmount and
    // clear_cache run on tasks of their own.
    void op(const nlohmann::json& value);

    // Unmounts every mounted project, forced, one after the other ("quit").
    void shutdown();

    void emit(const nlohmann::json& event) { link_->emit(event); }
    void error(std::optional<std::uint64_t> req, const std::optional<std::string>& project_id,
               std::string_view code, std::string_view message);
    // The cache event; nothing before a successful start.
    void cache(std::optional<std::uint64_t> req);

    Link& link() { return *link_; }
    // For the parts of a mounted project that ask the app (addresses, locks, saves).
    const std::shared_ptr<Link>& shared_link() const { return link_; }
    Mounts& mounts() { return *mounts_; }
    const HelperOptions& options() const { return options_; }
    std::shared_ptr<CacheStore> store() const;
    std::optional<std::filesystem::path> cache_dir() const;
    // Where the project's last listing is kept; nothing before a successful start.
    std::optional<std::filesystem::path> tree_file(std::string_view project_id) const;
    std::string user_name() const;
    // Project ids that wake the upkeep loop early.
    base::Queue<std::string>& kicks() { return kicks_; }

    std::stop_token shutdown_token() const { return shutdown_.get_token(); }
    void request_shutdown() { shutdown_.request_stop(); }

  private:
    void start(std::optional<std::uint64_t> req, const nlohmann::json& value);
    void pin(std::optional<std::uint64_t> req, const nlohmann::json& value);
    void set_cache(std::optional<std::uint64_t> req, const nlohmann::json& value);
    void clear_cache(std::optional<std::uint64_t> req, const nlohmann::json& value);
    void route_answer(std::string_view name, std::optional<std::uint64_t> req,
                      const nlohmann::json& value);
    // Runs `work` on a task of its own, joined when the helper goes.
    void spawn(std::function<void(std::stop_token)> work);

    const std::shared_ptr<Link> link_;
    const HelperOptions options_;
    const StoreOpener open_store_;
    base::Guarded<std::shared_ptr<CacheStore>> store_;
    base::Guarded<std::optional<std::filesystem::path>> cache_dir_;
    base::Guarded<std::string> user_name_;
    base::Queue<std::string> kicks_;
    std::stop_source shutdown_;
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    base::Guarded<std::list<Task>> tasks_;
    std::unique_ptr<Mounts> mounts_;  // last: made from the rest
};

// Whether two folders are the same, component by component ("/x/" is "/x").
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tundro::helper
