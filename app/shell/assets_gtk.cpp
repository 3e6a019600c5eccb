// The Assets window on GTK and WebKit: the web application's page in a window of its own, its
// navigation, new-window and download handlers, the bridge only for its main frame at the web
// application's origin, and the paths of what is dragged onto it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "app/shell/app_impl.h"
#include "app/shell/assets_window.h"
#include "app/shell/bridge_js.h"
#include "app/shell/log.h"

namespace tundro::shell {
namespace {

// Puts a backslash before quotes and backslashes, so a"b comes out as "a\"b" and a quote in the
// text can't end the literal.
std::string js_string(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A script that runs only in a top-level document at the origin.
std::string at_origin(std::string_view origin, std::string_view script) {
    // The `if` has no braces, so it governs just the first statement of `script`; what is passed
    // has to be one statement, such as a function called on the spot.
    return "if (location.origin === " + js_string(origin) + " && window === window.top) " +
           std::string(script);
}

// An unset and an empty HOME both give none. Whether the path is absolute is tested later, in
// download_folder.
std::optional<std::filesystem::path> home() {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return std::nullopt;
    return std::filesystem::path(h);
}

void to_system(const std::string& uri) {
    // The system's own handler for the address; a failure leaves no trace.
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

// TRUE tells WebKit the decision was made here, FALSE leaves it to WebKit's default. Each path
// that returns TRUE has called webkit_policy_decision_ignore first, so the view stays on its page
// while the system may open the address.
gboolean on_assets_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // This has to come before the cast below: a response decision is another type and has no
    // navigation action.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const std::string uri =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The request for a new window is refused in both cases; the address goes to the system's
    // handler or is dropped.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (new_window_to_system(uri)) to_system(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    switch (navigation(uri)) {
        case Verdict::stay:
            return FALSE;
        case Verdict::system:
            to_system(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case Verdict::block:
            webkit_policy_decision_ignore(decision);
            return TRUE;
    }
    return FALSE;
}

// All three scripts are injected at document start in the top frame, before the page's own scripts
// run. `entry` reaches the message handler as a raw pointer, so it has to outlive the view's
// signals; on_assets_destroyed delays its deletion for that reason.
WebKitUserContentManager* assets_content(WindowEntry* entry, std::string_view origin) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string script = origin_script(origin, app_version);
    const std::string world = at_origin(origin, bridge_world_js);
    const std::string page = at_origin(origin, bridge_page_js);
    const auto add = [&](const std::string& text, const char* in_world) {
        WebKitUserScript* s =
            in_world ? webkit_user_script_new_for_world(
                           text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, in_world, nullptr, nullptr)
                     : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                              nullptr);
        webkit_user_content_manager_add_script(ucm, s);
        webkit_user_script_unref(s);
    };
    add(script, nullptr);
    add(world, bridge_world);
    add(page, nullptr);
    // Registering for bridge_world keeps the message handler out of the page's own world, so page
    // scripts can't post to it directly.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tundro",
                                                                           bridge_world);
    g_signal_connect(ucm, "script-message-with-reply-received::tundro",
                     G_CALLBACK(on_script_message), entry);
    return ucm;
}

// Undoes what open_assets set up: the entry leaves `windows`, so the next call can build a new
// window, and dock_policy_closing(true) is the counterpart of the false given on opening. With no
// entry under the label there is nothing to undo.
void on_assets_destroyed(GtkWidget*, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    const auto it = impl->windows.find(assets_label);
    if (it == impl->windows.end()) return;
    // The entry goes after this handler: its view's signals may still be delivered now.
    auto gone = std::move(it->second);
    impl->windows.erase(it);
    impl->drag_paths.clear();
    impl->app->dock_policy_closing(true);
    // release() hands the entry to the idle callback, which deletes it on a later turn of the main
    // loop; G_SOURCE_REMOVE makes it run once, so there is one delete.
    g_idle_add(
        +[](gpointer p) -> gboolean {
            delete static_cast<WindowEntry*>(p);
            return G_SOURCE_REMOVE;
        },
        gone.release());
}

}  // namespace

