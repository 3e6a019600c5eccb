#include "app/shell/gui_tests/gui.h"

#include <future>

// clang-format off
// Before Xlib, whose None and Bool macros break GoogleTest's headers.
#include <gtest/gtest.h>
// clang-format on

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <fstream>

namespace tundro::shell::gui {

int run_app(RunOptions options, std::function<void(App&)> body) {
    options.on_ready = [body](App& app) {
        auto* boxed = new std::function<void()>([&app, body] {
            body(app);
            app.request_exit(0);
        });
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    };
    char arg0[] = "orvel-transfer";
    char* argv[] = {arg0, nullptr};
    return run(1, argv, std::move(options));
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(2000);
    }
    return true;
}

std::expected<std::string, std::string> eval(App& app, const std::string& label,
                                             const std::string& body,
                                             std::chrono::milliseconds guard) {
    // Shared with the callback: an answer that comes after the guard must land somewhere alive.
    auto result = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
    app.evaluate(label, body,
                 [result](std::expected<std::string, std::string> r) { *result = std::move(r); });
    if (!wait_for([&] { return result->has_value(); }, guard))
        return std::unexpected("no answer in time");
    return **result;
}

bool page_ready(App& app, const std::string& label) {
    return wait_for([&] {
        const auto r =
            eval(app, label, "return document.readyState === 'complete' && !!window.__TUNDRO__;");
        return r && *r == "true";
    });
}

bool drawn(App& app, const std::string& label, const std::string& selector) {
    const std::string probe =
        "const el = document.querySelector(" + nlohmann::json(selector).dump() +
        ");"
        "return !!el && el.getBoundingClientRect().height > 0 &&"
        "  document.getAnimations().every((a) => a.playState !== 'running') &&"
        "  [...document.images].every((i) => i.complete && i.naturalWidth > 0) &&"
        "  document.fonts.status === 'loaded';";
    return wait_for([&] {
        const auto r = eval(app, label, probe);
        return r && *r == "true";
    });
}

std::filesystem::path save_snapshot(App& app, const std::string& label, const std::string& name) {
    const auto dir = std::filesystem::current_path() / "shell-screenshots";
    std::filesystem::create_directories(dir);
    const auto path = dir / (name + ".png");
    std::optional<bool> ok;
    app.snapshot(label, path, [&](bool r) { ok = r; });
    wait_for([&] { return ok.has_value(); });
    return ok.value_or(false) ? path : std::filesystem::path();
}

DragSource::DragSource(std::vector<std::filesystem::path> files) {
    for (const auto& f : files) {
        gchar* uri = g_filename_to_uri(f.c_str(), nullptr, nullptr);
        if (uri) uris_.emplace_back(uri);
        g_free(uri);
    }
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 160, 120);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new("files"));
    gtk_container_add(GTK_CONTAINER(window_), area);
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(area);
    g_signal_connect(area, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint,
                                    guint, gpointer data) {
                         auto& uris = *static_cast<std::vector<std::string>*>(data);
                         std::vector<gchar*> list;
                         for (auto& u : uris)
                             list.push_back(u.data());
                         list.push_back(nullptr);
                         gtk_selection_data_set_uris(sel, list.data());
                     }),
                     &uris_);
    gtk_widget_show_all(window_);
}

DragSource::~DragSource() {
    gtk_widget_destroy(window_);
}

