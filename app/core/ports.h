// What the core reaches outside itself: the desktop (Shell), the app store (AppStore), the
// project side (AccountHooks) and time (Clock). The layers above implement them; tests use
// small doubles.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/records.h"
#include "engine/service/send_api.h"

namespace tundro::core {

// The desktop. Every operation may be called from any thread and must not wait on the core.
class Shell {
  public:
    virtual ~Shell() = default;
    // The freshly built View, as the page receives it.
    virtual void view_changed(const nlohmann::ordered_json& view) = 0;
    // A system notification.
    virtual void notify(std::string_view title, std::string_view body) = 0;
    // Shows the main window, with an optional navigation request for the page.
    virtual void show(const std::optional<nlohmann::json>& request) = 0;
    // A project upload ended done or failed.
    virtual void library_done(std::string_view transfer_id) = 0;
    // Keeps the computer awake while on.
    virtual void awake(bool on) = 0;
    // Ends the process with the exit code (the quit task's last step).
    virtual void exit(int code) = 0;

    // --- sign-in
    // Opens the address in the default browser (argv only, never a shell); the opener's error
    // text when it did not open.
    virtual std::expected<void, std::string> open_uri(std::string_view uri) {
        (void)uri;
        return std::unexpected(std::string("no browser opener"));
    }
};

struct StoredLink {
    LinkView view;
    bool forgotten = false;
};

// The app store on the ledger's database file: settings, paused transfers and review links.
// Failures are texts; the core ignores write failures, since memory stays authoritative.
class AppStore {
  public:
    virtual ~AppStore() = default;
    virtual std::expected<std::optional<std::string>, std::string> setting(
        std::string_view key) = 0;
    virtual std::expected<void, std::string> put_setting(std::string_view key,
                                                         std::string_view value) = 0;
    virtual std::expected<void, std::string> delete_setting(std::string_view key) = 0;

    virtual std::expected<std::vector<std::string>, std::string> paused() = 0;
    // Adding an identifier twice keeps one row.
    virtual std::expected<void, std::string> add_paused(std::string_view transfer_id) = 0;
    virtual std::expected<void, std::string> remove_paused(std::string_view transfer_id) = 0;

    // Every link, most recently opened first.
    virtual std::expected<std::vector<StoredLink>, std::string> links() = 0;
    // Writes the link's row: its view and forgotten flag as given, and its opening time when
    // one is given (else the stored one is kept; 0 for a new row).
    virtual std::expected<void, std::string> put_link(const LinkView& view,
                                                      std::optional<std::int64_t> opened_at,
                                                      bool forgotten) = 0;
    virtual std::expected<void, std::string> forget_link(std::string_view link_id) = 0;
};

// The project side's answers to a change of account.
class AccountHooks {
  public:
    virtual ~AccountHooks() = default;
    // The account was loaded: pick the workspace and load its projects.
    virtual void account_ready() = 0;
    // The account is gone (signed out or lost). Called with the session lock held: must not
    // wait for it.
    virtual void account_gone() = 0;
};

// The Live drive locks this computer holds, as sign-out gives them back.
class LockRelease {
  public:
    using Locks = std::vector<std::pair<std::string, std::vector<std::string>>>;
    virtual ~LockRelease() = default;
    // Takes every lock out of the main-window state (project id, entry ids), leaving none.
    virtual Locks take_locks() = 0;
    // Releases them on the service; gives up when `stop` is requested.
    virtual void release_all(const SendApi& api, const Locks& locks, std::stop_token stop) = 0;
};

using Instant = std::chrono::steady_clock::time_point;

// Monotonic time and short waits; tests move a fake one instead of waiting.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual void sleep(std::chrono::milliseconds duration) const = 0;
    // Seconds since the Unix epoch, 0 before it.
    virtual std::int64_t unix_now() const = 0;
};

std::shared_ptr<const Clock> system_clock();

}  // namespace tundro::core
