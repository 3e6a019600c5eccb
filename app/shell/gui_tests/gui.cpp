/*
 * Lets a test act on a GTK application inside its own process. The body runs as a callback of the
 * main loop, so it may not simply block: nearly every wait goes through wait_for, which turns the
 * default main context until a condition holds or time runs out. Input is made with XTest, so it
 * reaches the application as ordinary X events, but only once the loop turns again, hence the
 * short settling waits after each motion, key or click. Pointer helpers work out a screen point,
 * move there, check what lies under the pointer and only then press. BusService stands apart, with
 * its own thread and main context.
 */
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
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

namespace tundro::shell::gui {

// The ready hook only queues the body as an idle source, so the body starts from the main loop
// rather than inside the hook. The application must outlive the body, which holds it by reference.
int run_app(RunOptions options, std::function<void(App&)> body) {
    options.on_ready = [body](App& app) {
        // GLib carries callback data as a bare pointer, so the closure lives on the heap and
        // belongs to the source; the destroy notify frees it once the source is removed.
        auto* boxed = new std::function<void()>([&app, body] {
            body(app);
            app.request_exit(0);
        });
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                // Removing the source makes the body run once. Nor does it start again while it
                // turns the loop itself, since GLib does not dispatch a source again from within
                // its own callback unless told to allow it.
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    };
    // An array rather than a literal, because argv entries must be writable; the null after it
    // ends the list and is not counted in the 1 passed on.
    char arg0[] = "orvel-transfer";
    char* argv[] = {arg0, nullptr};
    return run(1, argv, std::move(options));
}

// The condition is tested before the clock, so one that already holds succeeds even with a guard
// of zero. The guard is only looked at between calls of `done`: a condition that waits itself can
// overrun it.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // Non-blocking, because a blocking turn with no events would sleep past the guard and
        // never test the condition again.
        g_main_context_iteration(nullptr, FALSE);
        // Sleeps 2 ms only when nothing is queued: a burst of events is worked off without delay,
        // and an idle wait does not spin the processor.
        if (!g_main_context_pending(nullptr)) g_usleep(2000);
    }
    return true;
}

std::expected<std::string, std::string> eval(App& app, const std::string& label,
                                             const std::string& body,
                                             std::chrono::milliseconds guard) {
    // Shared with the callback: an answer that comes after the guard must land somewhere alive.
    auto result = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
    // The outer optional says whether an answer came at all, the inner expected whether it is a
    // result or an error.
    app.evaluate(label, body,
                 [result](std::expected<std::string, std::string> r) { *result = std::move(r); });
    if (!wait_for([&] { return result->has_value(); }, guard))
        return std::unexpected("no answer in time");
    // One dereference goes through the shared pointer, the next through the optional, which the
    // wait above has shown to be filled.
    return **result;
}

// An error from eval counts as not ready and the page is asked again. Each question has eval's own
// guard of 60 seconds, so a page that never answers can use up the whole wait in one try.
bool page_ready(App& app, const std::string& label) {
    return wait_for([&] {
        // The answer is JSON text, so a true value arrives as the four letters true, without
        // quotes.
        const auto r =
            eval(app, label, "return document.readyState === 'complete' && !!window.__TUNDRO__;");
        return r && *r == "true";
    });
}

bool drawn(App& app, const std::string& label, const std::string& selector) {
    // Dumping the selector as JSON gives a quoted and escaped JavaScript string: a[href="x"]
    // becomes "a[href=\"x\"]" and cannot end the literal early.
    const std::string probe =
        "const el = document.querySelector(" + nlohmann::json(selector).dump() +
        ");"
        "return !!el && el.getBoundingClientRect().height > 0 &&"
        "  document.getAnimations().every((a) => a.playState !== 'running') &&"
        "  [...document.images].every((i) => i.complete && i.naturalWidth > 0) &&"
        "  document.fonts.status === 'loaded';";
    // The conditions are tested together in one evaluation, so they hold at the same moment.
    // Animations, pictures and fonts count for the whole document, not just for the selected
    // element; a picture that failed to load has no natural width and keeps this false until the
    // guard.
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
    // A snapshot that failed and one that never answered both come back as an empty path, so
    // callers test the path for being empty.
    return ok.value_or(false) ? path : std::filesystem::path();
}

