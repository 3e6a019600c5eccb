// File events of a folder tree through inotify: one watch per folder (those the walk enters),
// added as folders appear and gone as they go. Every event, a queue overflow and a watch that
// could not be added call `on_change`; the next pass rescans, so events only make it sooner.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace tundro::watch {

class FolderEvents {
  public:
    // None when the root is not a folder or inotify refuses it.
    static std::unique_ptr<FolderEvents> start(const std::filesystem::path& root,
                                               std::function<void()> on_change);
    ~FolderEvents();
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    // False once the root itself was deleted or moved away: watch the path again.
    bool alive() const;
    // Folders watched now.
    std::size_t watches() const;

  private:
    struct State;
    explicit FolderEvents(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

}  // namespace tundro::watch
