/*
 * Runs the desktop shell on GTK and WebKit: hidden windows that show the embedded pages, the tray
 * icon, the page bridge and the way out. run() builds the context and the application; its startup
 * handler registers the URL schemes, makes the windows and calls setup(). A page's invoke comes in
 * through on_script_message, passes admit() and is answered through a PendingReply; news for the
 * pages goes out through App::emit. Other threads reach the windows by on_main, which queues work
 * for the main loop. Quitting goes through request_exit, and run() then joins its threads before
 * it releases the windows.
 */
#include "app/shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/shell/app_impl.h"
#include "app/shell/bridge_js.h"
#include "app/shell/deeplink.h"
#include "app/shell/log.h"
#include "app/shell/quit.h"
#include "app/shell/thumbs.h"
#include "app/shell/updater.h"
#include "base/build_settings.h"
#include "base/pool.h"
#include "base/sync.h"

namespace tundro::shell {
namespace {

using ojson = nlohmann::ordered_json;

// Text that is not valid UTF-8 gets replacement characters; with the library's default handler
// dump would throw here.
std::string dump(const ojson& j) {
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Cuts blanks at both ends and keeps those inside: for "  a b " first is 2 and last is 4, so three
// characters from index 2 give "a b". Text of nothing but blanks gives an empty string.
std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// Answers an empty path when the link can't be read; setup() and the restart step test for that
// before they use it.
std::filesystem::path self_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

// The smallest View: what the page needs before the core answers with its own.
ojson empty_view() {
    // ordered_json keeps the keys in the order they are set here. links, transfers and
    // watch_folders are empty arrays, while what has no value yet is null, projects included.
    ojson v;
    v["account"] = nullptr;
    v["signing_in"] = nullptr;
    v["links"] = ojson::array();
    v["transfers"] = ojson::array();
    v["watch_folders"] = ojson::array();
    ojson settings;
    settings["launch_at_login"] = false;
    settings["launch_at_login_asked"] = false;
    settings["default_folder"] = nullptr;
    v["settings"] = settings;
    v["notice"] = nullptr;
    v["workspace_id"] = nullptr;
    v["offline"] = false;
    v["projects"] = nullptr;
    v["projects_error"] = nullptr;
    v["live"] = nullptr;
    v["drive"] = nullptr;
    return v;
}

}  // namespace

namespace {

// Which run of the application handed work to the main thread: what comes after the run has
// ended is dropped, not run against windows and a tray icon already released.
std::atomic<std::uint64_t> on_main_epoch{0};

struct OnMain {
    std::function<void()> fn;
    std::uint64_t epoch;
};

gboolean run_on_main(gpointer p) {
    const auto* posted = static_cast<OnMain*>(p);
    if (posted->epoch == on_main_epoch.load()) posted->fn();
    return G_SOURCE_REMOVE;
}

}  // namespace

// Runs fn at once when the calling thread owns the main context, else queues it and returns
// without waiting. Code on the main thread can therefore rely on the work being done on return
// while the loop runs; another thread can't, and whatever fn captures must outlive the call.
void on_main(std::function<void()> fn) {
    auto* boxed = new OnMain{std::move(fn), on_main_epoch.load()};  // owned by the source
    const auto drop = [](gpointer p) { delete static_cast<OnMain*>(p); };
    GMainContext* main = g_main_context_default();
    if (g_main_context_is_owner(main)) {
        run_on_main(boxed);
        drop(boxed);
        return;
    }
    // Always queued from another thread: once the main loop has ended nobody holds the
    // context, and invoking would run the work at once on the calling thread.
    GSource* source = g_idle_source_new();
    // An idle source would otherwise wait behind events and redraws; at default priority the work
    // takes its turn with the events.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // drop runs when the source is destroyed, so the box is freed whether or not the work ran.
    g_source_set_callback(source, run_on_main, boxed, drop);
    g_source_attach(source, main);
    g_source_unref(source);
}

// ---- the bridge ----

namespace {

// One reply to a page's invoke, given exactly once on the main thread.
struct PendingReply {
    // Both are held by reference, because the answer may come long after the signal handler has
    // returned.
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    bool done = false;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        // A Responder dropped without an answer still settles the page's call, with an error, so
        // the page doesn't wait for ever.
        if (!done) {
            webkit_script_message_reply_return_error_message(
                reply, "Something went wrong on ORVEL's side. Try again in a minute.");
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const Answer& a) {
        if (done) return;
        done = true;
        if (a.ok) {
            // The page gets JSON text inside a JavaScript string, so a null result arrives as the
            // four letters null.
            const std::string text = dump(a.value);
            JSCValue* v = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
        } else {
            // A plain string goes out bare, without JSON quotes; other values are dumped as JSON.
            const std::string text =
                a.value.is_string() ? a.value.get<std::string>() : dump(a.value);
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
    }
};

// The holder is released on the main thread, whichever thread answered.
Responder responder_for(std::shared_ptr<PendingReply> pending) {
    // Shared by the copies of the Responder. When the last copy goes, on whatever thread, the
    // destructor passes the pending reply to the main thread, where its WebKit references are
    // released.
    struct Once {
        std::shared_ptr<PendingReply> p;
        ~Once() {
            if (p) on_main([p = std::move(p)]() mutable { p.reset(); });
        }
    };
    auto once = std::make_shared<Once>(Once{std::move(pending)});
    // The queued lambda keeps once alive until the answer has been delivered, so the holder's
    // destructor can't overtake it with the error text.
    return [once](Answer a) {
        on_main([once, a = std::move(a)] {
            if (once->p) once->p->answer(a);
        });
    };
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    auto* impl = w->impl;
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
    }
    // The third argument turns exceptions off: broken text gives a discarded value, which is no
    // object, so cmd stays empty and args an empty object. Fields of the wrong type are passed
    // over in the same way, leaving main_frame false and frame_origin empty.
    const auto msg = nlohmann::json::parse(text, nullptr, false);
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();
    // The calling frame as the bridge's own world saw it; the page cannot reach that world.
    std::string frame_origin;
    bool main_frame = false;
    if (msg.is_object()) {
        if (const auto it = msg.find("cmd"); it != msg.end() && it->is_string()) cmd = *it;
        if (const auto it = msg.find("args"); it != msg.end() && it->is_object()) args = *it;
        if (const auto it = msg.find("origin"); it != msg.end() && it->is_string())
            frame_origin = *it;
        if (const auto it = msg.find("top"); it != msg.end() && it->is_boolean()) main_frame = *it;
    }
    // The permission check comes first: a refused call never reaches the dispatcher.
    if (auto ok = admit(impl->ctx.commands, cmd, w->label, impl->origin_of(w->view)); !ok) {
        // The refusal text becomes the error of the page's call; TRUE tells WebKit that the
        // message has been handled.
        pending->answer(Answer::failure(ok.error()));
        return TRUE;
    }
    if (cmd == cmd_version) {
        pending->answer(Answer::result(std::string(app_version)));
    } else if (cmd == cmd_listen || cmd == cmd_unlisten) {
        // Nothing is recorded: emit() sends events to the page without asking who listens.
        pending->answer(Answer::result(nullptr));
    } else if (cmd == cmd_start_dragging) {
        GdkDisplay* display = gtk_widget_get_display(w->window);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        // The message carries no GTK event, so the pointer's present place and mouse button 1
        // stand in for the press that started the drag.
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
        pending->answer(Answer::result(nullptr));
    } else if (is_assets_command(cmd)) {
        // The Assets window's commands need the calling frame; the shell answers them.
        const char* uri = webkit_web_view_get_uri(w->view);
        // The caller is described twice over: by the address the web view shows, and by the origin
        // and frame the bridge reported.
        const Caller caller{w->label, uri ? uri : "", frame_origin, main_frame};
        if (impl->assets_page) {
            impl->assets_page->invoke(caller, cmd, args, responder_for(std::move(pending)));
        } else {
            pending->answer(Answer::failure(std::string(only_assets_window)));
        }
    } else {
        // args can be moved because this is the last use; the responder may be called later and
        // from another thread.
        impl->opts.dispatcher->dispatch(Invocation{w->label, cmd, std::move(args)},
                                        responder_for(std::move(pending)));
    }
    return TRUE;
}

namespace {

// ---- the two schemes ----

void finish_bytes(WebKitURISchemeRequest* request, int status, std::string body,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view content_type) {
    // The string moves to the heap and GBytes points into it, so the body isn't copied; the free
    // function deletes it once the last reader lets go.
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    }
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : headers)
        soup_message_headers_append(h, k.c_str(), v.c_str());
    // The response takes ownership of h, which is why it isn't freed below with the other objects.
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_bundle_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Without a path the root is looked up. A missing asset and one that can't be decoded end the
    // same way, as a failed load with code 404.
    const BundleAsset* asset = find_asset(impl->ctx.assets, path ? path : "/");
    auto bytes = asset ? decode_asset(*asset) : std::unexpected(std::string("no page shell"));
    if (!bytes) {
        GError* e = g_error_new_literal(g_quark_from_static_string("tundro-bundle"), 404,
                                        bytes.error().c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (asset->path.ends_with(".html"))
        headers.emplace_back("Content-Security-Policy", impl->ctx.csp_header);
    finish_bytes(request, 200, std::move(*bytes), headers, content_type_of(asset->path));
}

void on_thumb_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string key = thumb_key(uri ? uri : "");
    // The handler returns before the bytes are there, so the request is kept alive by hand and
    // released after finish_bytes.
    g_object_ref(request);
    impl->pool.post([impl, request, key = std::move(key)] {
        // A bad key or an absent hook leaves bytes empty, and thumb_response turns that into the
        // answer. This part runs on the pool since reading or fetching may block.
        std::optional<std::string> bytes;
        if (thumb_key_ok(key) && impl->opts.core.thumb_bytes)
            bytes = impl->opts.core.thumb_bytes(key);
        on_main([request, answer = thumb_response(std::move(bytes))]() mutable {
            finish_bytes(request, answer.status, std::move(answer.body), answer.headers,
                         answer.status == 200 ? "image/jpeg" : "");
            g_object_unref(request);
        });
    });
}

// Pages stay on the embedded bundle: any other address, new windows and downloads are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(req);
    if (uri.starts_with(std::string(bundle_origin) + "/")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// ---- the tray ----

std::filesystem::path tray_icon_file(const std::string& identifier) {
    // The icon is drawn afresh at each start into the user's runtime folder, since the indicator
    // is given a file path, not pixels.
    const auto dir = std::filesystem::path(g_get_user_runtime_dir()) / (identifier + "-icons");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / "orvel-tundro-tray.png";
    // A 44 × 44 grey mark with alpha: a rounded square with a cut-out bar.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 44, 44);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, 0.85, 0.85, 0.85, 1.0);
    const double r = 8, x = 4, y = 4, w = 36, h = 36;
    cairo_new_sub_path(cr);
    // cairo_arc draws a straight line from the last point to the start of the next arc, so four
    // quarter circles give the whole outline. The first centre is (4 + 36 - 8, 4 + 8) = (32, 12),
    // turning from -90 to 0 degrees.
    cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
    // CLEAR makes the filled area transparent instead of painting over it. The bar spans x 12 to
    // 32 and y 13 to 18, the stem x 19.5 to 24.5 and y 13 to 32; together they cut out a T.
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

// ---- App ----

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // The shell and Awake keep a reference to this App, so it must stay at one address; run()
    // holds it as a local for the whole run.
    impl_->app = this;
    impl_->shell = std::make_shared<AppShell>(*this);
    impl_->awake = std::make_unique<Awake>(*this);
}

App::~App() = default;

AppShell& App::shell() {
    return *impl_->shell;
}
Awake& App::awake() {
    return *impl_->awake;
}

void* App::window_handle(const std::string& label) const {
    auto* w = impl_->window(label);
    return w ? w->window : nullptr;
}

std::expected<void, std::string> App::open_assets(std::optional<std::string> path) {
    return shell::open_assets(*impl_, std::move(path));
}

std::string App::page_url(const std::string& label) const {
    auto* w = impl_->window(label);
    const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
    return uri ? uri : "";
}

std::vector<std::pair<std::string, std::string>> App::notifications_shown() const {
    return impl_->notifications;
}

void App::set_drag_paths(std::vector<std::filesystem::path> paths) {
    impl_->drag_paths = std::move(paths);
}

bool App::visible(const std::string& label) const {
    auto* w = impl_->window(label);
    return w && gtk_widget_get_visible(w->window);
}

// Decides whether the main window has a taskbar entry, from two facts: is it visible, and is the
// Assets window gone. assets_closing is for a caller whose Assets window is on its way out but can
// still be found by its label.
void App::dock_policy_closing(bool assets_closing) {
    auto* main = impl_->window("main");
    const bool main_visible = main && gtk_widget_get_visible(main->window);
    const bool assets_gone = assets_closing || impl_->window("assets") == nullptr;
    // No dock here: the policy is the main window's taskbar entry.
    if (main) {
        gtk_window_set_skip_taskbar_hint(
            GTK_WINDOW(main->window),
            dock_policy(main_visible, assets_gone) == Presence::accessory);
    }
}

// Brings the main window up and then tells its page where to go, if a payload is given.
// gtk_widget_show must come before dock_policy_closing, which reads the window's visibility; in
// the other order the window would be counted as hidden.
void App::show_window(std::optional<nlohmann::json> payload) {
    if (auto* pop = impl_->window("popover")) gtk_widget_hide(pop->window);
    auto* main = impl_->window("main");
    if (!main) return;
    gtk_window_deiconify(GTK_WINDOW(main->window));
    gtk_widget_show(main->window);
    dock_policy_closing(false);
    gtk_window_present(GTK_WINDOW(main->window));
    if (payload) emit("main", "show", *payload);
}

void App::toggle_popover(const IconRect& icon) {
    auto* pop = impl_->window("popover");
    if (!pop) return;
    if (gtk_widget_get_visible(pop->window)) {
        gtk_widget_hide(pop->window);
        return;
    }
    // popover_position works in physical pixels, GTK in logical ones. At scale 2 a width of 320
    // becomes 640 for the calculation, and an answer of x = 1000 moves the window to 500. 320 also
    // serves as the width while GTK reports none.
    const double scale = gtk_widget_get_scale_factor(pop->window);
    gint width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(pop->window), &width, &height);
    const double physical_width = width > 0 ? width * scale : 320 * scale;
    const auto [x, y] = popover_position(icon, scale, physical_width);
    // GTK places windows in logical coordinates.
    gtk_window_move(GTK_WINDOW(pop->window), static_cast<int>(x / scale),
                    static_cast<int>(y / scale));
    gtk_widget_show(pop->window);
    gtk_window_present(GTK_WINDOW(pop->window));
}

// Hides the main window or the popover and answers true. For another label, or a window that
// doesn't exist, it answers false, and the delete-event handler then lets GTK destroy the window.
bool App::close_window(const std::string& label) {
    auto* w = impl_->window(label);
    if (!w || (label != "main" && label != "popover")) return false;
    gtk_widget_hide(w->window);
    dock_policy_closing(false);
    return true;
}

// A click elsewhere takes the focus from the popover, and that hides it like a menu; other windows
// stay.
void App::focus_out(const std::string& label) {
    if (label != "popover") return;
    if (auto* w = impl_->window(label)) gtk_widget_hide(w->window);
}

void App::on_url(const std::string& url) {
    const auto route = route_url(url);
    auto& core = impl_->opts.core;
    switch (route.kind) {
        case UrlKind::sign_in_callback:
            log("opened by the sign-in callback");
            if (core.on_callback) core.on_callback(url);
            return;
        case UrlKind::review_link:
            log("opened by a review link; review links open in the browser, ignored");
            return;
        case UrlKind::project: {
            log("opened by a project link");
            const auto& link = *route.link;
            // Without a set_workspace hook the default value counts as success. The switch comes
            // first because the project belongs to that workspace; if it is refused, the notice is
            // set and the window opens on the project list instead.
            const auto switched = core.set_workspace ? core.set_workspace(link.org)
                                                     : std::expected<void, std::string>{};
            if (switched) {
                nlohmann::json p;
                p["place"] = "project";
                p["project_id"] = link.project;
                p["folder_id"] =
                    link.folder ? nlohmann::json(*link.folder) : nlohmann::json(nullptr);
                show_window(p);
            } else {
                if (core.set_error_notice) core.set_error_notice(switched.error());
                show_window(nlohmann::json{{"place", "projects"}});
            }
            return;
        }
        case UrlKind::unknown:
            log("opened by a URL ORVEL Tundro doesn't know; ignored");
            return;
    }
}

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
            IconRect icon;
            if (pop) {
                GdkDevice* pointer = gdk_seat_get_pointer(
                    gdk_display_get_default_seat(gtk_widget_get_display(pop->window)));
                gint x = 0, y = 0;
                gdk_device_get_position(pointer, nullptr, &x, &y);
                // A rectangle without width or height at the pointer stands for the icon.
                icon = {static_cast<double>(x), static_cast<double>(y), 0, 0, true};
            }
            toggle_popover(icon);
            break;
        }
        case MenuAction::none:
            break;
    }
}

