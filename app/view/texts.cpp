/*
 * Turns transfer rows into the strings shown in notifications and the tray, keeping no state
 * between calls. notification() picks a body by state and leaves finished transfers to
 * done_body(), which in turn asks download_folder() where a download went. tray_title() and
 * state_word() share percent(), so both round the same way, and tray_menu() builds its lines from
 * truncate() and state_word(). The locked-file and link texts are passed on to other modules.
 */
#include "app/view/texts.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "app/live/notice_texts.h"
#include "engine/text/unicode_text.h"
#include "engine/transfer/progress.h"

namespace tundro::view {

using transfer::TransferState;

namespace {

// Byte offsets of the scalar values of the text (ill-formed bytes count as one U+FFFD each),
// with the text's length last.
std::vector<std::size_t> scalar_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU's macro works with int32_t offsets, hence the narrowed length.
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        starts.push_back(static_cast<std::size_t>(i));
        UChar32 c = 0;
        // Moves i past one scalar value, which is all that is needed here; c is only the macro's
        // output. For "é!" the starts are 0 and 2, followed by the length 3.
        U8_NEXT_OR_FFFD(s, i, length, c);
    }
    // The closing entry makes size() - 1 the number of scalar values, also for empty text, which
    // gives just {0}.
    starts.push_back(text.size());
    return starts;
}

std::string last_component(const std::filesystem::path& path) {
    return path.filename().string();
}

// 0 with no total, 100 when all is done, else the whole part below 100.
std::uint64_t percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0;
    if (done >= total) return 100;
    // The product is taken in 128 bits because done * 100 no longer fits 64 bits once done passes
    // about 1.8e17. Division rounds down, so 999 of 1000 gives 99.
    const auto p = static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 100 / total);
    return std::min<std::uint64_t>(p, 99);
}

// Tries one name after another until one is not empty. A selection download is named by its own
// folder, other downloads by the folder that holds them.
std::string download_folder(const core::TransferView& row) {
    const auto& destination = row.transfer.destination;
    std::string name;
    if (row.project_download) name = last_component(destination);
    // Also serves a selection whose path ends in a slash: "/a/b/" has an empty last component, but
    // its parent path "/a/b" ends in b.
    if (name.empty()) name = last_component(destination.parent_path());
    // A bare relative name such as "Dailies" has no parent, so it stands for itself.
    if (name.empty()) name = last_component(destination);
    if (name.empty()) name = destination.string();
    // POSIX file names are arbitrary bytes and need not be UTF-8, so the name is converted before
    // it goes into the text.
    return transfer::lossy_utf8(name);
}

// The order of the checks decides the wording: upload first, whatever the kind, then download,
// then the kinds that go to a link.
std::string done_body(const core::TransferView& row) {
    const auto& t = row.transfer;
    if (row.upload) {
        if (row.project_name && !row.project_name->empty()) {
            return fmt::format("Uploaded to {}.", *row.project_name);
        }
        return "Uploaded to ORVEL.";
    }
    // Both branches return, so an error kept on a finished download does not reach its
    // notification.
    if (t.kind == transfer::TransferKind::download) {
        const auto folder = download_folder(row);
        if (t.files_unchecked != 0) {
            return fmt::format("Verified {} of {}, {} not checked. Saved to {}.", t.files_verified,
                               t.files_total, t.files_unchecked, folder);
        }
        return fmt::format("Verified {} of {}. Saved to {}.", t.files_verified, t.files_total,
                           folder);
    }
    if (t.error && !t.error->empty()) return *t.error;
    if (row.to && !row.to->empty()) {
        // n includes the recipient who is named, so three recipients read "Bo and 2 others". Two
        // are handled apart for the singular "other".
        const auto n = row.to->size();
        const auto& first = row.to->front().name;
        if (n == 1) return fmt::format("Sent to {}", first);
        if (n == 2) return fmt::format("Sent to {} and 1 other", first);
        return fmt::format("Sent to {} and {} others", first, n - 1);
    }
    return fmt::format("Sent to {}.", row.link_title ? *row.link_title : "the link");
}

}  // namespace

