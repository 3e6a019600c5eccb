// App: its window operations (show, popover, close, focus), the exit gate's quit path, page
// events and what tests read back; and on_main, the hand-over to the main thread.
#include "app/shell/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

#include "app/shell/app_impl.h"
#include "app/shell/log.h"

namespace tundro::shell {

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
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_on_main, boxed, drop);
    g_source_attach(source, main);
    g_source_unref(source);
}

void next_main_epoch() {
    ++on_main_epoch;
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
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

bool App::close_window(const std::string& label) {
    auto* w = impl_->window(label);
    if (!w || (label != "main" && label != "popover")) return false;
    gtk_widget_hide(w->window);
    dock_policy_closing(false);
    return true;
}

void App::focus_out(const std::string& label) {
    if (label != "popover") return;
    if (auto* w = impl_->window(label)) gtk_widget_hide(w->window);
}

void App::request_exit(std::optional<int> code) {
    switch (impl_->gate.on_exit_request(code)) {
        case ExitDecision::refuse:
            return;
        case ExitDecision::let_through:
            impl_->finish(*code);
            return;
        case ExitDecision::start_quit_task: {
            // The core's quit task comes back through Shell::exit, which the gate then lets
            // through; nothing here waits for it, so a second quit ends the process at once.
            const auto& quit = impl_->opts.core.quit;
            if (quit && quit(*code)) return;
            log("quit: transfers saved; exiting");
            impl_->finish(*code);
            return;
        }
    }
}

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
            if (error) {
                if (data) log("{} event: {}", static_cast<const char*>(data), error->message);
                g_error_free(error);
            }
        },
        event == "view" ? const_cast<char*>("view") : nullptr);
}

void App::evaluate(const std::string& label, const std::string& script,
                   std::function<void(std::expected<std::string, std::string>)> done) {
    auto* w = impl_->window(label);
    if (!w) {
        done(std::unexpected("no window " + label));
        return;
    }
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
}  // namespace tundro::shell
