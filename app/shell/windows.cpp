// Window creation: each configured window with its web view, the bridge's scripts and
// handlers, the popover's fit to its card, and file drags handed over to the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "app/shell/app_impl.h"
#include "app/shell/bridge_js.h"

namespace tundro::shell {
namespace {

// Sizes the popover's window to its card's height, never taller than its configured size.
void fit_popover(WindowEntry& w, double card_height) {
    // The window's configuration, found by label, supplies the fixed width and the upper limit for
    // the height.
    const auto& windows = w.impl->ctx.windows;
    const auto cfg = std::ranges::find(windows, w.label, &WindowConfig::label);
    // NaN and infinity must be turned away here, because converting them to int is undefined.
    if (cfg == windows.end() || !std::isfinite(card_height)) return;
    // With a configured height of 400, a card of 312.2 gives 313, one of 900 gives 400 and one of
    // 0 gives 1. std::clamp needs the configured height to be at least 1.
    const int height = std::clamp(static_cast<int>(std::ceil(card_height)), 1, cfg->height);
    // The size request is a lower bound for the window, so it has to change along with the resize;
    // otherwise an earlier, larger request would keep the window from shrinking.
    gtk_widget_set_size_request(w.window, cfg->width, height);
    gtk_window_resize(GTK_WINDOW(w.window), cfg->width, height);
}

}  // namespace

// Builds the window, its script manager and its web view, connects the signals, starts the page
// load and files the entry under its label. The handlers keep a raw pointer to the WindowEntry.
// Moving the unique_ptr into the map leaves that address unchanged, but the entry has to live as
// long as the signals can fire.
void create_window(App::Impl& impl, const WindowConfig& cfg) {
    auto entry = std::make_unique<WindowEntry>();
    entry->label = cfg.label;
    entry->impl = &impl;
    GtkWidget* win = gtk_application_window_new(impl.gtk);
    gtk_window_set_title(GTK_WINDOW(win), std::string(product_name).c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), cfg.width, cfg.height);
    // A configured minimum lets the user shrink the window down to it; without one, the configured
    // size is itself the minimum.
    if (cfg.min_size) {
        GdkGeometry g{};
        g.min_width = cfg.min_size->first;
        g.min_height = cfg.min_size->second;
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
    } else {
        gtk_widget_set_size_request(win, cfg.width, cfg.height);
    }
    gtk_window_set_resizable(GTK_WINDOW(win), cfg.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), cfg.decorated);
    gtk_window_set_keep_above(GTK_WINDOW(win), cfg.keep_above);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);  // accessory until shown
    gtk_window_set_skip_pager_hint(GTK_WINDOW(win), cfg.skip_taskbar);
    if (cfg.label == "main") gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The bridge lives in a world of its own in the top frame only: subframes and other
    // pages get neither the message handler nor the page's global.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tundro",
                                                                           bridge_world);
    // Limits the scripts to pages of the bundle's own origin; a page from elsewhere in this view
    // gets none of them.
    const std::string allow = std::string(bundle_origin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* isolated = webkit_user_script_new_for_world(
        bridge_world_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, isolated);
    // The manager holds its own reference once the script is added, so the local one is given up.
    webkit_user_script_unref(isolated);
    WebKitUserScript* page =
        webkit_user_script_new(bridge_page_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, page);
    webkit_user_script_unref(page);
    g_signal_connect(ucm, "script-message-with-reply-received::tundro",
                     G_CALLBACK(on_script_message), entry.get());
    if (cfg.label == "popover") {
        // The window is as tall as the page's card, so nothing shows below it.
        g_signal_connect(
            ucm, "script-message-received::tundroSize",
            G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
                JSCValue* v = webkit_javascript_result_get_js_value(r);
                // A message that is not a number leaves the window's size alone.
                if (!jsc_value_is_number(v)) return;
                fit_popover(*static_cast<WindowEntry*>(data), jsc_value_to_double(v));
            }),
            entry.get());
        // Registered in the bridge's world, so the page's own scripts do not see this handler;
        // popover_size_js runs in that world and can post to it.
        webkit_user_content_manager_register_script_message_handler_in_world(ucm, "tundroSize",
                                                                             bridge_world);
        WebKitUserScript* fit = webkit_user_script_new_for_world(
            popover_size_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow_list, nullptr);
        webkit_user_content_manager_add_script(ucm, fit);
        webkit_user_script_unref(fit);
    }

    // The view is made from the manager after the scripts and handlers are in place, so they
    // already apply to the first page loaded.
    auto* view = new_web_view(impl, ucm);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
#ifdef NDEBUG
    // Returning TRUE suppresses the web view's context menu in release builds; debug builds keep
    // it.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