// Asks the gate what to do with a request to exit. start_quit_task stops the core on a thread of
// its own and then asks again from the main thread with the same code; let_through ends the run by
// finish(). Both of these branches read *code, so the gate has to refuse a request that has none.
void App::request_exit(std::optional<int> code) {
    switch (impl_->gate.on_exit_request(code)) {
        case ExitDecision::refuse:
            return;
        case ExitDecision::let_through:
            impl_->finish(*code);
            return;
        case ExitDecision::start_quit_task: {
            // The task holds a plain pointer: run() joins quit_task before the App and its Impl go
            // away.
            auto* impl = impl_.get();
            const int c = *code;
            // Stopping is given up to five seconds, too long to hold up the main loop and the
            // windows.
            impl->quit_task = std::jthread([impl, c] {
                if (impl->opts.core.stop_for_quit)
                    impl->opts.core.stop_for_quit(std::chrono::seconds(5));
                log("quit: transfers saved; exiting");
                on_main([impl, c] { impl->app->request_exit(c); });
            });
            return;
        }
    }
}

// Sends an event to one window's page; without that window it does nothing. The page gets a
// tundro:event whose detail is JSON text with event and payload. Call it on the main thread, as
// WebKit requires.
void App::emit(const std::string& label, const std::string& event,
               const nlohmann::ordered_json& payload) {
    auto* w = impl_->window(label);
    if (!w) return;
    nlohmann::ordered_json msg;
    msg["event"] = event;
    msg["payload"] = payload;
    const std::string text =
        msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "message", g_variant_new_string(text.c_str()));
    // The payload travels as an argument, never as part of the script's text.
    webkit_web_view_call_async_javascript_function(
        w->view, "document.dispatchEvent(new CustomEvent('tundro:event', {detail: message}));", -1,
        g_variant_builder_end(&b), bridge_world, "tundro://bridge/emit", nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (v) g_object_unref(v);
            // data is set for "view" alone, so for other events a page that can't take them fails
            // without a log entry. It points to a string literal and is not freed.
            if (error) {
                if (data) log("{} event: {}", static_cast<const char*>(data), error->message);
                g_error_free(error);
            }
        },
        event == "view" ? const_cast<char*>("view") : nullptr);
}

