// Notifications, the tray's title and menu, and the text helpers, word for word.
#include <gtest/gtest.h>

#include "app/view/texts.h"

namespace tundro::view::testing {
namespace {

using core::TransferView;
using transfer::TransferKind;
using transfer::TransferState;

// Gives each test a row in which only id, title, kind and state are set. The other fields keep
// their defaults, so a case changes just what its expected text depends on.
TransferView row(TransferKind kind, TransferState state) {
    TransferView r;
    r.transfer.id = "0123456789abcdef";
    r.transfer.title = "Dailies";
    r.transfer.kind = kind;
    r.transfer.state = state;
    return r;
}

// Only the first recipient is named Bo. The rest are X, so a body that named anyone but the first
// would fail the comparison.
std::vector<send::RecipientView> people(int n) {
    std::vector<send::RecipientView> out;
    for (int i = 0; i < n; ++i)
        out.push_back({i == 0 ? "Bo" : "X", "x@example.com", true, std::nullopt});
    return out;
}

TEST(Notification, BodiesOfFinishedAndFailedTransfers) {
    struct Case {
        const char* name;
        TransferView row;
        std::optional<std::string> body;
    };
    std::vector<Case> cases;
    // Each case starts from a fresh row, so no change leaks into the next one. Kind and state come
    // last and default to a finished download; send and failure cases must pass their own.
    const auto add = [&](const char* name, auto change, std::optional<std::string> body,
                         TransferKind kind = TransferKind::download,
                         TransferState state = TransferState::done) {
        auto r = row(kind, state);
        change(r);
        cases.push_back({name, std::move(r), std::move(body)});
    };
    // The kind here is send, yet the text says "Uploaded": the upload flag is looked at before the
    // kind.
    add(
        "upload with a project",
        [](TransferView& r) {
            r.upload = true;
            r.project_name = "Feature";
        },
        "Uploaded to Feature.", TransferKind::send);
    // A project name that is present but empty must read like a missing one, not leave a gap
    // before the full stop.
    add(
        "upload with an empty project name",
        [](TransferView& r) {
            r.upload = true;
            r.project_name = "";
        },
        "Uploaded to ORVEL.", TransferKind::send);
    // Without project_download the parent of the destination is named, so
    // /home/ana/Downloads/Dailies gives Downloads. The two unchecked files select the longer
    // sentence.
    add(
        "link download names the parent",
        [](TransferView& r) {
            r.transfer.destination = "/home/ana/Downloads/Dailies";
            r.transfer.files_total = 12;
            r.transfer.files_verified = 10;
            r.transfer.files_unchecked = 2;
        },
        "Verified 10 of 12, 2 not checked. Saved to Downloads.");
    // The same destination as above with project_download set gives its own last component,
    // Dailies.
    add(
        "selection download names its own folder",
        [](TransferView& r) {
            r.project_download = true;
            r.transfer.destination = "/home/ana/Downloads/Dailies";
            r.transfer.files_total = 3;
            r.transfer.files_verified = 3;
        },
        "Verified 3 of 3. Saved to Dailies.");
    // The root has no last component, and its parent is the root again, so every fallback comes up
    // empty until the whole path is used. The file counts stay at their default of 0.
    add(
        "download at the root", [](TransferView& r) { r.transfer.destination = "/"; },
        "Verified 0 of 0. Saved to /.");
    // The count of others leaves out Bo: two recipients give "1 other" and three give "2 others",
    // hence a case on each side of the plural.
    add(
        "send to one", [](TransferView& r) { r.to = people(1); }, "Sent to Bo", TransferKind::send);
    add(
        "send to two", [](TransferView& r) { r.to = people(2); }, "Sent to Bo and 1 other",
        TransferKind::send);
    add(
        "send to three", [](TransferView& r) { r.to = people(3); }, "Sent to Bo and 2 others",
        TransferKind::send);
    // With no recipients set, the link's title takes their place.
    add(
        "send to nobody", [](TransferView& r) { r.link_title = "Cut 3"; }, "Sent to Cut 3.",
        TransferKind::send);
    // A watch transfer shares the wording of a send, and with neither recipients nor a link title
    // the body falls back to "the link".
    add(
        "send without a title", [](TransferView&) {}, "Sent to the link.", TransferKind::watch);
    // An error on a finished send replaces the whole body instead of being added to it.
    add(
        "send with an error", [](TransferView& r) { r.transfer.error = "Some were skipped."; },
        "Some were skipped.", TransferKind::send);
    add(
        "three failed files", [](TransferView& r) { r.transfer.files_failed = 3; },
        "3 files failed. Open ORVEL Tundro to try again.", TransferKind::download,
        TransferState::failed);
    add(
        "one failed file", [](TransferView& r) { r.transfer.files_failed = 1; },
        "1 file failed. Open ORVEL Tundro to try again.", TransferKind::send,
        TransferState::failed);
    // files_failed stays 0 here, which is what lets the stored error through; a count above 0
    // would take its place.
    add(
        "failed with its error", [](TransferView& r) { r.transfer.error = "Disk full."; },
        "Disk full.", TransferKind::download, TransferState::failed);
    add(
        "failed without anything", [](TransferView&) {}, "Open ORVEL Tundro to try again.",
        TransferKind::download, TransferState::failed);
    // Together with done and failed these are all the states that state_word knows, and none of
    // the five may raise a notification.
    for (auto state : {TransferState::paused, TransferState::queued, TransferState::waiting,
                       TransferState::running, TransferState::verifying}) {
        add(
            "not ended", [](TransferView&) {}, std::nullopt, TransferKind::download, state);
    }
    for (const auto& c : cases) {
        const auto n = notification(c.row);
        // Has to be an ASSERT: once both sides agree on having a value, a present n means that
        // c.body can be dereferenced below.
        ASSERT_EQ(n.has_value(), c.body.has_value()) << c.name;
        if (!n) continue;
        EXPECT_EQ(n->first, "Dailies") << c.name;
        EXPECT_EQ(n->second, *c.body) << c.name;
    }
}

TransferView progress(TransferState state, std::uint64_t done, std::uint64_t total) {
    auto r = row(TransferKind::download, state);
    r.transfer.bytes_done = done;
    r.transfer.bytes_total = total;
    return r;
}

TEST(TrayTitle, NeverShows100BeforeEveryByteIsDone) {
    struct Case {
        const char* name;
        std::vector<TransferView> rows;
        std::optional<std::string> title;
    };
    // Running and verifying rows are summed before dividing: 100 + 50 of 100 + 300 is 37.5, shown
    // as 37. A done count of 500 of 100 is held to 100, so that pair gives 100 of 200. The huge
    // case would overflow 64 bits when multiplied by 100.
    const std::vector<Case> cases = {
        {"150 of 400",
         {progress(TransferState::running, 100, 100), progress(TransferState::verifying, 50, 300)},
         " 37%"},
        {"done beyond the total counts up to it",
         {progress(TransferState::running, 500, 100), progress(TransferState::running, 0, 100)},
         " 50%"},
        {"999 of 1000", {progress(TransferState::running, 999, 1000)}, " 99%"},
        {"huge and nearly done",
         {progress(TransferState::running, UINT64_MAX / 2 - 1, UINT64_MAX / 2)},
         " 99%"},
        {"all done", {progress(TransferState::running, 1000, 1000)}, " 100%"},
        {"other states do not count", {progress(TransferState::paused, 1, 10)}, std::nullopt},
        {"nothing to move", {progress(TransferState::running, 0, 0)}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tray_title(c.rows), c.title) << c.name;
}

TEST(TrayMenu, LinesAndTheBulkItem) {
    auto send = row(TransferKind::send, TransferState::running);
    send.transfer.id = "s";
    // Trimmed, this title has 38 characters, over the limit of 32. The first 31, up to "char", are
    // kept and the ellipsis is the 32nd.
    send.transfer.title = "  A very long title of forty characters!  ";
    send.link_title = "Review";
    send.transfer.bytes_total = 1000;
    send.transfer.bytes_done = 999;
    auto paused = row(TransferKind::download, TransferState::paused);
    paused.transfer.id = "p";
    auto failed = row(TransferKind::download, TransferState::failed);
    failed.transfer.id = "f";
    auto done = row(TransferKind::download, TransferState::done);
    done.transfer.id = "d";

    // Four rows go in and three lines come out in the same order, since the finished row gets
    // none.
    const auto menu = tray_menu(std::vector{send, paused, failed, done});
    ASSERT_EQ(menu.lines.size(), 3u);
    EXPECT_EQ(menu.lines[0], (TrayLine{"s",
                                       "A very long title of forty char\u2026 \u2192 Review "
                                       "\u00b7 99%"}));
    EXPECT_EQ(menu.lines[1], (TrayLine{"p", "Dailies \u00b7 Paused"}));
    EXPECT_EQ(menu.lines[2], (TrayLine{"f", "Dailies \u00b7 Failed"}));
    // The running send outweighs the paused row, so the bulk item offers a pause. Below, a paused
    // row without a moving one offers resume, and failed or done rows offer nothing.
    EXPECT_EQ(menu.control, TrayMenu::pause_all);
    EXPECT_EQ(tray_menu(std::vector{paused, done}).control, TrayMenu::resume_all);
    EXPECT_EQ(tray_menu(std::vector{failed, done}).control, TrayMenu::nothing);
    EXPECT_EQ(tray_menu(std::vector<TransferView>{}).control, TrayMenu::nothing);
}

TEST(Texts, TruncateCountsScalarValues) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string out;
    };
    // Trimming comes before counting, so 32 letters with white space around them fit a limit of 32
    // uncut. The ellipsis uses one place: a limit of 3 keeps two accented letters, and a limit of
    // 2 keeps one emoji of four bytes.
    const std::vector<Case> cases = {
        {"  " + std::string(38, 'a') + "  ", 10, std::string(9, 'a') + "\u2026"},
        {" " + std::string(32, 'b') + "\t", 32, std::string(32, 'b')},
        {"abcd efgh", 6, "abcd\u2026"},  // white space before the cut is trimmed
        {"\u00e9\u00e9\u00e9\u00e9\u00e9", 5,
         "\u00e9\u00e9\u00e9\u00e9\u00e9"},  // 10 bytes, 5 chars
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
        {"\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\u2026"},
        {"\u3000abc\u00a0", 3, "abc"},  // Unicode white space is trimmed too
    };
    for (const auto& c : cases)
        EXPECT_EQ(truncate(c.text, c.max), c.out) << c.text;
}

TEST(Texts, SplitNameAtTheFirstWhiteSpace) {
    // The whole run of spaces after the first name is dropped, while the spaces inside the last
    // name stay.
    EXPECT_EQ(split_name("  Ana   de la Cruz "),
              (std::pair<std::string, std::string>{"Ana", "de la Cruz"}));
    EXPECT_EQ(split_name(" Ana "), (std::pair<std::string, std::string>{"Ana", ""}));
    // U+3000, the ideographic space, separates names just as an ASCII space does.
    EXPECT_EQ(split_name("Ana\u3000Ruiz"), (std::pair<std::string, std::string>{"Ana", "Ruiz"}));
    EXPECT_EQ(locked_notice("Bo", "cut.mov"), "Bo is editing cut.mov. Wait, or save a copy.");
}

}  // namespace
}  // namespace tundro::view::testing