DragSource::DragSource(std::vector<std::filesystem::path> files) {
    for (const auto& f : files) {
        // A relative path has no file URI: the conversion gives null, and that file is left out of
        // the drag. g_free accepts the null.
        gchar* uri = g_filename_to_uri(f.c_str(), nullptr, nullptr);
        if (uri) uris_.emplace_back(uri);
        g_free(uri);
    }
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 160, 120);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    // A label has no window of its own to receive button events; the event box around it provides
    // one and so can start the drag.
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new("files"));
    gtk_container_add(GTK_CONTAINER(window_), area);
    // Registered with no targets; the next call adds the URI ones.
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(area);
    g_signal_connect(area, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint,
                                    guint, gpointer data) {
                         auto& uris = *static_cast<std::vector<std::string>*>(data);
                         // GTK wants a null-terminated array of C strings. These pointers borrow
                         // from uris_, and the selection takes its own encoded form during the
                         // call, so the array may go away afterwards.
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
    // Destroys the event box and its handler too, while uris_ still exists, since members go only
    // after the destructor's body.
    gtk_widget_destroy(window_);
}

namespace {

// The centre of a widget in root-window coordinates, once it is on screen.
std::optional<std::pair<int, int>> centre_of(GtkWidget* widget) {
    // Meant for a widget with its own window, whose origin is the widget's corner: the
    // allocation's x and y are not added. With an origin of (0, 0) and a size of 160 by 120 the
    // centre is (80, 60).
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
    // The condition never holds, so the loop turns for the full time and the result means nothing.
    wait_for([] { return false; }, ms);
}

}  // namespace

// Acts the drag out with the real pointer, turning the loop after each step because GTK starts and
// follows a drag from the motion events it handles. The drop itself is handled only when the
// caller turns the loop again, so this object must live until the target has its data.
bool DragSource::drop_on(GtkWidget* target, const std::function<bool()>& over) {
    Display* x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window_));
    GtkWidget* area = gtk_bin_get_child(GTK_BIN(window_));
    std::optional<std::pair<int, int>> from, to;
    // Both places are worked out anew on each try, since a widget has a position only once it is
    // mapped.
    if (!wait_for([&] {
            from = centre_of(area);
            to = centre_of(target);
            return from && to;
        }))
        return false;
    const auto move = [&](int px, int py) {
        // A screen of -1 means the one the pointer is on, and CurrentTime asks for no delay. The
        // flush matters because Xlib would otherwise keep the request in its buffer.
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
    // Multiplying before dividing puts the last step exactly on the target: over 30 pixels, step
    // 20 gives 30 * 20 / 20 = 30, where 30 / 20 * 20 would stop at 20.
    constexpr int steps = 20;
    for (int i = 1; i <= steps; ++i) {
        move(from->first + (to->first - from->first) * i / steps,
             from->second + (to->second - from->second) * i / steps);
    }
    // The target hears of the drag through the drag protocol: a few more moves over it until
    // it says so, then the drop.
    int nudge = 0;
    // The x offset goes 1, 0, 1, 0, because a motion to the place where the pointer already is
    // would make no event.
    const bool seen = wait_for([&] {
        if (over()) return true;
        move(to->first + (++nudge % 2), to->second);
        return false;
    });
    // Released even when the target never answered, so the server is not left with a button held
    // down for whatever runs next.
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);
    return seen;
}

