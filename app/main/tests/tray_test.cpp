// The tray drawn from the View as the page gets it: its rows, its order, its texts.
#include "app/main/tray.h"

#include <gtest/gtest.h>

#include "app/view/rows.h"
#include "app/view/texts.h"

namespace tundro::app {
namespace {

using transfer::TransferKind;
using transfer::TransferState;

// Makes a row with one file that carries the same byte counts as the transfer. The link title and
// the upload mark keep their defaults, and a test sets them where it needs them.
core::TransferView row(std::string id, TransferKind kind, TransferState state, std::string title,
                       std::uint64_t done, std::uint64_t total) {
    core::TransferView r;
    r.transfer.id = std::move(id);
    r.transfer.kind = kind;
    r.transfer.state = state;
    r.transfer.title = std::move(title);
    r.transfer.bytes_done = done;
    r.transfer.bytes_total = total;
    r.transfer.files.push_back({"a.mov", total, done, transfer::FileState::running, {}});
    return r;
}

// The rows go through the same `to_json` that writes the real View, so these tests also show that
// the tray understands the words it writes.
nlohmann::ordered_json view_of(const std::vector<core::TransferView>& rows) {
    nlohmann::ordered_json v;
    v["account"] = nullptr;
    v["transfers"] = nlohmann::ordered_json::array();
    for (const auto& r : rows)
        v["transfers"].push_back(view::to_json(r));
    return v;
}

// The finished row gets no line and the others keep their order. Only the running row's bytes are
// in the title: 50 of 100 is 50%. With the paused upload's 10 bytes it would be 50 of 110, or 45%.
TEST(TrayFromTheView, LinesInTheViewsOrderWithTheViewsTexts) {
    auto send = row("s1", TransferKind::send, TransferState::running, "Reel 1", 50, 100);
    send.link_title = "Client cut";
    auto upload = row("u1", TransferKind::send, TransferState::paused, "Promo", 0, 10);
    upload.upload = true;
    upload.link_title = "Not shown for uploads";
    const auto done = row("d1", TransferKind::download, TransferState::done, "Dailies", 5, 5);
    const auto watch = row("w1", TransferKind::watch, TransferState::waiting, "Drop box", 0, 0);
    const std::vector<core::TransferView> rows{upload, done, send, watch};

    const auto drawn = tray_of(view_of(rows));
    const std::vector<shell::TrayLine> want{{"u1", "Promo \u00b7 Paused"},
                                            {"s1", "Reel 1 \u2192 Client cut \u00b7 50%"},
                                            {"w1", "Drop box \u00b7 Waiting"}};
    EXPECT_EQ(drawn.menu.lines, want);
    EXPECT_EQ(drawn.menu.control, 0);  // a running and a waiting row: "Pause all"
    // Making the title from the original rows gives the same text, so nothing the title needs was
    // lost on the way through JSON.
    EXPECT_EQ(drawn.title, view::tray_title(rows));
    EXPECT_EQ(drawn.title, " 50%");
}

// Control is 2 with no transfers, 1 when a paused row is the only unfinished one, and 0 while a
// row is verifying. The title is missing, not empty, when no row counts towards it; the verifying
// row gives 30 of 40, so 75%.
TEST(TrayFromTheView, ControlAndTitleByContent) {
    struct Case {
        const char* name;
        std::vector<core::TransferView> rows;
        int control;
        std::optional<std::string> title;
    };
    const Case cases[] = {
        {"no transfers", {}, 2, std::nullopt},
        {"paused and done",
         {row("p", TransferKind::download, TransferState::paused, "A", 1, 2),
          row("d", TransferKind::download, TransferState::done, "B", 2, 2)},
         1,
         std::nullopt},
        {"verifying counts in the title",
         {row("v", TransferKind::download, TransferState::verifying, "A", 30, 40)},
         0,
         " 75%"},
    };
    for (const auto& c : cases) {
        const auto drawn = tray_of(view_of(c.rows));
        EXPECT_EQ(drawn.menu.control, c.control) << c.name;
        EXPECT_EQ(drawn.title, c.title) << c.name;
    }
    // A View without transfers, or with a row that is not an object, draws what it can.
    nlohmann::ordered_json odd;
    odd["transfers"] = {
        42, view::to_json(row("r", TransferKind::download, TransferState::running, "R", 1, 4))};
    // The number 42 is passed over without an error, and the proper row after it still gets its
    // line.
    EXPECT_EQ(tray_of(odd).menu.lines.size(), 1u);
    EXPECT_TRUE(tray_of(nlohmann::ordered_json::object()).menu.lines.empty());
}

}  // namespace
}  // namespace tundro::app
