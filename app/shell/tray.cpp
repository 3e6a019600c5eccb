// The tray: its icon, the menu drawn from a TrayMenu (rebuilt only when it changed), the
// title beside it, and what each menu item does.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/shell/app_impl.h"
#include "app/shell/log.h"

namespace tundro::shell {
namespace {

// Draws the icon with cairo into a folder under the user's runtime directory and returns its path,
// because the indicator is given its icon as a file name. Each call draws the file again.
std::filesystem::path tray_icon_file(const std::string& identifier) {
    const auto dir = std::filesystem::path(g_get_user_runtime_dir()) / (identifier + "-icons");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / "orvel-tundro-tray.png";
    // A 44 × 44 grey mark with alpha: a rounded square with a cut-out bar.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 44, 44);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, 0.85, 0.85, 0.85, 1.0);
    const double r = 8, x = 4, y = 4, w = 36, h = 36;
    // Cairo joins the four quarter arcs with straight lines, which gives a square from 4 to 40 on
    // both axes with corners of radius 8.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
    // CLEAR erases what lies under the two rectangles, alpha included, so the panel shows through
    // the cut instead of a second colour.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_rectangle(cr, 12, 13, 20, 5);
    cairo_rectangle(cr, 19.5, 13, 5, 19);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, file.c_str());
    cairo_surface_destroy(s);
    return file;
}

}  // namespace

// The indicator has to be stored in impl before the first menu is sent, since AppShell::tray
// returns early without one. The first menu takes the same path as later ones.
std::expected<void, std::string> create_tray(App::Impl& impl) {
    const auto icon = tray_icon_file(impl.ctx.identifier);
    impl.indicator = app_indicator_new(impl.ctx.identifier.c_str(), icon.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!impl.indicator) return std::unexpected("the tray icon could not be made");
    app_indicator_set_title(impl.indicator, std::string(product_name).c_str());
    app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The first menu: no transfers, a disabled "Pause all".
    impl.shell->tray(TrayMenu{}, std::nullopt);
    return {};
}

void AppShell::tray(TrayMenu menu, std::optional<std::string> title) {
    // The closure owns the moved menu and title, so nothing of the caller's has to outlive this
    // call.
    on_app([menu = std::move(menu), title = std::move(title)](App& app) mutable {
        auto& impl = app.impl();
        if (!impl.indicator) return;
        // Guards items_shown and tray_shown, which the App getters below read under the same
        // mutex.
        const std::scoped_lock lock(impl.tray_mutex);
        TrayShown next{std::move(menu), std::move(title)};
        // Compared before next is moved into tray_shown at the end. When only the title differs,
        // the GTK menu stays untouched.
        const auto change = tray_change(impl.tray_shown, next);
        if (change.menu) {
            GtkWidget* built = gtk_menu_new();
            impl.items_shown = tray_items(next.menu);
            for (const auto& item : impl.items_shown) {
                GtkWidget* mi = item.id.empty() ? gtk_separator_menu_item_new()
                                                : gtk_menu_item_new_with_label(item.text.c_str());
                gtk_widget_set_sensitive(mi, item.enabled);
                // The cast relies on gtk_menu_item_new_with_label placing a GtkAccelLabel in the
                // item, so only an item with an id may carry an accelerator. This displays the
                // shortcut and binds no key.
                if (!item.accel.empty()) {
                    guint key = 0;
                    GdkModifierType mods{};
                    gtk_accelerator_parse(item.accel.c_str(), &key, &mods);
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(mi))), key,
                                              mods);
                }
                if (!item.id.empty()) {
                    // The handler gets its own copy of the id, because items_shown is replaced at
                    // the next rebuild. The closure's destroy notify frees the copy when the
                    // handler goes away with its menu item.
                    auto* id = g_strdup(item.id.c_str());
                    g_signal_connect_data(
                        mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                            // A callback for C cannot capture, and its one data pointer is taken
                            // by the id, so the App is looked up on the default GApplication.
                            auto* app = static_cast<App*>(g_object_get_data(
                                G_OBJECT(g_application_get_default()), "tundro-app"));
                            if (app) app->on_menu(static_cast<const char*>(data));
                        }),
                        id, [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags{});
                }
                gtk_menu_shell_append(GTK_MENU_SHELL(built), mi);
            }
            gtk_widget_show_all(built);
            // The indicator takes its own reference to the new menu and drops the one it held
            // before, so impl.menu is a plain pointer that owns nothing.
            app_indicator_set_menu(impl.indicator, GTK_MENU(built));
            impl.menu = built;
        }
        if (change.title)
            app_indicator_set_label(impl.indicator, next.title ? next.title->c_str() : "", "");
        impl.tray_shown = std::move(next);
    });
}

// Translates the item's id with menu_choice and carries out the result. An id that menu_choice
// does not know ends in MenuAction::none and has no effect.
void App::on_menu(const std::string& id) {
    const auto choice = menu_choice(id);
    auto& core = impl_->opts.core;
    switch (choice.action) {
        case MenuAction::open:
            show_window(std::nullopt);
            break;
        case MenuAction::assets:
            (void)open_assets();
            break;
        case MenuAction::pause_all:
            if (core.pause_all) core.pause_all();
            break;
        case MenuAction::resume_all:
            if (core.resume_all) core.resume_all();
            break;
        case MenuAction::quit:
            log("quit from the tray; transfers save and resume at the next launch");
            request_exit(0);
            break;
        case MenuAction::transfer:
            show_window(nlohmann::json{{"transfer_id", choice.transfer_id}});
            break;
        case MenuAction::popover: {
            // The tray reports no click position: open under the pointer.
            auto* pop = impl_->window("popover");
            // Without a popover window, icon keeps its default values, and toggle_popover is still
            // called.
            IconRect icon;
            if (pop) {
                GdkDevice* pointer = gdk_seat_get_pointer(
                    gdk_display_get_default_seat(gtk_widget_get_display(pop->window)));
                gint x = 0, y = 0;
                gdk_device_get_position(pointer, nullptr, &x, &y);
                // The pointer's position becomes a rectangle of zero width and height.
                icon = {static_cast<double>(x), static_cast<double>(y), 0, 0, true};
            }
            toggle_popover(icon);
            break;
        }
        case MenuAction::none:
            break;
    }
}

// Returns a copy made under the lock, so the caller can go on using it while a later update
// replaces the items.
std::vector<TrayItem> App::tray_items_shown() const {
    const std::scoped_lock lock(impl_->tray_mutex);
    return impl_->items_shown;
}

std::optional<std::string> App::tray_title_shown() const {
    const std::scoped_lock lock(impl_->tray_mutex);
    return impl_->tray_shown ? impl_->tray_shown->title : std::nullopt;
}

// D-Bus allows only ASCII letters, digits and underscores in a path element, so any other
// character becomes an underscore: "a.b-c" gives "a_b_c".
std::string App::tray_bus_path() const {
    std::string id = impl_->ctx.identifier;
    for (char& c : id) {
        if (!g_ascii_isalnum(c)) c = '_';
    }
    return "/org/ayatana/NotificationItem/" + id + "/Menu";
}
}  // namespace tundro::shell