// Redirects descriptor 2 itself rather than the C stream, so output that bypasses stdio is caught
// as well. Captures that overlap must end in reverse order, as each puts back what descriptor 2
// was when it began.
StderrCapture::StderrCapture() {
    // The process id and this object's address keep the names of captures that live at the same
    // time apart.
    file_ = std::filesystem::temp_directory_path() /
            ("shell-stderr-" + std::to_string(::getpid()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    // Text buffered earlier must go to the old destination, not into the capture.
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    // Flushed while descriptor 2 still leads to the file, so late output does not spill onto the
    // restored one.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

// Reads through a separate handle from the start of the file, so it can be called repeatedly,
// gives all the text so far each time and leaves the writing position alone.
std::string StderrCapture::text() {
    std::fflush(stderr);
    std::ifstream in(file_);
    return {std::istreambuf_iterator<char>(in), {}};
}

namespace {

// Presenting is only a request to a window manager, so the focus is also set directly. The window
// must already be on screen: X refuses the focus to a window that is not viewable.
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
    // A symbol that is not on its key's unshifted level needs Shift. For A, the key's plain symbol
    // is a, which differs, so Shift is held; for a they match. Only these two levels are handled.
    const bool shift = XkbKeycodeToKeysym(x, code, 0, 0) != sym;
    const KeyCode ctrl_code = XKeysymToKeycode(x, XK_Control_L);
    const KeyCode shift_code = XKeysymToKeycode(x, XK_Shift_L);
    // Modifiers go down before the key and come up after it in reverse order, so none stays held
    // for the next stroke.
    if (control) XTestFakeKeyEvent(x, ctrl_code, True, CurrentTime);
    if (shift) XTestFakeKeyEvent(x, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(x, shift_code, False, CurrentTime);
    if (control) XTestFakeKeyEvent(x, ctrl_code, False, CurrentTime);
    XSync(x, False);
    // Gives the application 30 ms of loop turns to handle this key before another follows.
    wait_for([] { return false; }, std::chrono::milliseconds(30));
}

}  // namespace

void press_key(GtkWindow* window, unsigned keyval, bool control) {
    // GDK key values and X keysyms share their numbers, so the value passes through unchanged.
    stroke(focused(window), keyval, control);
}

void paste_text(GtkWindow* window, std::string_view text) {
    // The length is passed because a string view need not end in a null. This process then owns
    // the clipboard and serves the text from its main loop, which must keep turning for the paste
    // to arrive.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
    stroke(focused(window), GDK_KEY_v, true);
}

namespace {

// The first widget of `type` inside `top`, depth first.
GtkWidget* widget_of_type(GtkWidget* top, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(top, type)) return top;
    if (!GTK_IS_CONTAINER(top)) return nullptr;
    GtkWidget* found = nullptr;
    // The list belongs to the caller but the widgets in it do not. The loop stops at the first
    // match instead of returning, so the list is freed on that path too.
    GList* children = gtk_container_get_children(GTK_CONTAINER(top));
    for (GList* c = children; c && !found; c = c->next)
        found = widget_of_type(GTK_WIDGET(c->data), type);
    g_list_free(children);
    return found;
}

// Where a widget's top-left corner is on the screen, once it shows.
std::optional<std::pair<int, int>> screen_origin(GtkWidget* widget) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    // GTK answers with the topmost ancestor even when that is no window, so this has to be checked
    // before its coordinates mean anything.
    if (!gtk_widget_is_toplevel(top) || !gtk_widget_get_mapped(widget)) return std::nullopt;
    GdkWindow* w = gtk_widget_get_window(top);
    gint wx = 0, wy = 0, ox = 0, oy = 0;
    if (!w || !gtk_widget_translate_coordinates(widget, top, 0, 0, &wx, &wy)) return std::nullopt;
    gdk_window_get_origin(w, &ox, &oy);
    // Going through the top-level window also serves widgets without a window of their own: a
    // window at (100, 50) with the widget at (8, 40) inside gives (108, 90).
    return std::pair{ox + wx, oy + wy};
}

// What shows under the pointer: a window of this process and the widget it belongs to, or
// nothing of this process.
std::pair<GdkWindow*, GtkWidget*> under_pointer(GtkWidget* any) {
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(any)));
    GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
    gpointer owner = nullptr;
    // GTK stores the widget that owns a window as the window's user data. A null window, as GDK
    // reports for other programs, leaves the owner null.
    if (under) gdk_window_get_user_data(under, &owner);
    return {under, owner ? GTK_WIDGET(owner) : nullptr};
}

