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

// The picker's dialog once it shows.
GtkWindow* shown_chooser() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_WINDOW(w->data);
    }
    g_list_free(windows);
    return found;
}

// The first widget of `type` inside `top`, depth first.
GtkWidget* widget_of_type(GtkWidget* top, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(top, type)) return top;
    if (!GTK_IS_CONTAINER(top)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(top));
    for (GList* c = children; c && !found; c = c->next)
        found = widget_of_type(GTK_WIDGET(c->data), type);
    g_list_free(children);
    return found;
}

// A PNG of the dialog as the screen shows it, beside the other screenshots.
void save_dialog(GtkWindow* dialog, const std::string& name) {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(dialog));
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    if (!shot) return;
    const auto dir = std::filesystem::current_path() / "shell-screenshots";
    std::filesystem::create_directories(dir);
    gdk_pixbuf_save(shot, (dir / (name + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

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
        ASSERT_TRUE(gui::wait_for([&] { return (dialog = shown_chooser()) != nullptr; }, 30s));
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
    bool usable_after_return = false;
    gui::run_app({}, [&](App& app) {
        std::jthread asker([&] { picked = app.choose_folder("Save to"); });
        GtkWindow* dialog = nullptr;
        ASSERT_TRUE(gui::wait_for([&] { return (dialog = shown_chooser()) != nullptr; }, 30s));
        title = title_of(dialog);
        // The keys a user presses: Ctrl+L, the path, Return.
        gui::press_key(dialog, GDK_KEY_l, true);
        GtkWidget* entry = nullptr;
        // Typed keys reach the entry once it shows with the focus in the active dialog.
        ASSERT_TRUE(gui::wait_for(
            [&] {
                entry = gtk_window_get_focus(dialog);
                return entry && GTK_IS_ENTRY(entry) && gtk_widget_get_mapped(entry) &&
                       gtk_window_is_active(dialog);
            },
            30s));
        gui::type_text(dialog, typed.string());
        save_dialog(dialog, "folder-picker-typed");
        // The entry may complete the name with a slash.
        EXPECT_TRUE(std::string(gtk_entry_get_text(GTK_ENTRY(entry))).starts_with(typed.string()));
        gui::press_key(dialog, GDK_KEY_Return);
        // Return either answers at once or takes the picker into the folder, with "Open" on.
        gui::wait_for([&] { return picked.has_value(); }, 3s);
        if (!picked) {
            GtkWidget* open =
                gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            usable_after_return = open && gtk_widget_is_sensitive(open);
            if (usable_after_return) gtk_button_clicked(GTK_BUTTON(open));
        } else {
            usable_after_return = true;
        }
        if (!gui::wait_for([&] { return picked.has_value(); }, 30s))
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        gui::wait_for([&] { return picked.has_value(); }, 30s);
    });
    EXPECT_EQ(title, "Save to");
    EXPECT_TRUE(usable_after_return);
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(*picked, std::optional<std::string>(typed.string()));
}

}  // namespace
}  // namespace tundro::shell