// Copies under tray_mutex, the lock AppShell::tray holds while it changes the items and the title,
// so a caller on another thread gets a whole list.
std::vector<TrayItem> App::tray_items_shown() const {
    const std::scoped_lock lock(impl_->tray_mutex);
    return impl_->items_shown;
}

std::optional<std::string> App::tray_title_shown() const {
    const std::scoped_lock lock(impl_->tray_mutex);
    // None has two meanings here: no menu was set yet, or the last one had no title.
    return impl_->tray_shown ? impl_->tray_shown->title : std::nullopt;
}

std::string App::tray_bus_path() const {
    // ASCII letters and digits stay and the rest become underscores: a.b-c gives
    // /org/ayatana/NotificationItem/a_b_c/Menu.
    std::string id = impl_->ctx.identifier;
    for (char& c : id) {
        if (!g_ascii_isalnum(c)) c = '_';
    }
    return "/org/ayatana/NotificationItem/" + id + "/Menu";
}

// Runs a script in the page's own world and hands done its result as JSON text. done is called at
// once if the window doesn't exist, otherwise later from the main loop.
void App::evaluate(const std::string& label, const std::string& script,
                   std::function<void(std::expected<std::string, std::string>)> done) {
    auto* w = impl_->window(label);
    if (!w) {
        done(std::unexpected("no window " + label));
        return;
    }
    // The C callback can carry one pointer, so done moves to the heap; the callback's unique_ptr
    // frees it on both ways out.
    auto* boxed = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> cb(
                static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (!v) {
                std::string why = error ? error->message : "no value";
                if (error) g_error_free(error);
                (*cb)(std::unexpected(why));
                return;
            }
            // undefined has no JSON form, so it is given as null.
            char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
            std::string text = json ? json : "null";
            g_free(json);
            g_object_unref(v);
            (*cb)(text);
        },
        boxed);
}

