// The tray drawn from a View: its transfer rows, in the View's order and as the View shows
// them, read back into the rows the tray's texts are made from.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/core/records.h"
#include "app/shell/tray_menu.h"

namespace tundro::app {

// The View's transfers with what the tray reads of them (id, kind, title, state, bytes, link
// title); a row that is not an object is skipped.
std::vector<core::TransferView> tray_rows(const nlohmann::ordered_json& view);

struct TrayDrawn {
    shell::TrayMenu menu;
    std::optional<std::string> title;
};
TrayDrawn tray_of(const nlohmann::ordered_json& view);

}  // namespace tundro::app
