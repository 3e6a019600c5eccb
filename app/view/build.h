// Core::view's work: the whole View, built from the core's state and the main window's, one
// short lock at a time in the order watch list, State, drive slot, main-window state.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/core/core.h"
#include "app/projects/main_state.h"
#include "app/view/drive.h"
#include "engine/drive/helper.h"

namespace tundro::view {

inline constexpr std::size_t kMaxFileRows = 200;

// What the View reads beyond the Core object itself.
struct MainSide {
    // The main window's state; none: its keys are empty and `drive` is null.
    projects::MainLock* main = nullptr;
    // The drive helper, taken under the drive slot's lock and released before it is asked.
    std::function<std::shared_ptr<const drive::DriveHelper>()> helper;
    // The drive-wide runtime state, read with the main-window lock held.
    std::function<DriveWide(const projects::MainState&)> drive_wide;
};

// The View as the page receives it; never fails, never waits on the network.
nlohmann::ordered_json build(core::Core& core, const MainSide& side = {});

}  // namespace tundro::view