void App::snapshot(const std::string& label, const std::filesystem::path& png,
                   std::function<void(bool)> done) {
    auto* w = impl_->window(label);
    if (!w) {
        done(false);
        return;
    }
    struct Job {
        std::filesystem::path png;
        std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            cairo_surface_t* s =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            bool ok = false;
            if (s) {
                ok = cairo_surface_write_to_png(s, job->png.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(s);
            }
            job->done(ok);
        },
        new Job{png, std::move(done)});
}

// ---- AppShell and Awake ----

void AppShell::view_changed(const nlohmann::ordered_json& view) {
    // The View keeps the key order the core wrote; the page reads it as written.
    on_main([this, payload = view] {
        // The payload is a copy, since the caller's View may be gone when the main loop gets here.
        // A missing window is passed over by emit.
        app_.emit("main", "view", payload);
        app_.emit("popover", "view", payload);
    });
}

void App::Impl::notify(const std::string& title, const std::string& body) {
    // The last few only: tests read them back.
    if (notifications.size() >= 20) notifications.erase(notifications.begin());
    notifications.emplace_back(title, body);
    GNotification* n = g_notification_new(title.c_str());
    g_notification_set_body(n, body.c_str());
    g_application_send_notification(G_APPLICATION(gtk), nullptr, n);
    g_object_unref(n);
}

void AppShell::notify(std::string_view title_text, std::string_view body_text) {
    // The views may point at text that is gone by the time the main loop runs this, so both are
    // copied into strings.
    on_main([this, title = std::string(title_text), body = std::string(body_text)] {
        app_.impl().notify(title, body);
    });
}

void AppShell::show(const std::optional<nlohmann::json>& request) {
    on_main([this, request] { app_.show_window(request); });
}