namespace {

// The centre of a widget in root-window coordinates, once it is on screen.
std::optional<std::pair<int, int>> centre_of(GtkWidget* widget) {
    GdkWindow* w = gtk_widget_get_window(widget);
    if (!w || !gtk_widget_get_mapped(widget)) return std::nullopt;
    gint x = 0, y = 0;
    gdk_window_get_origin(w, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    return std::pair{x + a.width / 2, y + a.height / 2};
}

// Lets the application handle what the X server sent for a while (the pointer's travel).
void settle(std::chrono::milliseconds ms) {
    wait_for([] { return false; }, ms);
}

}  // namespace

bool DragSource::drop_on(GtkWidget* target, const std::function<bool()>& over) {
    Display* x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window_));
    GtkWidget* area = gtk_bin_get_child(GTK_BIN(window_));
    std::optional<std::pair<int, int>> from, to;
    if (!wait_for([&] {
            from = centre_of(area);
            to = centre_of(target);
            return from && to;
        }))
        return false;
    const auto move = [&](int px, int py) {
        XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
        XFlush(x);
        settle(std::chrono::milliseconds(20));
    };
    move(from->first, from->second);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XFlush(x);
    settle(std::chrono::milliseconds(50));
    // Small steps first, past the drag threshold, then across to the target.
    for (int i = 1; i <= 4; ++i)
        move(from->first + 4 * i, from->second + 4 * i);
    constexpr int steps = 20;
    for (int i = 1; i <= steps; ++i) {
        move(from->first + (to->first - from->first) * i / steps,
             from->second + (to->second - from->second) * i / steps);
    }
    // The target hears of the drag through the drag protocol: a few more moves over it until
    // it says so, then the drop.
    int nudge = 0;
    const bool seen = wait_for([&] {
        if (over()) return true;
        move(to->first + (++nudge % 2), to->second);
        return false;
    });
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);
    return seen;
}

StderrCapture::StderrCapture() {
    file_ = std::filesystem::temp_directory_path() /
            ("shell-stderr-" + std::to_string(::getpid()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

std::string StderrCapture::text() {
    std::fflush(stderr);
    std::ifstream in(file_);
    return {std::istreambuf_iterator<char>(in), {}};
}

namespace {

Display* focused(GtkWindow* window) {
    gtk_window_present(window);
    Display* x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(window)));
    XSetInputFocus(x, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))),
                   RevertToParent, CurrentTime);
    XSync(x, False);
    return x;
}

void stroke(Display* x, KeySym sym, bool control) {
    const KeyCode code = XKeysymToKeycode(x, sym);
    const bool shift = XkbKeycodeToKeysym(x, code, 0, 0) != sym;
    const KeyCode ctrl_code = XKeysymToKeycode(x, XK_Control_L);
    const KeyCode shift_code = XKeysymToKeycode(x, XK_Shift_L);
    if (control) XTestFakeKeyEvent(x, ctrl_code, True, CurrentTime);
    if (shift) XTestFakeKeyEvent(x, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(x, shift_code, False, CurrentTime);
    if (control) XTestFakeKeyEvent(x, ctrl_code, False, CurrentTime);
    XSync(x, False);
    wait_for([] { return false; }, std::chrono::milliseconds(30));
}

}  // namespace

void press_key(GtkWindow* window, unsigned keyval, bool control) {
    stroke(focused(window), keyval, control);
}

void type_text(GtkWindow* window, std::string_view text) {
    Display* x = focused(window);
    for (const char c : text) {
        const KeySym sym = c == '/'   ? XK_slash
                           : c == ' ' ? XK_space
                           : c == '-' ? XK_minus
                           : c == '.' ? XK_period
                           : c == '_' ? XK_underscore
                                      : static_cast<KeySym>(c);
        stroke(x, sym, false);
    }
}

BusService::BusService(std::string name, std::string path, std::string xml, Handler on_call)
    : on_call_(std::move(on_call)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, name, path, xml, &ready] {
        g_main_context_push_thread_default(context_);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        bus_ = address ? g_dbus_connection_new_for_address_sync(
                             address,
                             static_cast<GDBusConnectionFlags>(
                                 G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                             nullptr, nullptr, nullptr)
                       : nullptr;
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
        if (bus_ && node && node->interfaces && node->interfaces[0]) {
            static const GDBusInterfaceVTable vtable{&BusService::on_method, nullptr, nullptr, {}};
            object_ = g_dbus_connection_register_object(bus_, path.c_str(), node->interfaces[0],
                                                        &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (reply) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                owned_ = answer == 1;
                g_variant_unref(reply);
            }
        }
        if (node) g_dbus_node_info_unref(node);
        ready.set_value();
        g_main_loop_run(loop_);
        if (bus_) {
            if (object_) g_dbus_connection_unregister_object(bus_, object_);
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_main_context_pop_thread_default(context_);
    });
    started.wait();
}

BusService::~BusService() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void BusService::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<BusService*>(self)->on_call_(method, parameters, invocation);
}

}  // namespace tundro::shell::gui
