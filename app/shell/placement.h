// Pure decisions about windows: the taskbar presence and where the popover opens.
#pragma once

#include <utility>

namespace tundro::shell {

// Regular (shown in the taskbar) while the main window is visible or an Assets window stays;
// accessory otherwise.
enum class Presence { accessory, regular };
Presence dock_policy(bool main_visible, bool assets_gone);

// The tray icon's rectangle as reported: logical points or physical pixels.
struct IconRect {
    double x = 0, y = 0, w = 0, h = 0;
    bool logical = true;
};

// Top-left corner of the popover in physical pixels: centred under the icon, never left of 0,
// four points below it. `scale` and `popover_width` (physical) fall back to 2 and 320 × scale.
std::pair<int, int> popover_position(const IconRect& icon, double scale, double popover_width);

}  // namespace tundro::shell