void AppShell::library_done(std::string_view transfer_id) {
    // Tells two pages: the main window's through emit, and the Assets window's by an event in its
    // own world.
    on_main([this, id = std::string(transfer_id)] {
        // The project browser's folders were read before the upload made its assets.
        app_.emit("main", "uploaded", nlohmann::ordered_json{{"transfer_id", id}});
        auto& impl = app_.impl();
        auto* w = impl.window(assets_label);
        if (!w) return;
        // Only the web application's own page hears of it, not a page the window went on to.
        const char* uri = webkit_web_view_get_uri(w->view);
        if (!uri || origin_of(uri) != impl.ctx.web_app_origin) return;
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "id", g_variant_new_string(id.c_str()));
        webkit_web_view_call_async_javascript_function(
            w->view,
            "window.dispatchEvent(new CustomEvent('orvel-tundro:uploaded', "
            "{ detail: { transfer_id: id } }));",
            -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void AppShell::awake(bool on) {
    app_.awake().set(on);
}

std::expected<void, std::string> AppShell::open_uri(std::string_view uri) {
    return app_.open_uri(std::string(uri));
}

void AppShell::exit(int code) {
    on_main([this, code] { app_.request_exit(code); });
}

void AppShell::tray(TrayMenu menu, std::optional<std::string> title) {
    on_main([this, menu = std::move(menu), title = std::move(title)]() mutable {
        auto& impl = app_.impl();
        if (!impl.indicator) return;
        // Held until tray_shown is stored, so that readers on other threads see the items and the
        // title of one and the same menu.
        const std::scoped_lock lock(impl.tray_mutex);
        TrayShown next{std::move(menu), std::move(title)};
        // Says which parts differ from what is shown; an unchanged menu or title is left alone.
        const auto change = tray_change(impl.tray_shown, next);
        if (change.menu) {
            GtkWidget* built = gtk_menu_new();
            impl.items_shown = tray_items(next.menu);
            for (const auto& item : impl.items_shown) {
                // An item without an id is a separator; it gets no handler below.
                GtkWidget* mi = item.id.empty() ? gtk_separator_menu_item_new()
                                                : gtk_menu_item_new_with_label(item.text.c_str());
                gtk_widget_set_sensitive(mi, item.enabled);
                // This shows the shortcut beside the label; no key is bound to it here.
                if (!item.accel.empty()) {
                    guint key = 0;
                    GdkModifierType mods{};
                    gtk_accelerator_parse(item.accel.c_str(), &key, &mods);
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(mi))), key,
                                              mods);
                }
                if (!item.id.empty()) {
                    // The handler gets its own copy of the id, since items_shown is replaced with
                    // the next menu while this item may still exist. The closure frees the copy
                    // when it goes.
                    auto* id = g_strdup(item.id.c_str());
                    g_signal_connect_data(
                        mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                            // The App is looked up through the application object, where run() put
                            // it; that leaves data free for the id.
                            auto* app = static_cast<App*>(g_object_get_data(
                                G_OBJECT(g_application_get_default()), "tundro-app"));
                            if (app) app->on_menu(static_cast<const char*>(data));
                        }),
                        id, [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags{});
                }
                gtk_menu_shell_append(GTK_MENU_SHELL(built), mi);
            }
            gtk_widget_show_all(built);
            app_indicator_set_menu(impl.indicator, GTK_MENU(built));
            impl.menu = built;
        }
        if (change.title)
            app_indicator_set_label(impl.indicator, next.title ? next.title->c_str() : "", "");
        impl.tray_shown = std::move(next);
    });
}

Awake::~Awake() = default;

void Awake::set(bool on) {
    // Repeated calls with the same value end here, so one change posts one piece of work.
    if (on == on_) return;
    on_ = on;
    App* app = &app_;
    on_main([app, on] {
        auto& impl = app->impl();
        if (on) {
            // The new block on sleeping is taken before an old one is released, so there is no gap
            // between them. A cookie of 0 means that none was granted, and it is not passed to
            // uninhibit.
            const guint cookie = gtk_application_inhibit(
                impl.gtk, nullptr,
                static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_SUSPEND |
                                                        GTK_APPLICATION_INHIBIT_IDLE),
                "ORVEL Tundro is transferring files");
            if (impl.inhibit_cookie != 0) gtk_application_uninhibit(impl.gtk, impl.inhibit_cookie);
            impl.inhibit_cookie = cookie;
            if (cookie == 0) log("keep-awake didn't start: no session manager answered");
            log("keeping this computer awake while transfers run");
        } else {
            if (impl.inhibit_cookie != 0) gtk_application_uninhibit(impl.gtk, impl.inhibit_cookie);
            impl.inhibit_cookie = 0;
            log("no transfer runs; this computer may sleep again");
        }
    });
}

// ---- the stand-in dispatcher ----

namespace {

// Answers what the shell itself can until the command table is built: the View, quitting,
// showing the main window and opening the Assets window.
class StandInDispatcher final : public Dispatcher {
  public:
    explicit StandInDispatcher(App& app) : app_(app) {}
    void dispatch(Invocation inv, Responder respond) override {
        if (inv.name == "state") {
            respond(Answer::result(empty_view()));
        } else if (inv.name == "quit") {
            log("quit from the popover; transfers save and resume at the next launch");
            // Answered before the exit is asked for: on the main thread on_main runs at once, and
            // the quit would begin ahead of the reply.
            respond(Answer::result(nullptr));
            on_main([this] { app_.request_exit(0); });
        } else if (inv.name == "open_main") {
            std::optional<nlohmann::json> payload;
            const auto text = [&](const char* key) -> std::optional<std::string> {
                const auto it = inv.args.find(key);
                if (it == inv.args.end() || !it->is_string()) return std::nullopt;
                return it->get<std::string>();
            };
            // A transfer wins over a place when both are given; with neither the window opens
            // where it was, without a show event.
            if (auto t = text("transfer_id")) {
                payload = nlohmann::json{{"transfer_id", *t}};
            } else if (auto p = text("place")) {
                payload = nlohmann::json{{"place", *p}};
            }
            on_main([this, payload] { app_.show_window(payload); });
            respond(Answer::result(nullptr));
        } else if (inv.name == "open_assets") {
            // The answer waits for the window, so that a failure to open reaches the page. respond
            // is copied into the lambda because dispatch may have returned by then.
            on_main([this, respond] {
                const auto opened = app_.open_assets();
                respond(opened ? Answer::result(nullptr) : Answer::failure(opened.error()));
            });
        } else {
            respond(
                Answer::failure("Something went wrong on ORVEL's side. Try again in a minute."));
        }
    }