std::optional<std::pair<std::string, std::string>> notification(const core::TransferView& row) {
    const auto& t = row.transfer;
    if (t.state == TransferState::done) return std::pair{t.title, done_body(row)};
    if (t.state != TransferState::failed) return std::nullopt;
    // A count of failed files takes precedence over the stored error, which is used only when the
    // count is 0.
    const auto failed = t.files_failed;
    if (failed == 0) {
        if (t.error && !t.error->empty()) return std::pair{t.title, *t.error};
        return std::pair{t.title, std::string("Open ORVEL Tundro to try again.")};
    }
    const auto what =
        failed == 1 ? std::string("1 file failed") : fmt::format("{} files failed", failed);
    return std::pair{t.title, fmt::format("{}. Open ORVEL Tundro to try again.", what)};
}

std::string locked_notice(std::string_view user_name, std::string_view file_name) {
    return live::locked_notice(user_name, file_name);
}

std::string link_error_text(const LinkError& error) {
    return core::link_error_text(error);
}

std::string not_a_link_text(NotALink reason) {
    return core::not_a_link_text(reason);
}

std::optional<std::string> tray_title(std::span<const core::TransferView> rows) {
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    for (const auto& row : rows) {
        const auto& t = row.transfer;
        if (t.state != TransferState::running && t.state != TransferState::verifying) continue;
        total += t.bytes_total;
        // Held to the total row by row, before summing: otherwise a row at 500 of 100 would hide
        // that another still stands at 0 of 100.
        done += std::min(t.bytes_done, t.bytes_total);
    }
    // With nothing to measure there is no title at all, whereas state_word() shows 0% for a
    // running row without a total.
    if (total == 0) return std::nullopt;
    return fmt::format(" {}%", percent(done, total));
}

std::string state_word(const core::TransferView& row) {
    // Only running rows show a number; a verifying row shows a word here although its bytes count
    // in tray_title().
    switch (row.transfer.state) {
        case TransferState::queued:
            return "Queued";
        case TransferState::running:
            return fmt::format("{}%", percent(row.transfer.bytes_done, row.transfer.bytes_total));
        case TransferState::paused:
            return "Paused";
        case TransferState::verifying:
            return "Verifying";
        case TransferState::done:
            return "Done";
        case TransferState::failed:
            return "Failed";
        case TransferState::waiting:
            return "Waiting";
    }
    return {};
}

TrayMenu tray_menu(std::span<const core::TransferView> rows) {
    TrayMenu menu;
    bool moving = false;
    bool paused = false;
    for (const auto& row : rows) {
        const auto& t = row.transfer;
        const auto state = t.state;
        // Queued and waiting rows count as moving too, since they can still be paused. A failed
        // row sets neither flag.
        moving = moving || state == TransferState::queued || state == TransferState::running ||
                 state == TransferState::verifying || state == TransferState::waiting;
        paused = paused || state == TransferState::paused;
        if (state == TransferState::done) continue;
        auto label = truncate(t.title, 32);
        const bool to_link = !row.upload && (t.kind == transfer::TransferKind::send ||
                                             t.kind == transfer::TransferKind::watch);
        // Title and link title are cut separately, so the label can reach 32 + 3 + 32 = 67
        // characters before the state is added.
        if (row.link_title && to_link) {
            label = fmt::format("{} \u2192 {}", label, truncate(*row.link_title, 32));
        }
        menu.lines.push_back({t.id, fmt::format("{} \u00b7 {}", label, state_word(row))});
    }
    // One moving row is enough to offer pause, even when others are paused.
    menu.control = moving ? TrayMenu::pause_all : paused ? TrayMenu::resume_all : TrayMenu::nothing;
    return menu;
}

std::string truncate(std::string_view text, std::size_t max) {
    const auto trimmed = unicode::trim_white_space(text);
    const auto starts = scalar_starts(trimmed);
    if (starts.size() - 1 <= max) return std::string(trimmed);
    // One place is kept for the ellipsis: with max 5, "abcdef" is cut at starts[4], leaving
    // "abcd". The index exists because the count is above max. A max of 0 is handled apart, as max
    // - 1 would wrap around.
    const auto head = max == 0 ? std::string_view() : trimmed.substr(0, starts[max - 1]);
    // Trimming the end only: the start is already trimmed.
    const auto kept = unicode::trim_white_space(head);
    return std::string(kept) + "\u2026";
}

}  // namespace tundro::view