std::string describe(GtkWidget* widget) {
    if (!widget) return "a window of another program";
    std::string text = G_OBJECT_TYPE_NAME(widget);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    // Both a missing and an empty title are left out, so the text is then the type name alone.
    const char* title = GTK_IS_WINDOW(top) ? gtk_window_get_title(GTK_WINDOW(top)) : nullptr;
    if (title && *title) text += std::string(" in the window \"") + title + "\"";
    return text;
}

// Moves the pointer to (x, y) of the screen, then waits until the window under it is
// `target`'s (a tooltip of the last point may still be fading); says what is there otherwise.
std::expected<void, std::string> move_over(
    GtkWidget* target, int x, int y, const std::function<bool(GdkWindow*, GtkWidget*)>& ours) {
    Display* xd = gdk_x11_display_get_xdisplay(gtk_widget_get_display(target));
    XTestFakeMotionEvent(xd, -1, x, y, CurrentTime);
    XSync(xd, False);
    settle(std::chrono::milliseconds(20));
    // Kept outside the condition so that the error can name what the last try found.
    std::pair<GdkWindow*, GtkWidget*> last;
    if (wait_for(
            [&] {
                last = under_pointer(target);
                return ours(last.first, last.second);
            },
            std::chrono::seconds(2)))
        return {};
    return std::unexpected(fmt::format("at ({}, {}) of the screen the pointer is over {}", x, y,
                                       describe(last.second)));
}

// Presses and releases the left button `clicks` times where the pointer is, Control held when
// asked. The presses go to the server together: their times, which make a double click, do
// not depend on how busy this process is.
void press_button(GtkWidget* any, int clicks, bool control) {
    Display* xd = gdk_x11_display_get_xdisplay(gtk_widget_get_display(any));
    const KeyCode ctrl = XKeysymToKeycode(xd, XK_Control_L);
    if (control) XTestFakeKeyEvent(xd, ctrl, True, CurrentTime);
    for (int i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(xd, 1, True, CurrentTime);
        XTestFakeButtonEvent(xd, 1, False, CurrentTime);
    }
    if (control) XTestFakeKeyEvent(xd, ctrl, False, CurrentTime);
    XSync(xd, False);
    settle(std::chrono::milliseconds(30));
}

// A point already turned into screen coordinates, with the page widget it is meant to hit. The
// widget is borrowed from its window.
struct PagePoint {
    GtkWidget* view;
    int x, y;
};

std::expected<PagePoint, std::string> page_point(App& app, const std::string& label, double x,
                                                 double y, double page_width) {
    auto* window = static_cast<GtkWidget*>(app.window_handle(label));
    if (!window) return std::unexpected("there is no " + label + " window");
    // Looking the type up by name avoids needing WebKit's header here.
    GtkWidget* view = widget_of_type(window, g_type_from_name("WebKitWebView"));
    if (!view) return std::unexpected("the " + label + " window holds no page");
    const auto origin = screen_origin(view);
    if (!origin) return std::unexpected("the " + label + " window is not on screen");
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    // One factor, taken from the widths, serves both axes. A view 1200 wide showing a page 800
    // wide gives 1.5, so x = 101 becomes 151.5 and rounds to 152. A width of zero or less leaves
    // the coordinates unscaled.
    const double scale = page_width > 0 ? a.width / page_width : 1.0;
    return PagePoint{view, origin->first + static_cast<int>(std::lround(x * scale)),
                     origin->second + static_cast<int>(std::lround(y * scale))};
}

