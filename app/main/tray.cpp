/*
 * Turns the JSON View back into transfer rows and makes the tray's menu and title from them.
 * `tray_rows` reads each row leniently: a missing field or one of the wrong type gets a default,
 * so a strange View still draws. `tray_of` reads the rows once and gives the same ones to both
 * text functions, so menu and title can't disagree. Nothing is kept between calls.
 */
#include "app/main/tray.h"

#include <array>
#include <utility>

#include "app/view/texts.h"

namespace tundro::app {
namespace {

using transfer::TransferKind;
using transfer::TransferState;

// Looks the word up in a small table from front to back. A missing key, a value that is not text
// and an unknown word all give the fallback.
template <typename E, std::size_t N>
E from_word(const nlohmann::ordered_json& row, const char* key,
            const std::array<std::pair<const char*, E>, N>& words, E fallback) {
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return fallback;
    for (const auto& [word, value] : words) {
        if (*it == word) return value;
    }
    return fallback;
}

std::string text(const nlohmann::ordered_json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a number stored as unsigned is taken. A negative or fractional one gives 0, and so does a
// value put into the JSON from a signed integer, even a positive one.
std::uint64_t count(const nlohmann::ordered_json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

std::vector<core::TransferView> tray_rows(const nlohmann::ordered_json& view) {
    // Two words lead to `send`, so the kind alone can't tell an upload from a send. A new word in
    // the View needs an entry here, or its rows are read as downloads.
    static constexpr std::array<std::pair<const char*, TransferKind>, 4> kinds{{
        {"download", TransferKind::download},
        {"send", TransferKind::send},
        {"watch", TransferKind::watch},
        {"upload", TransferKind::send},
    }};
    static constexpr std::array<std::pair<const char*, TransferState>, 7> states{{
        {"queued", TransferState::queued},
        {"running", TransferState::running},
        {"paused", TransferState::paused},
        {"verifying", TransferState::verifying},
        {"done", TransferState::done},
        {"failed", TransferState::failed},
        {"waiting", TransferState::waiting},
    }};
    std::vector<core::TransferView> rows;
    const auto transfers = view.find("transfers");
    if (transfers == view.end() || !transfers->is_array()) return rows;
    for (const auto& row : *transfers) {
        if (!row.is_object()) continue;
        core::TransferView r;
        auto& t = r.transfer;
        t.id = text(row, "id");
        t.kind = from_word(row, "kind", kinds, TransferKind::download);
        // This keeps the difference that the table above drops. Without it an upload would be
        // drawn like a send, with its link title.
        r.upload = text(row, "kind") == "upload";
        t.title = text(row, "title");
        t.state = from_word(row, "state", states, TransferState::queued);
        t.bytes_done = count(row, "bytes_done");
        t.bytes_total = count(row, "bytes_total");
        // The link title stays unset unless the View has text for it, so a missing title and an
        // empty one remain different.
        if (const auto link = row.find("link_title"); link != row.end() && link->is_string())
            r.link_title = link->get<std::string>();
        rows.push_back(std::move(r));
    }
    return rows;
}

TrayDrawn tray_of(const nlohmann::ordered_json& view) {
    const auto rows = tray_rows(view);
    const auto menu = view::tray_menu(rows);
    TrayDrawn drawn;
    // The menu takes the control as a plain number, so the order of the enumerators matters to
    // whoever reads it: 0 stands for "Pause all".
    drawn.menu.control = static_cast<int>(menu.control);
    for (const auto& line : menu.lines)
        drawn.menu.lines.push_back({line.id, line.text});
    drawn.title = view::tray_title(rows);
    return drawn;
}

}  // namespace tundro::app
