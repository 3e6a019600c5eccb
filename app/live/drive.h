// The app's side of the Live drive: the slot holding the helper handle and the upload hook,
// starting the helper for the chosen workspace and restarting it after a crash, applying its
// events, mounts and their folders, the cache, turning Live on and off, and answering the
// helper's requests for trees, read addresses and locks.
//
// Lock rule: the main-window state's mutex, the slot's mutex and the core's state mutex (behind
// Host::names and Host::transfers_running) are never held two at a time here, and nothing is
// written to the helper nor asked of the service while any of them is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/ports.h"
#include "app/core/tasks.h"
#include "app/projects/main_state.h"
#include "base/guarded.h"
#include "base/sync.h"
#include "engine/drive/helper.h"
#include "engine/drive/upload_hook.h"
#include "engine/service/send_api.h"

namespace tundro::live {

using HelperRef = std::shared_ptr<drive::DriveHelper>;

// The handle on the helper and the saved-file upload hook.
struct DriveSlot {
    HelperRef helper = std::make_shared<drive::NoHelper>();
    std::shared_ptr<drive::UploadHook> hook;
};

// Names read under the core's state mutex for a start.
struct Names {
    std::string workspace;  // the account's name of the chosen workspace; "" when unknown
    std::string user;       // the signed-in user's name; "" without an account
};

// What the drive needs of the rest of the core.
struct Host {
    std::filesystem::path data_dir;
    std::function<std::optional<std::string>(std::string_view key)> setting;
    std::function<void(std::string_view key, std::string_view value)> set_setting;
    std::function<std::expected<SendApi, std::string>()> send_api;
    // Copies under the core's state mutex.
    std::function<Names(std::string_view workspace_id)> names;
    std::function<bool()> transfers_running;
    // Reloads the project list and the Live summary, to its end.
    std::function<void()> refresh_projects;
    std::function<void()> wake;
    std::function<void(std::string_view line)> log;
    // HOME; none when unset.
    std::function<std::optional<std::string>()> home;
    std::shared_ptr<const core::Clock> clock = core::system_clock();
    std::shared_ptr<core::Tasks> tasks = std::make_shared<core::Tasks>();
};

using Result = std::expected<void, std::string>;

class Drive : public std::enable_shared_from_this<Drive> {
    struct Private {};

  public:
    static std::shared_ptr<Drive> create(projects::MainLock& main, Host host);
    Drive(Private, projects::MainLock& main, Host host);

    // --- the slot
    HelperRef drive_helper();
    // Installs the helper and the hook once at start-up and, when the helper hands out its
    // events, starts the event task (which holds only a weak reference).
    void use_drive(HelperRef helper, std::shared_ptr<drive::DriveUploader> uploader);
    // No transfer runs, nothing is mounted or mounting, no mounted project has pending changes.
    bool idle_for_restart();

    // --- starting and the restart rule
    std::expected<HelperRef, std::string> ensure_started();
    void on_drive_event(drive::DriveEvent event);
    void notice(projects::DriveNotice notice);

    // --- mounts, ports, device identity
    Result mount_drive(const std::optional<std::string>& project_id);
    Result unmount_drive(const std::optional<std::string>& project_id, bool force);
    drive::Op mount_op(const std::string& project_id, const std::string& name);
    std::map<std::string, std::uint16_t> ports();
    std::string device_id();
    std::expected<std::string, std::string> live_path(const std::optional<std::string>& project_id,
                                                      const std::optional<std::string>& path);

    // --- offline keeping and the cache
    Result keep_offline(const std::string& project_id, const std::vector<std::string>& ids,
                        bool on);
    Result set_cache(std::optional<std::uint64_t> limit, const std::optional<std::string>& folder);
    Result clear_cache();

    // --- Live on and off, locks at sign-out
    Result set_live(const std::string& project_id, bool on);
    Result retry_live(const std::string& project_id);
    // Gives back every drive lock this app holds, within `limit`; never reports.
    void release_all_locks(std::chrono::milliseconds limit = std::chrono::seconds(3));

    // --- answers to the helper's requests (each runs on a task of its own)
    std::expected<std::shared_ptr<const drive::DriveTree>, SendError> list_tree(
        const std::string& project_id);
    std::expected<projects::Grant, SendError> grant(const std::string& project_id, bool refresh);
    void send_tree(std::uint64_t req, const std::string& project_id);
    void send_url(std::uint64_t req, const std::string& project_id, const std::string& file_id,
                  bool refresh);
    void answer_lock(std::uint64_t req, const std::string& project_id, const std::string& file_id);
    void answer_locks(std::uint64_t req, const std::string& project_id);
    void release_locks(const std::string& project_id, const std::vector<std::string>& file_ids);

    const Host& host() const { return host_; }

  private:
    // How an unmount the app waits on ended: none when the project was unmounted, else the
    // sentence of the refusal.
    struct UnmountWait {
        std::string project_id;
        std::uint64_t req = 0;
        std::shared_ptr<base::Oneshot<std::optional<std::string>>> end;
    };
    // Unmounts the project and waits for the helper's answer: none once it is unmounted, else
    // the sentence why it is still mounted.
    std::optional<std::string> unmount_and_wait(const HelperRef& helper,
                                                const std::string& project_id);
    // Hands an unmounted project (no refusal) or a refused unmount to the project's waiters, or
    // only to the one of `only_req`.
    void unmount_ended(const std::string& project_id, std::optional<std::uint64_t> only_req,
                       const std::optional<std::string>& refusal);
    void on_exited(const drive::DriveEvent::Exited& exited);
    // `ended`: the number of the process whose exit it answers (0: the helper numbers none).
    void restart(std::vector<std::pair<std::string, std::string>> wanted, std::uint64_t ended);
    void spawn(std::function<void(const std::shared_ptr<Drive>&)> task);
    // The service client, or the sentence of a core without one.
    std::expected<SendApi, std::string> client() const;
    void log(std::string_view line) const;
    void wake() const;

    projects::MainLock& main_;
    const Host host_;
    base::Guarded<DriveSlot> slot_;
    base::Guarded<std::vector<UnmountWait>> unmounts_;
};

// The folder name a project's title gets under "ORVEL".
std::string mount_folder(std::string_view name);

// The cache limit setting as a number of bytes: an unsigned decimal with an optional "+";
// anything else the 100 GB default.
std::uint64_t cache_limit(const std::optional<std::string>& setting);
inline constexpr std::uint64_t kDefaultCacheLimit = 100'000'000'000;
// The cache folder setting, or "Live cache" in the app's data folder when it is unset.
std::filesystem::path cache_folder(const std::optional<std::string>& setting,
                                   const std::filesystem::path& data_dir);
inline constexpr std::uint64_t kLeastCacheLimit = 1'000'000'000;

// The url answer's code for a failed address request.
std::string url_code(const SendError& error);
// The lock answer's code for a failed lock request other than "held by another".
std::string lock_code(const SendError& error);

// "live-drive-unlock" in batches of 200, in order; the first failure stops it. The total
// released.
std::expected<std::uint64_t, SendError> release_locks(const SendApi& api,
                                                      const std::string& project_id,
                                                      const std::vector<std::string>& ids,
                                                      const std::string& device_id,
                                                      std::stop_token stop = {});

// Every file of a mounted project that someone else has open, oldest first.
std::vector<drive::OpenByOther> open_by_others(const projects::MainState& main);

}  // namespace tundro::live