// Whether `w` is the page's window or one inside it.
bool in_view(GtkWidget* view, GdkWindow* w) {
    // Climbs from the window under the pointer towards the root, as the page may have windows
    // nested in its own. A null window gives false.
    GdkWindow* own = gtk_widget_get_window(view);
    for (; w; w = gdk_window_get_parent(w)) {
        if (w == own) return true;
    }
    return false;
}

}  // namespace

std::expected<void, std::string> point_page_at(App& app, const std::string& label, double x,
                                               double y, double page_width) {
    const auto at = page_point(app, label, x, y, page_width);
    if (!at) return std::unexpected(at.error());
    return move_over(at->view, at->x, at->y,
                     [&](GdkWindow* w, GtkWidget*) { return in_view(at->view, w); });
}

std::expected<void, std::string> click_page_at(App& app, const std::string& label, double x,
                                               double y, double page_width, int clicks,
                                               bool control) {
    const auto at = page_point(app, label, x, y, page_width);
    if (!at) return std::unexpected(at.error());
    if (auto over = move_over(at->view, at->x, at->y,
                              [&](GdkWindow* w, GtkWidget*) { return in_view(at->view, w); });
        !over)
        return over;
    // The press carries no position and lands wherever the pointer is, so it must come after the
    // check above has passed.
    press_button(at->view, clicks, control);
    return {};
}

std::expected<void, std::string> click_widget(GtkWidget* widget) {
    // These checks come before the pointer moves, so a hidden or disabled widget is reported for
    // what it is and not as something covering the point.
    if (!gtk_widget_get_mapped(widget)) return std::unexpected(describe(widget) + " does not show");
    if (!gtk_widget_is_sensitive(widget))
        return std::unexpected(describe(widget) + " is greyed out");
    const auto origin = screen_origin(widget);
    if (!origin) return std::unexpected(describe(widget) + " is not on screen");
    const int x = origin->first + gtk_widget_get_allocated_width(widget) / 2;
    const int y = origin->second + gtk_widget_get_allocated_height(widget) / 2;
    if (auto over = move_over(widget, x, y,
                              [&](GdkWindow*, GtkWidget* owner) {
                                  // The window found may belong to a child of the widget or, when
                                  // the widget has no window of its own, to the ancestor it draws
                                  // on. An owner on any other branch, such as a sibling lying on
                                  // top, is refused.
                                  return owner && (owner == widget ||
                                                   gtk_widget_is_ancestor(owner, widget) ||
                                                   gtk_widget_is_ancestor(widget, owner));
                              });
        !over)
        return over;
    press_button(widget, 1, false);
    return {};
}

// If several pickers are visible, the last in GTK's list is answered. The list is freed here; the
// window stays GTK's.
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

std::expected<void, std::string> type_into_folder_picker(GtkWindow* dialog,
                                                         const std::filesystem::path& folder,
                                                         const std::string& shot) {
    using namespace std::chrono_literals;
    press_key(dialog, GDK_KEY_l, true);
    GtkWidget* entry = nullptr;
    // Typed keys reach the location field once it shows with the focus in the active dialog.
    if (!wait_for(
            [&] {
                // Read again on each turn, since the focus can be empty or elsewhere until the
                // location field appears.
                entry = gtk_window_get_focus(dialog);
                return entry && GTK_IS_ENTRY(entry) && gtk_widget_get_mapped(entry) &&
                       gtk_window_is_active(dialog);
            },
            30s))
        return std::unexpected("Ctrl+L brought no location field to type into");
    type_text(dialog, folder.string());
    // Taken before Return, which may close the picker.
    if (!shot.empty()) save_window(dialog, shot);
    // The field may complete the name with a slash.
    const std::string typed = gtk_entry_get_text(GTK_ENTRY(entry));
    // A prefix is enough: after /tmp/in is typed, /tmp/in/ passes, while /tmp/i shows that a key
    // was lost.
    if (!typed.starts_with(folder.string()))
        return std::unexpected("the location field says \"" + typed + "\" after the path typed");
    press_key(dialog, GDK_KEY_Return);
    // Return either answers at once or takes the picker into the folder, with "Open" on.
    if (wait_for([] { return shown_chooser() == nullptr; }, 3s)) return {};
    // Reached only if a picker still shows three seconds after Return, so it is now answered
    // through its accept button.
    GtkWidget* open = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    if (!open) return std::unexpected("the picker has no button that answers");
    if (auto clicked = click_widget(open); !clicked)
        return std::unexpected("after Return: " + clicked.error());
    if (!wait_for([] { return shown_chooser() == nullptr; }, 30s))
        return std::unexpected("the picker stayed open after its answering button was clicked");
    return {};
}