// A call while the window exists reuses it: with a path it loads that page, without one the page
// stays where it is, and the window is brought forward either way.
std::expected<void, std::string> open_assets(App::Impl& impl, std::optional<std::string> path) {
    const std::string& origin = impl.ctx.web_app_origin;
    if (auto* w = impl.window(assets_label)) {
        if (path) webkit_web_view_load_uri(w->view, assets_address(origin, path).c_str());
        gtk_window_deiconify(GTK_WINDOW(w->window));
        gtk_widget_show(w->window);
        gtk_window_present(GTK_WINDOW(w->window));
        return {};
    }
    const std::string address = assets_address(origin, path);
    // The configured origin has to be spelled as origin_of spells it: lower case, no default port,
    // no trailing slash. An https origin written with :443 loses the port in origin_of, so the two
    // texts differ and the window is refused.
    if (origin.empty() || origin_of(address) != origin) {
        log("the Assets window didn't open: the web application's address is not usable");
        return std::unexpected(std::string("The Assets window didn't open."));
    }
    auto entry = std::make_unique<WindowEntry>();
    entry->label = std::string(assets_label);
    entry->impl = &impl;
    GtkWidget* win = gtk_application_window_new(impl.gtk);
    gtk_window_set_title(GTK_WINDOW(win), std::string(assets_title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
    GdkGeometry g{};
    g.min_width = 900;
    g.min_height = 600;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);

    // The signal gets the bare pointer while `entry` is still owned here; moving the unique_ptr
    // into `windows` later doesn't change the object's address.
    WebKitUserContentManager* ucm = assets_content(entry.get(), origin);
    auto* view = new_web_view(impl, ucm);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_assets_policy), nullptr);
    // The page gets the drop itself; the shell keeps the paths the drag carried, as the page's
    // tundro_drop reads them.
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* sel,
                                    guint, guint, gpointer data) {
                         auto* impl = static_cast<App::Impl*>(data);
                         gchar** uris = gtk_selection_data_get_uris(sel);
                         // A drag without URIs leaves the earlier list in place; AssetsPage::drop
                         // compares the paths with the page's items before it uses them.
                         if (!uris) return;
                         std::vector<std::filesystem::path> paths;
                         for (gchar** u = uris; *u; ++u) {
                             // The result is null for a URI that isn't a local file; such an item
                             // is skipped.
                             gchar* p = g_filename_from_uri(*u, nullptr, nullptr);
                             if (p) paths.emplace_back(p);
                             g_free(p);
                         }
                         g_strfreev(uris);
                         impl->drag_paths = std::move(paths);
                     }),
                     &impl);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    entry->window = win;
    entry->view = view;
    g_signal_connect(win, "destroy", G_CALLBACK(on_assets_destroyed), &impl);
    // The entry is filled in and stored before the load starts, so code that looks the window up
    // by its label, such as watch_download, can find the view from the first request on.
    impl.windows[std::string(assets_label)] = std::move(entry);
    webkit_web_view_load_uri(view, address.c_str());
    gtk_widget_show(win);
    impl.app->dock_policy_closing(false);
    gtk_window_present(GTK_WINDOW(win));
    log("opened the Assets window");
    return {};
}

void watch_download(App::Impl& impl, WebKitDownload* download) {
    // Only the Assets window's page may download; the bundle's pages never do.
    auto* w = impl.window(assets_label);
    if (!w || webkit_download_get_web_view(download) != w->view) {
        webkit_download_cancel(download);
        return;
    }
    struct State {
        App::Impl* impl;
        std::filesystem::path path;
        bool failed = false;
    };
    auto* state = new State{&impl, {}, false};
    // The download owns the state and deletes it when it goes, so the raw pointer given to the
    // three handlers below stays valid while they can be called. `impl` is borrowed and has to
    // outlive the download.
    g_object_set_data_full(G_OBJECT(download), "tundro-download", state,
                           [](gpointer p) { delete static_cast<State*>(p); });
    g_signal_connect(
        download, "decide-destination",
        G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
            auto* st = static_cast<State*>(data);
            // filename() keeps the last part, so a suggested "../a/b.txt" is saved as b.txt. The
            // name then has no parent folder, which leaves download_folder just the home folder to
            // work from; an empty name becomes "Download" in free_download_path.
            const std::filesystem::path name =
                std::filesystem::path(suggested ? suggested : "").filename();
            const auto folder = download_folder(home(), name);
            const auto chosen = folder ? free_download_path(*folder, name.string()) : std::nullopt;
            if (!chosen) {
                // Nowhere to save without replacing a file: the download is refused.
                st->failed = true;
                webkit_download_cancel(d);
                return TRUE;
            }
            st->path = *chosen;
            gchar* uri = g_filename_to_uri(chosen->c_str(), nullptr, nullptr);
            // A file may appear at the path after free_download_path looked; with overwriting off,
            // the download fails instead of replacing it.
            webkit_download_set_allow_overwrite(d, FALSE);
            webkit_download_set_destination(d, uri);
            g_free(uri);
            return TRUE;
        }),
        state);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                         static_cast<State*>(data)->failed = true;
                     }),
                     state);
    // WebKit emits "finished" after "failed" too, so the notice is sent from here alone and
    // `failed` chooses its words.
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                         auto* st = static_cast<State*>(data);
                         st->impl->notify(std::string(product_name),
                                          st->failed ? "The download didn't finish."
                                                     : download_saved_text(home(), st->path));
                     }),
                     state);
}

}  // namespace tundro::shell