  private:
    App& app_;
};

// Sizes the popover's window to its card's height, never taller than its configured size.
void fit_popover(WindowEntry& w, double card_height) {
    const auto& windows = w.impl->ctx.windows;
    const auto cfg = std::ranges::find(windows, w.label, &WindowConfig::label);
    if (cfg == windows.end() || !std::isfinite(card_height)) return;
    // Rounded up, so the last part of a pixel isn't cut off: a card of 210.2 gives 211. Zero or
    // less gives 1, and a card taller than cfg->height stops at that height.
    const int height = std::clamp(static_cast<int>(std::ceil(card_height)), 1, cfg->height);
    // The request is also the window's minimum, so it has to come down before a resize can make
    // the window smaller.
    gtk_widget_set_size_request(w.window, cfg->width, height);
    gtk_window_resize(GTK_WINDOW(w.window), cfg->width, height);
}

// Builds one window with its web view and leaves it hidden. The bridge scripts and the handlers
// are put in place first and the page is loaded near the end, because a script meant for the start
// of a document would miss a page already loading.
void create_window(App::Impl& impl, const WindowConfig& cfg) {
    // The signal handlers below get the entry's plain address. It stays good when the pointer
    // moves into impl.windows at the end, since the entry itself doesn't move.
    auto entry = std::make_unique<WindowEntry>();
    entry->label = cfg.label;
    entry->impl = &impl;
    GtkWidget* win = gtk_application_window_new(impl.gtk);
    gtk_window_set_title(GTK_WINDOW(win), std::string(product_name).c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), cfg.width, cfg.height);
    // With a minimum size the user can shrink the window that far; without one the configured size
    // is itself the minimum.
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
    const std::string allow = std::string(bundle_origin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* isolated = webkit_user_script_new_for_world(
        bridge_world_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, isolated);
    webkit_user_script_unref(isolated);
    // A second script runs in the page's own world, where page code can reach what it defines; the
    // first stays apart in bridge_world.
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
                if (!jsc_value_is_number(v)) return;
                fit_popover(*static_cast<WindowEntry*>(data), jsc_value_to_double(v));
            }),
            entry.get());
        webkit_user_content_manager_register_script_message_handler_in_world(ucm, "tundroSize",
                                                                             bridge_world);
        WebKitUserScript* fit = webkit_user_script_new_for_world(
            popover_size_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow_list, nullptr);
        webkit_user_content_manager_add_script(ucm, fit);
        webkit_user_script_unref(fit);
    }

    auto* view = new_web_view(impl, ucm);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
#ifdef NDEBUG
    // Builds with NDEBUG have no context menu: TRUE tells WebKit that it was dealt with.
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
                         // TRUE stops GTK from destroying the window, so a closed main window or
                         // popover is only hidden and keeps its page.
                         return w->impl->app->close_window(w->label) ? TRUE : FALSE;
                     }),
                     entry.get());
    g_signal_connect(win, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* w = static_cast<WindowEntry*>(data);
                         w->impl->app->focus_out(w->label);
                         return FALSE;
                     }),
                     entry.get());
    // The shell takes file drops over from the page: the page hears "drag-enter",
    // "drag-over", "drag-leave" and "drag-drop", and the main window's page the paths.
    gtk_drag_dest_set(GTK_WIDGET(view), GtkDestDefaults{}, nullptr, 0, GDK_ACTION_COPY);
    // No default behaviour is asked for above, so the handlers below do the whole exchange:
    // drag-motion answers with a status, drag-drop asks for the data, and drag-data-received ends
    // the drag.
    gtk_drag_dest_add_uri_targets(GTK_WIDGET(view));
    g_signal_connect(view, "drag-motion",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* dc, gint, gint, guint time,
                                    gpointer data) -> gboolean {
                         auto* w = static_cast<WindowEntry*>(data);
                         // exchange sets the flag and gives its old value, so the page hears
                         // "drag-enter" once, however many motions follow.
                         if (!std::exchange(w->dragging, true)) {
                             w->impl->app->emit(w->label, "drag-enter", nullptr);
                         }
                         w->impl->app->emit(w->label, "drag-over", nullptr);
                         gdk_drag_status(dc, GDK_ACTION_COPY, time);
                         return TRUE;
                     }),
                     entry.get());
    g_signal_connect(view, "drag-leave",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer data) {
                         auto* w = static_cast<WindowEntry*>(data);
                         // GTK signals a leave before a drop too; the page then gets "drag-leave"
                         // followed by "drag-drop".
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
                         // The paths aren't here yet: this asks the source for them, and they
                         // arrive in drag-data-received.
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
            // Keeps WebKit's own handler from taking the same data, as this signal has no return
            // value to stop it with.
            g_signal_stop_emission_by_name(w->view, "drag-data-received");
            nlohmann::json paths = nlohmann::json::array();
            gchar** uris = gtk_selection_data_get_uris(sel);
            for (gchar** u = uris; u && *u; ++u) {
                // Gives null for an address that isn't a local file, and that entry is left out.
                gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
                if (!path) continue;
                // File names may hold bytes that aren't UTF-8, which JSON can't carry; those are
                // replaced, so the text may differ from the name on disk.
                gchar* text = g_utf8_make_valid(path, -1);
                paths.push_back(text);
                g_free(text);
                g_free(path);
            }
            g_strfreev(uris);
            gtk_drag_finish(dc, TRUE, FALSE, time);
            // Only the main window's drops go to its page; the popover's go nowhere.
            if (w->label == "main") {
                w->impl->app->emit("main", "dropped", nlohmann::json{{"paths", paths}});
            }
        }),
        entry.get());
    const std::string address = std::string(bundle_origin) + "/" + cfg.address;
    webkit_web_view_load_uri(view, address.c_str());
    impl.windows[cfg.label] = std::move(entry);
}