std::filesystem::path save_window(GtkWindow* window, const std::string& name) {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
    // A window that has not been realized has nothing to capture; this and the failures below give
    // an empty path.
    if (!w) return {};
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    if (!shot) return {};
    const auto dir = std::filesystem::current_path() / "shell-screenshots";
    std::filesystem::create_directories(dir);
    const auto path = dir / (name + ".png");
    const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return saved ? path : std::filesystem::path();
}

void type_text(GtkWindow* window, std::string_view text) {
    // Focus is set once for the whole text, so nothing else may take it while the keys are sent.
    Display* x = focused(window);
    for (const char c : text) {
        // Basic Latin keysyms have the numbers of their characters, so letters and digits go
        // through the cast: A is 0x41 in both. Each byte is sent as one key, so the text must be
        // ASCII.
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
    // The constructor waits on this until the thread has finished its set-up, so owned() can be
    // read afterwards without a lock.
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, name, path, xml, &ready] {
        // GDBus delivers calls on the context that is the thread's default when the object is
        // registered. Without this they would go to the main context, and a synchronous call from
        // the main thread would wait on itself.
        g_main_context_push_thread_default(context_);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // A private connection rather than the process's shared one, so the service is a separate
        // peer on the bus. Without an address there is no connection and the name stays unowned.
        bus_ = address ? g_dbus_connection_new_for_address_sync(
                             address,
                             static_cast<GDBusConnectionFlags>(
                                 G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                             nullptr, nullptr, nullptr)
                       : nullptr;
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
        // Only the first interface in the XML is served. The object is registered before the name
        // is requested, so a caller that finds the name also finds the object.
        if (bus_ && node && node->interfaces && node->interfaces[0]) {
            static const GDBusInterfaceVTable vtable{&BusService::on_method, nullptr, nullptr, {}};
            object_ = g_dbus_connection_register_object(bus_, path.c_str(), node->interfaces[0],
                                                        &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            // A call that fails or gets no reply within 10 seconds gives null and leaves owned_
            // false.
            if (reply) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                owned_ = answer == 1;
                g_variant_unref(reply);
            }
        }
        if (node) g_dbus_node_info_unref(node);
        // Signalled on failure too, or the constructor would wait forever; the loop then runs
        // regardless, so the destructor has one way to end the thread.
        ready.set_value();
        g_main_loop_run(loop_);
        // Cleanup happens on the thread that made the registration: the object goes first, then
        // the connection.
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
    // The quit is queued on the thread's own context. Called directly, it could come after the
    // ready signal but before the loop starts running, and would then be lost.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses the loop and the context until it ends, so they are released only after the
    // join. A handler must not destroy the service, as the thread would then join itself.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void BusService::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self) {
    // The last argument is the object pointer given at registration, which brings the C callback
    // back to this instance.
    static_cast<BusService*>(self)->on_call_(method, parameters, invocation);
}

}  // namespace tundro::shell::gui
