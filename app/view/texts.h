// What the app says outside the page: system notifications of finished transfers, the tray's
// title and menu lines, and the small text helpers they share. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/records.h"
#include "engine/text/unicode_text.h"

namespace tundro::view {

// One tray menu line per transfer that is not done.
struct TrayLine {
    std::string id;
    std::string text;
    bool operator==(const TrayLine&) const = default;
};

struct TrayMenu {
    enum Control { pause_all = 0, resume_all = 1, nothing = 2 };
    std::vector<TrayLine> lines;
    Control control = nothing;
    bool operator==(const TrayMenu&) const = default;
};

// (title, body) of the notification of a finished or failed transfer; none otherwise.
std::optional<std::pair<std::string, std::string>> notification(const core::TransferView& row);

// "{name} is editing {file}. Wait, or save a copy."
std::string locked_notice(std::string_view user_name, std::string_view file_name);

std::string link_error_text(const LinkError& error);
std::string not_a_link_text(NotALink reason);

// " {}%" over the running and verifying rows; 100 only once every byte is done.
std::optional<std::string> tray_title(std::span<const core::TransferView> rows);
TrayMenu tray_menu(std::span<const core::TransferView> rows);
std::string state_word(const core::TransferView& row);

// At most `max` Unicode scalar values, trimmed, cut ones ending in "…".
std::string truncate(std::string_view text, std::size_t max);
// (first name, last name) split at the first white space.
using unicode::split_name;

}  // namespace tundro::view