// The "Save to" folder picker over the Assets window; answers a local folder or none.
void choose_folder(App::Impl& impl,
                   std::function<void(std::optional<std::filesystem::path>)> done) {
    on_main([&impl, done = std::move(done)]() mutable {
        auto* w = impl.window(assets_label);
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new("Save to", w ? GTK_WINDOW(w->window) : nullptr,
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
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
                    // Cancelling, or a folder with no local path, leaves chosen empty.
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

// Registers the application for links under its identifier, by a desktop entry in the user's own
// data folder. Answers false if the file couldn't be written or moved into place; setup() goes on
// regardless.
bool write_desktop_file(const Context& ctx, const std::filesystem::path& exe) {
    // Exec quoting as the desktop entry format wants it.
    std::string quoted = "\"";
    for (const char c : exe.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        quoted += c;
    }
    quoted += "\"";
    // %u is where the desktop puts the clicked link; NoDisplay keeps the entry out of menus.
    const std::string content =
        "[Desktop Entry]\nType=Application\nName=" + std::string(product_name) +
        "\nExec=" + quoted + " %u\nNoDisplay=true\nMimeType=x-scheme-handler/" + ctx.identifier +
        ";\n";
    const auto dir = std::filesystem::path(g_get_user_data_dir()) / "applications";
    const auto file = dir / (ctx.identifier + ".desktop");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ifstream old(file);
    if (old) {
        const std::string before{std::istreambuf_iterator<char>(old), {}};
        if (before == content) return true;
    }
    // Renaming within one folder replaces the old entry in a single step; the inner block closes
    // the stream first.
    const auto temp = file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << content;
        if (!out) return false;
    }
    return std::rename(temp.c_str(), file.c_str()) == 0;
}

std::expected<void, std::string> create_tray(App::Impl& impl) {
    const auto icon = tray_icon_file(impl.ctx.identifier);
    // Must be set before the first menu below, because AppShell::tray returns at once without an
    // indicator.
    impl.indicator = app_indicator_new(impl.ctx.identifier.c_str(), icon.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!impl.indicator) return std::unexpected("the tray icon could not be made");
    app_indicator_set_title(impl.indicator, std::string(product_name).c_str());
    // An indicator starts out passive, which means unseen, until this.
    app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The first menu: no transfers, a disabled "Pause all".
    impl.shell->tray(TrayMenu{}, std::nullopt);
    return {};
}

// Finishes the start once the windows exist. The order counts: the core is attached before the
// Assets page, which takes assets_core when it is made, and start_tasks runs after the tray, so a
// failed tray starts no tasks. set_up is the last step and tells run() that the start went
// through.
void setup(App::Impl& impl) {
    // Nothing shows at start: the windows wait hidden, the taskbar entry is off.
    const auto data_dir = std::filesystem::path(g_get_user_data_dir()) / impl.ctx.identifier;
    (void)data_dir;  // the core's folder; setup does not create it
    const auto autostart = std::filesystem::path(g_get_user_config_dir()) / "autostart" /
                           (impl.ctx.identifier + ".desktop");
    std::error_code ec;
    const bool launch_at_login = std::filesystem::exists(autostart, ec);
    (void)launch_at_login;
    if (trimmed(base::settings::supabase_publishable_key).empty()) {
        log("review links are off: ORVEL_SUPABASE_PUBLISHABLE_KEY was not set at build time "
            "(desktop/.env)");
    }
    if (!impl.self_exe.empty()) write_desktop_file(impl.ctx, impl.self_exe);
    if (impl.opts.attach_core) impl.assets_core = impl.opts.attach_core(impl.shell);
    impl.assets_page = std::make_unique<AssetsPage>(
        AssetsHost{impl.assets_core, impl.ctx.web_app_origin, [p = &impl] { return p->drag_paths; },
                   [p = &impl](std::function<void(std::optional<std::filesystem::path>)> done) {
                       choose_folder(*p, std::move(done));
                   },
                   [p = &impl](std::function<void()> work) { p->pool.post(std::move(work)); }});
    const auto helper = impl.self_exe.empty() ? std::filesystem::path()
                                              : impl.self_exe.parent_path() / "tundro-drive";
    if (!helper.empty() && std::filesystem::is_regular_file(helper, ec)) {
        log("the Live drive helper is here");
    } else {
        log("this build has no Live drive helper");
    }
    const std::string pubkey = trimmed(base::settings::updater_pubkey);
    // Without a key no thread is started, and run() finds updater not joinable.
    if (!pubkey.empty()) {
        UpdaterConfig config{pubkey, std::string(base::settings::updater_endpoint),
                             std::string(app_version), impl.self_exe};
        auto* p = &impl;
        // The stop token goes to the sleep hook as well as to the check itself; run() asks for a
        // stop before it joins.
        impl.updater = std::jthread([p, config](std::stop_token stop) {
            base::HttpOptions o;
            o.connect_timeout = std::chrono::seconds(30);
            o.stall_timeout = std::chrono::seconds(60);
            o.follow_redirects = true;
            const base::HttpClient http(o);
            UpdateTaskHooks hooks{
                [stop](std::chrono::seconds s) { return base::sleep_for(stop, s); },
                [p] {
                    return p->opts.core.idle_for_restart ? p->opts.core.idle_for_restart() : true;
                },
                [p] { on_main([p] { p->app->request_exit(restart_code); }); }};
            check_for_updates(config, http, hooks, stop);
        });
    } else {
        log("updates are off in this build (no TUNDRO_UPDATER_PUBKEY / TUNDRO_UPDATER_ENDPOINT)");
    }
    if (auto tray = create_tray(impl); !tray) {
        log("ORVEL Tundro failed to start: {}", tray.error());
        // setup_failed makes run() return 1 and keeps on_ready from being called.
        impl.setup_failed = true;
        impl.finish(1);
        return;
    }
    log("tray icon set up");
    if (impl.opts.start_tasks) impl.opts.start_tasks();
    impl.set_up = true;
}

}  // namespace

int run(int argc, char** argv, RunOptions options) {
    if (!options.build_context)
        options.build_context = [] { return std::expected<Context, std::string>(build_context()); };
    auto context = build_context_on_thread(options.build_context);
    if (!context) {
        // Before any window exists.
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 101;
    }
    auto impl = std::make_unique<App::Impl>();
    impl->ctx = std::move(*context);
    impl->self_exe = self_executable();
    // Kept as strings for a restart; execv needs writable pointers into them and a null at the
    // end.
    for (int i = 0; i < argc; ++i)
        impl->argv.emplace_back(argv[i]);
    auto* raw = impl.get();
    impl->restart = [raw] {
        // The installed path read at start: /proc/self/exe would name the replaced file.
        std::vector<char*> args;
        for (auto& a : raw->argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        // execv returns only if it failed; on success the new program has taken over the process
        // and the next line is not reached.
        if (!raw->self_exe.empty()) ::execv(raw->self_exe.c_str(), args.data());
        log("restart failed; exiting");
    };
    impl->opts = std::move(options);
    if (impl->opts.restart) impl->restart = impl->opts.restart;
    if (!g_application_id_is_valid(impl->ctx.identifier.c_str())) {
        std::fprintf(stderr,
                     "ORVEL Tundro failed to start: the application identifier is not valid\n");
        return 101;
    }
    // HANDLES_OPEN sends links from the command line to the open handler. A second launch with the
    // same identifier passes them to the first process by way of GApplication and then ends.
    impl->gtk = gtk_application_new(impl->ctx.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
    App app(std::move(impl));
    auto& im = app.impl();
    if (!im.opts.dispatcher) im.opts.dispatcher = std::make_shared<StandInDispatcher>(app);
    g_object_set_data(G_OBJECT(im.gtk), "tundro-app", &app);

    g_signal_connect(
        im.gtk, "startup", G_CALLBACK(+[](GApplication* gapp, gpointer data) {
            auto& impl = static_cast<App*>(data)->impl();
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                         nullptr);
            g_application_hold(gapp);  // the app lives in the tray, windows or not
            impl.web = webkit_web_context_new();
            WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl.web);
            // Both schemes are marked secure, so that what they deliver isn't treated as mixed
            // content; requests across origins are enabled for tundro alone.
            webkit_security_manager_register_uri_scheme_as_secure(sec, "tundro");
            webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "tundro");
            webkit_security_manager_register_uri_scheme_as_secure(sec, "tundro-thumb");
            // Registered before the windows below, whose pages load from tundro at once.
            webkit_web_context_register_uri_scheme(impl.web, "tundro", on_bundle_request, &impl,
                                                   nullptr);
            webkit_web_context_register_uri_scheme(impl.web, "tundro-thumb", on_thumb_request,
                                                   &impl, nullptr);
            for (const auto& [pem, host] : impl.opts.trusted_certificates) {
                GTlsCertificate* cert = g_tls_certificate_new_from_file(pem.c_str(), nullptr);
                if (!cert) continue;
                webkit_web_context_allow_tls_certificate_for_host(impl.web, cert, host.c_str());
                g_object_unref(cert);
            }
            g_signal_connect(impl.web, "download-started",
                             G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer data) {
                                 watch_download(*static_cast<App::Impl*>(data), d);
                             }),
                             &impl);
            for (const auto& cfg : impl.ctx.windows)
                create_window(impl, cfg);
            setup(impl);
            // Runs once the loop is turning, after the first activate or open, so running tells a
            // later launch from the first.
            g_idle_add(
                +[](gpointer p) -> gboolean {
                    static_cast<App::Impl*>(p)->running = true;
                    return G_SOURCE_REMOVE;
                },
                &impl);
            if (!impl.setup_failed && impl.opts.on_ready) impl.opts.on_ready(*impl.app);
        }),
        &app);
    // A second launch without a link shows the main window; the first one shows nothing.
    g_signal_connect(im.gtk, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* a = static_cast<App*>(data);
                         if (!a->impl().running) return;
                         a->show_window(std::nullopt);
                     }),
                     &app);
    g_signal_connect(im.gtk, "open",
                     G_CALLBACK(+[](GApplication*, GFile** files, gint n, gchar*, gpointer data) {
                         auto* a = static_cast<App*>(data);
                         for (gint i = 0; i < n; ++i) {
                             gchar* uri = g_file_get_uri(files[i]);
                             if (uri) a->on_url(uri);
                             g_free(uri);
                         }
                     }),
                     &app);
    // The main loop delivers these, so the handler may use ordinary code; it asks for the same
    // orderly exit as the tray. CONTINUE keeps it in place, so a second signal goes to the gate
    // and doesn't kill the process.
    for (const int sig : {SIGTERM, SIGHUP}) {
        g_unix_signal_add(
            sig,
            +[](gpointer data) -> gboolean {
                static_cast<App*>(data)->request_exit(0);
                return G_SOURCE_CONTINUE;
            },
            &app);
    }
    const int status = g_application_run(G_APPLICATION(im.gtk), argc, argv);
    // A failed setup gives 1. If GApplication failed before setup was done, its own status counts;
    // in other cases it is the code kept in exit_code.
    const int code = im.setup_failed ? 1 : (status != 0 && !im.set_up ? status : im.exit_code);
    // Both threads end before what they use is released. A stop is requested first, or the join
    // could wait for a sleeping updater. assets_page goes before assets_core, which it was built
    // on.
    im.updater.request_stop();
    if (im.updater.joinable()) im.updater.join();
    if (im.quit_task.joinable()) im.quit_task.join();
    im.assets_page.reset();
    im.assets_core.reset();
    // What the tasks handed to the main thread runs now, while the application still exists.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Work still queued from this run now carries an old number and is skipped by run_on_main,
    // even if another run in this process turns the loop again.
    ++on_main_epoch;
    // Taken out first: destroying the Assets window removes its own entry.
    const auto windows = std::move(im.windows);
    // A moved-from map isn't promised to be empty; this makes it so.
    im.windows.clear();
    // The entries stay alive in the local map while the widgets are destroyed, since signal
    // handlers still hold pointers to them.
    for (const auto& [label, w] : windows)
        gtk_widget_destroy(w->window);
    if (im.indicator) g_object_unref(im.indicator);
    if (im.web) g_object_unref(im.web);
    g_object_unref(im.gtk);
    return code;
}

}  // namespace tundro::shell
