// The file and folder pickers as a user meets them: their titles, and a folder path typed
// into the folder picker (Ctrl+L, the path, Return) that becomes the answer.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <optional>
#include <thread>

#include "app/shell/gui_tests/gui.h"
#include "testkit/support.h"

namespace tundro::shell {
namespace {

using namespace std::chrono_literals;

std::string title_of(GtkWindow* w) {
    const char* t = gtk_window_get_title(w);
    return t ? t : "";
}

TEST(Pickers, TheFilePickerHasNoTitleAndCancelAnswersNone) {
    std::optional<std::optional<std::vector<std::string>>> picked;
    std::string title = "(no dialog)";
    gui::run_app({}, [&](App& app) {
        std::jthread asker([&] { picked = app.choose_files(); });
        GtkWindow* dialog = nullptr;
        ASSERT_TRUE(gui::wait_for([&] { return (dialog = gui::shown_chooser()) != nullptr; }, 30s));
        title = title_of(dialog);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(gui::wait_for([&] { return picked.has_value(); }, 30s));
    });
    EXPECT_EQ(title, "");
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(*picked, std::nullopt);
}

TEST(Pickers, AFolderPathTypedIntoTheFolderPickerIsTheAnswer) {
    testkit::TempDir dir;
    const auto typed = dir / "Shoot day 2";
    std::filesystem::create_directories(typed);
    std::optional<std::optional<std::string>> picked;
    std::string title;
    gui::run_app({}, [&](App& app) {
        std::jthread asker([&] { picked = app.choose_folder("Save to"); });
        GtkWindow* dialog = nullptr;
        ASSERT_TRUE(gui::wait_for([&] { return (dialog = gui::shown_chooser()) != nullptr; }, 30s));
        title = title_of(dialog);
        // The keys a user presses: Ctrl+L, the path, Return (and "Open" if Return only went
        // into the folder).
        const auto answered = gui::type_into_folder_picker(dialog, typed, "folder-picker-typed");
        EXPECT_TRUE(answered) << answered.error();
        if (!gui::wait_for([&] { return picked.has_value(); }, 30s)) {
            if (GtkWindow* still = gui::shown_chooser())
                gtk_dialog_response(GTK_DIALOG(still), GTK_RESPONSE_CANCEL);
        }
        gui::wait_for([&] { return picked.has_value(); }, 30s);
    });
    EXPECT_EQ(title, "Save to");
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(*picked, std::optional<std::string>(typed.string()));
}

}  // namespace
}  // namespace tundro::shell
