// A watch folder: one local folder bound to one review link. Whatever settles in it is sent,
// batch by batch; a folder that already held files sends nothing until the user confirms.
// Copies of a Watch share one folder; its task is Watch::run, on a thread of the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ledger/ledger.h"
#include "engine/service/send_api.h"
#include "engine/watch/sends.h"
#include "engine/watch/tuning.h"

namespace tundro::watch {

class Inner;

// What every folder is built with.
struct WatchEnv {
    SendApi api;                   // asked for the workspace's send status
    std::filesystem::path dir;     // the app data directory (the ledger file)
    std::shared_ptr<Sends> sends;  // creates and reopens the batches' sends
    std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
};

struct WatchRequest {
    std::filesystem::path path;
    std::string org_id;
    std::string project_id;
    std::string project_name;
    std::string link_id;
    std::string link_title;
};

enum class WatchState { watching, paused, cap, missing };

struct ConfirmFile {
    std::string path;
    std::uint64_t size = 0;
    bool operator==(const ConfirmFile&) const = default;
};

struct WatchView {
    std::string id;
    std::string path;
    std::string link_title;
    std::string link_id;
    WatchState state = WatchState::watching;
    std::uint64_t sent_count = 0;
    std::uint64_t pending_count = 0;
    std::optional<std::int64_t> last_sent_at;
    std::optional<std::vector<ConfirmFile>> pending_confirm;
    std::optional<std::string> error;

    nlohmann::ordered_json to_json() const;
    bool operator==(const WatchView&) const = default;
};

class WatchError {
  public:
    struct Folder {};
    struct Save {
        std::string text;
    };
    static WatchError folder() { return WatchError(Folder{}); }
    static WatchError save(std::string text) { return WatchError(Save{std::move(text)}); }

    bool is_folder() const { return !save_.has_value(); }
    std::string message() const;

  private:
    explicit WatchError(Folder) {}
    explicit WatchError(Save s) : save_(std::move(s.text)) {}
    std::optional<std::string> save_;
};

// How a folder reaches the app core.
class WatchHooks {
  public:
    virtual ~WatchHooks() = default;
    virtual void changed() = 0;
    // A batch's send exists (running false) or starts running in the folder's task (true).
    virtual void batch(const std::shared_ptr<BatchJob>& job, bool running) = 0;
    virtual void batch_ended(const std::shared_ptr<BatchJob>& job, SendOutcome outcome) = 0;
};

class Watch {
  public:
    // Checks and walks the folder, then records it; blocks.
    static std::expected<Watch, WatchError> add(WatchEnv env, const WatchRequest& order,
                                                const WatchTuning& tuning);
    // Every recorded folder, oldest first; any read failure gives none at all.
    static std::expected<std::vector<Watch>, WatchError> load_all(const WatchEnv& env,
                                                                  const WatchTuning& tuning);
    // Builds the handle from its rows without touching the disk.
    static Watch with(WatchEnv env, Ledger ledger, WatchRow row,
                      std::span<const WatchFileRow> files, const WatchTuning& tuning);

    // The folder's task: passes until stop(). A second call while one runs returns at once.
    void run(WatchHooks& hooks) const;

    void pause() const;
    void resume() const;
    void retry(std::string_view send_id) const;
    void confirm() const;
    void kick() const;
    // Ends the task (waiting at most 10 s) and pauses the current batch; gives that batch back
    // unless it has ended, so the core can detach it.
    std::shared_ptr<BatchJob> stop() const;
    // Settles the rows of a batch the user cancelled from the list of transfers.
    void cancelled(const std::shared_ptr<BatchJob>& job) const;

    WatchState state() const;
    WatchView view() const;
    std::shared_ptr<BatchJob> current() const;
    std::filesystem::path path() const;
    std::string id() const;

    const std::shared_ptr<Inner>& inner() const { return inner_; }

  private:
    explicit Watch(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// The last component of a path as text; the whole path when it has none.
std::string folder_name(const std::filesystem::path& path);

// (relative path for the send, folder path for the send) of a watched file's relative path.
std::pair<std::string, std::string> send_paths(std::string_view rel);

// Whether the path is a folder, answered within 3 s (false when the look hangs or fails).
bool present(const std::filesystem::path& path);

}  // namespace tundro::watch
