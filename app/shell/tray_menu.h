// The tray menu's content, its items, the comparison that decides what to rebuild, and what a
// chosen item asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tundro::shell {

struct TrayLine {
    std::string id;
    std::string text;
    bool operator==(const TrayLine&) const = default;
};

// control: 0 "Pause all", 1 "Resume all", 2 "Pause all" disabled.
struct TrayMenu {
    std::vector<TrayLine> lines;
    int control = 2;
    bool operator==(const TrayMenu&) const = default;
};

struct TrayItem {
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
    std::string accel;  // GTK accelerator, empty for none
    bool operator==(const TrayItem&) const = default;
};

// The tray has no click position to open the popover from, so the menu carries an item for it.
inline constexpr std::string_view popover_item_id = "popover";

std::vector<TrayItem> tray_items(const TrayMenu& menu);

struct TrayShown {
    TrayMenu menu;
    std::optional<std::string> title;
};

struct TrayChange {
    bool menu = false;
    bool title = false;
};

// What differs from the last shown state; everything does when nothing was shown yet.
TrayChange tray_change(const std::optional<TrayShown>& last, const TrayShown& next);

enum class MenuAction { none, open, assets, pause_all, resume_all, quit, transfer, popover };
struct MenuChoice {
    MenuAction action = MenuAction::none;
    std::string transfer_id;
};
MenuChoice menu_choice(std::string_view id);

}  // namespace tundro::shell
