/*
 * Turns window facts and the tray icon's rectangle into a presence and a popover corner by plain
 * arithmetic, with no toolkit calls and no state.
 */
#include "app/shell/placement.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tundro::shell {
namespace {

int clamp_round(double v) {
    const double r = std::round(v);  // halves away from zero
    // Negated so that NaN, which fails every ordered comparison, also ends here and never reaches
    // the cast.
    if (!(r >= std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<int>::min();
    if (r > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(r);
}

}  // namespace

Presence dock_policy(bool main_visible, bool assets_gone) {
    return !main_visible && assets_gone ? Presence::accessory : Presence::regular;
}

std::pair<int, int> popover_position(const IconRect& icon, double scale, double popover_width) {
    const double k = icon.logical ? scale : 1.0;
    // A logical icon at x 500, 20 wide, at scale 2 under a 640 wide popover gives left = 1000 + 20
    // - 320 = 700.
    const double x = icon.x * k, y = icon.y * k, w = icon.w * k, h = icon.h * k;
    double left = x + w * 0.5 - popover_width * 0.5;
    if (left < 0) left = 0;
    const double top = y + h + 4 * scale;
    return {clamp_round(left), clamp_round(top)};
}

}  // namespace tundro::shell
