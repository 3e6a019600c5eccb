// The native file and folder pickers and the system's opener, as the page's commands use them.
#include <future>

#include "app/shell/app_impl.h"

namespace tundro::shell {

namespace {

using Picked = std::optional<std::vector<std::string>>;

// A folder picker opened on its recent files has no folder to choose: "Open" stays grey, even
// after a path typed into its location (Ctrl+L) and Return. It starts in the home folder.
void start_in_a_folder(GtkFileChooserNative* chooser) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
}

// Shows a native chooser over the main window and waits for the user's answer. Called off the
// main thread: the dialog itself runs there. An empty title leaves the system's own.
Picked pick(App::Impl& impl, GtkFileChooserAction action, std::string title, bool many) {
    auto answer = std::make_shared<std::promise<Picked>>();
    auto result = answer->get_future();
    on_main([&impl, action, title = std::move(title), many, answer] {
        auto* w = impl.window("main");
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.empty() ? nullptr : title.c_str(), w ? GTK_WINDOW(w->window) : nullptr, action,
            nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), many);
        if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) start_in_a_folder(chooser);
        auto* held = new std::shared_ptr<std::promise<Picked>>(answer);  // freed on response
        g_signal_connect(chooser, "response",
                         G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                             std::unique_ptr<std::shared_ptr<std::promise<Picked>>> p(
                                 static_cast<std::shared_ptr<std::promise<Picked>>*>(data));
                             Picked picked;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 picked.emplace();
                                 GSList* files =
                                     gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                                 for (GSList* f = files; f; f = f->next) {
                                     picked->emplace_back(static_cast<const char*>(f->data));
                                 }
                                 g_slist_free_full(files, g_free);
                                 if (picked->empty()) picked.reset();
                             }
                             (*p)->set_value(std::move(picked));
                             g_object_unref(dialog);
                         }),
                         held);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    return result.get();
}

}  // namespace

// The "Save to" folder picker over the Assets window; answers a local folder or none.
void choose_save_folder(App::Impl& impl,
                        std::function<void(std::optional<std::filesystem::path>)> done) {
    on_main([&impl, done = std::move(done)]() mutable {
        auto* w = impl.window(assets_label);
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new("Save to", w ? GTK_WINDOW(w->window) : nullptr,
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        start_in_a_folder(chooser);
        auto* boxed =
            new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
        g_signal_connect(
            chooser, "response",
            G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                std::unique_ptr<std::function<void(std::optional<std::filesystem::path>)>> cb(
                    static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data));
                std::optional<std::filesystem::path> chosen;
                if (response == GTK_RESPONSE_ACCEPT) {
                    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                    if (path) chosen = std::filesystem::path(path);
                    g_free(path);
                }
                g_object_unref(dialog);
                (*cb)(std::move(chosen));
            }),
            boxed);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

std::optional<std::vector<std::string>> App::choose_files() {
    return pick(*impl_, GTK_FILE_CHOOSER_ACTION_OPEN, {}, true);
}

std::optional<std::string> App::choose_folder(const std::string& title) {
    auto picked = pick(*impl_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, false);
    if (!picked) return std::nullopt;
    return picked->front();
}

std::expected<void, std::string> App::open_uri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no application opens it";
        if (error) g_error_free(error);
        return std::unexpected(std::move(text));
    }
    return {};
}

std::expected<void, std::string> App::copy_text(const std::string& text) {
    on_main([text] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    });
    return {};
}

std::string App::identifier() const {
    return impl_->ctx.identifier;
}

std::filesystem::path App::data_dir() const {
    return std::filesystem::path(g_get_user_data_dir()) / impl_->ctx.identifier;
}

}  // namespace tundro::shell
