// The application's state behind App, shared by the files of the shell that talk to GTK and
// WebKit. Reached on the main thread only, unless a field says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/shell/app.h"
#include "app/shell/assets_page.h"
#include "app/shell/quit.h"
#include "base/pool.h"

namespace tundro::shell {

// The world the bridge's privileged half runs in; pages never see it.
inline constexpr const char* bridge_world = "tundro-bridge";

struct WindowEntry {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    App::Impl* impl = nullptr;
    bool dragging = false;
};

struct App::Impl {
    Context ctx;
    RunOptions opts;
    std::function<void()> restart;
    App* app = nullptr;
    GtkApplication* gtk = nullptr;
    WebKitWebContext* web = nullptr;
    std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
    QuitGate gate;
    int exit_code = 0;
    std::jthread updater;
    base::Pool pool{4};
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::mutex tray_mutex;  // held while the tray's last shown state is compared and applied
    std::optional<TrayShown> tray_shown;
    std::vector<TrayItem> items_shown;
    std::shared_ptr<AppShell> shell;
    std::unique_ptr<Awake> awake;
    std::shared_ptr<AssetsCore> assets_core;
    std::unique_ptr<AssetsPage> assets_page;
    std::vector<std::filesystem::path> drag_paths;  // the last drag over the Assets window
    std::vector<std::pair<std::string, std::string>> notifications;  // the last shown, for tests
    std::filesystem::path self_exe;
    std::vector<std::string> argv;
    bool set_up = false;
    bool setup_failed = false;
    bool running = false;
    bool exiting = false;  // the main loop runs: activations now come from later launches

    WindowEntry* window(std::string_view label) {
        const auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    PageOrigin origin_of(WebKitWebView* view) const {
        const char* uri = webkit_web_view_get_uri(view);
        const std::string u = uri ? uri : "";
        const std::string local = std::string(bundle_origin) + "/";
        if (u.starts_with(local)) return {true, {}};
        return {false, u};
    }

    void finish(int code) {
        // The first exit that goes through decides the code.
        if (std::exchange(exiting, true)) return;
        // A restart that comes back (the new executable did not start) ends the process.
        if (code == restart_code) restart();
        exit_code = code == restart_code ? 0 : code;
        g_application_quit(G_APPLICATION(gtk));
    }

    void notify(const std::string& title, const std::string& body);
};

// A web view in the app's context with the content manager given (taken over): developer
// extras only in debug builds, no windows opened by script, the dark background.
inline WebKitWebView* new_web_view(App::Impl& impl, WebKitUserContentManager* ucm) {
    WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web,
                                     "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    const GdkRGBA bg{0x0a / 255.0, 0x0a / 255.0, 0x0a / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &bg);
    return view;
}

// Runs work handed over with on_main only while this run lasts: called once the main loop ended.
void next_main_epoch();

// The bridge's message handler, shared by every window.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer window_entry);

// The handlers of the two schemes and the pages' navigation policy.
void on_bundle_request(WebKitURISchemeRequest* request, gpointer impl);
void on_thumb_request(WebKitURISchemeRequest* request, gpointer impl);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer);

// A configured window, hidden, with its page loading.
void create_window(App::Impl& impl, const WindowConfig& cfg);
// The tray icon with its first menu.
std::expected<void, std::string> create_tray(App::Impl& impl);
// What answers the pages when no dispatcher is given.
std::shared_ptr<Dispatcher> stand_in_dispatcher(App& app);
// The "Save to" folder picker over the Assets window; answers a local folder or none.
void choose_save_folder(App::Impl& impl,
                        std::function<void(std::optional<std::filesystem::path>)> done);

// The Assets window: created on first use, brought forward afterwards.
std::expected<void, std::string> open_assets(App::Impl& impl, std::optional<std::string> path);
// Handles a finished download of the Assets window's page, wherever WebKit reports it.
void watch_download(App::Impl& impl, WebKitDownload* download);

}  // namespace tundro::shell
