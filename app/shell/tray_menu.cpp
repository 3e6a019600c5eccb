/*
 * Holds the tray's decisions apart from GTK: one function lays out the items, one compares two
 * states, and one turns a chosen id back into an action. The ids written by tray_items must match
 * those menu_choice reads, or an item does nothing when chosen.
 */
#include "app/shell/tray_menu.h"

namespace tundro::shell {

std::vector<TrayItem> tray_items(const TrayMenu& menu) {
    std::vector<TrayItem> items;
    // The prefix keeps a transfer's id apart from fixed ids such as "quit". menu_choice cuts the
    // same nine characters off again, so "transfer:7" yields "7".
    for (const auto& line : menu.lines)
        items.push_back({"transfer:" + line.id, line.text, true, {}});
    if (menu.lines.empty()) items.push_back({"none", "No uploads or downloads", false, {}});
    items.push_back({});
    items.push_back({"open", "Open ORVEL Tundro", true, {}});
    items.push_back({std::string(popover_item_id), "Show Transfers", true, {}});
    items.push_back({"assets", "Open Assets", true, {}});
    if (menu.control == 1) {
        items.push_back({"resume_all", "Resume all", true, {}});
    } else {
        items.push_back({"pause_all", "Pause all", menu.control == 0, {}});
    }
    items.push_back({});
    items.push_back({"quit", "Quit ORVEL Tundro", true, "<Primary>q"});
    return items;
}

TrayChange tray_change(const std::optional<TrayShown>& last, const TrayShown& next) {
    if (!last) return {true, true};
    return {last->menu != next.menu, last->title != next.title};
}

MenuChoice menu_choice(std::string_view id) {
    if (id == "open") return {MenuAction::open, {}};
    if (id == "assets") return {MenuAction::assets, {}};
    if (id == "pause_all") return {MenuAction::pause_all, {}};
    if (id == "resume_all") return {MenuAction::resume_all, {}};
    if (id == "quit") return {MenuAction::quit, {}};
    if (id == popover_item_id) return {MenuAction::popover, {}};
    if (id.starts_with("transfer:")) return {MenuAction::transfer, std::string(id.substr(9))};
    return {};
}

}  // namespace tundro::shell