#endif
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    entry->window = win;
    entry->view = view;

    g_signal_connect(win, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* w = static_cast<WindowEntry*>(data);
                         // TRUE stops GTK's default handling, which would destroy the window, so
                         // close_window's result decides whether the window survives.
                         return w->impl->app->close_window(w->label) ? TRUE : FALSE;
                     }),
                     entry.get());
    g_signal_connect(win, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* w = static_cast<WindowEntry*>(data);
                         w->impl->app->focus_out(w->label);
                         // FALSE lets GTK go on with its own handling of the focus change.
                         return FALSE;
                     }),
                     entry.get());
    // The shell takes file drops over from the page: the page hears "drag-enter",
    // "drag-over", "drag-leave" and "drag-drop", and the main window's page the paths.
    gtk_drag_dest_set(GTK_WIDGET(view), GtkDestDefaults{}, nullptr, 0, GDK_ACTION_COPY);
    // No default flags were given above, so GTK neither answers the motion nor fetches the data by
    // itself; the handlers below have to set the status, request the data and finish the drag.
    gtk_drag_dest_add_uri_targets(GTK_WIDGET(view));
    g_signal_connect(view, "drag-motion",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* dc, gint, gint, guint time,
                                    gpointer data) -> gboolean {
                         auto* w = static_cast<WindowEntry*>(data);
                         // drag-motion fires again and again while the pointer moves. The exchange
                         // returns the old flag, so "drag-enter" goes out once and "drag-over"
                         // each time.
                         if (!std::exchange(w->dragging, true)) {
                             w->impl->app->emit(w->label, "drag-enter", nullptr);
                         }
                         w->impl->app->emit(w->label, "drag-over", nullptr);
                         gdk_drag_status(dc, GDK_ACTION_COPY, time);
                         // TRUE accepts the drag and ends the emission before the web view's own
                         // handler runs.
                         return TRUE;
                     }),
                     entry.get());
    g_signal_connect(view, "drag-leave",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer data) {
                         auto* w = static_cast<WindowEntry*>(data);
                         // GTK also sends drag-leave just before a drop, so the page hears
                         // "drag-leave" first and "drag-drop" after it.
                         if (std::exchange(w->dragging, false)) {
                             w->impl->app->emit(w->label, "drag-leave", nullptr);
                         }
                     }),
                     entry.get());
    g_signal_connect(view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* dc, gint, gint, guint time,
                                    gpointer data) -> gboolean {
                         auto* w = static_cast<WindowEntry*>(data);
                         w->dragging = false;
                         w->impl->app->emit(w->label, "drag-drop", nullptr);
                         // The data arrives later through drag-data-received, whose handler
                         // completes the drag.
                         gtk_drag_get_data(widget, dc,
                                           gdk_atom_intern_static_string("text/uri-list"), time);
                         return TRUE;
                     }),
                     entry.get());
    g_signal_connect(
        view, "drag-data-received",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext* dc, gint, gint, GtkSelectionData* sel, guint,
                       guint time, gpointer data) {
            auto* w = static_cast<WindowEntry*>(data);
            // This signal has no return value that could end it, so the emission is stopped by
            // name to keep the web view's own handler from taking the drop as well.
            g_signal_stop_emission_by_name(w->view, "drag-data-received");
            nlohmann::json paths = nlohmann::json::array();
            gchar** uris = gtk_selection_data_get_uris(sel);
            // uris is null when the selection holds no URIs; the loop then does nothing and
            // g_strfreev accepts the null.
            for (gchar** u = uris; u && *u; ++u) {
                // A URI that names no local file, such as an https address, gives null and is
                // skipped, so paths may end up empty.
                gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
                if (!path) continue;
                // File names may hold arbitrary bytes, whereas the JSON library throws on invalid
                // UTF-8 when it writes a string out, so invalid bytes are replaced first.
                gchar* text = g_utf8_make_valid(path, -1);
                paths.push_back(text);
                g_free(text);
                g_free(path);
            }
            g_strfreev(uris);
            // Reports success without asking the source to delete anything, so the dropped files
            // stay where they are.
            gtk_drag_finish(dc, TRUE, FALSE, time);
            // Only the main window's drops go to its page; the popover's go nowhere.
            if (w->label == "main") {
                w->impl->app->emit("main", "dropped", nlohmann::json{{"paths", paths}});
            }
        }),
        entry.get());
    const std::string address = std::string(bundle_origin) + "/" + cfg.address;
    webkit_web_view_load_uri(view, address.c_str());
    // Ownership passes to the map. Labels have to be distinct, since a second entry under the same
    // label would destroy the first one while its window's handlers still point to it.
    impl.windows[cfg.label] = std::move(entry);
}
}  // namespace tundro::shell
