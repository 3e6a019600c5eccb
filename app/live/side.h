// The core's main-window side as the running app holds it: the main-window state, the Live
// drive over it, and the answers to the core's account changes and sign-out. Made before the
// core (the core is built with it as its account hooks and lock release), then attached.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/core.h"
#include "app/live/drive.h"
#include "app/projects/main_state.h"

namespace tundro::live {

class Side final : public core::AccountHooks,
                   public core::LockRelease,
                   public std::enable_shared_from_this<Side> {
    struct Private {};

  public:
    static std::shared_ptr<Side> create();
    explicit Side(Private) {}

    // Builds the drive over the core; once, before the core's account can change.
    void attach(const std::shared_ptr<core::Core>& core);
    // Installs the helper (a NoHelper when this build has none); once, at start-up.
    void use_drive(HelperRef helper, std::shared_ptr<drive::DriveUploader> uploader);
    // Tells a helper that was started to stop (at quit).
    void shutdown();

    projects::MainLock& main() { return main_; }
    // None before attach.
    const std::shared_ptr<Drive>& drive() const { return drive_; }

    // --- the workspace and its projects
    std::expected<void, std::string> set_workspace(std::string_view id);
    // Reloads the projects and the Live summary on this thread, to its end.
    void refresh_projects();
    // The same on a task of its own.
    void reload();

    // --- the shell's hooks
    std::optional<std::string> thumb_bytes(std::string_view key);
    bool idle_for_restart();

    // --- core::AccountHooks
    void account_ready() override;
    void account_gone() override;

    // --- core::LockRelease
    Locks take_locks() override;
    void release_all(const SendApi& api, const Locks& locks, std::stop_token stop) override;

  private:
    // A helper that was started is told to stop, with no lock held.
    void stop_helper();
    std::optional<std::string> setting(std::string_view key) const;

    std::weak_ptr<core::Core> core_;
    projects::MainLock main_;
    std::shared_ptr<Drive> drive_;
};

}  // namespace tundro::live
