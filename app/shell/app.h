// The desktop application: start-up, the two windows with their pages, the bridge and its
// permission check, the two schemes, the tray icon and menu, deep links, keep-awake, the quit
// path and the updater. The only part of the program that knows GTK and WebKit.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/ports.h"
#include "app/shell/assets_page.h"
#include "app/shell/context.h"
#include "app/shell/dispatcher.h"
#include "app/shell/placement.h"
#include "app/shell/tray_menu.h"

namespace tundro::shell {

// What the shell asks of the application core. Each is optional; a missing one does nothing
// (and `idle_for_restart` answers yes, `thumb_bytes` none, `quit` false).
struct CoreLink {
    // Starts the core's quit task (pause every job, wait until none runs or 5 s passed, then
    // Shell::exit with the code); false when it did not start, and the shell exits itself.
    std::function<bool(int code)> quit;
    std::function<bool()> idle_for_restart;
    std::function<std::optional<std::string>(const std::string& key)> thumb_bytes;
    std::function<void()> pause_all;
    std::function<void()> resume_all;
    std::function<void(const std::string& url)> on_callback;
    std::function<std::expected<void, std::string>(const std::string& workspace)> set_workspace;
    std::function<void(const std::string& text)> set_error_notice;
};

class App;
class AppShell;

struct RunOptions {
    std::function<std::expected<Context, std::string>()> build_context;  // default: generated
    std::shared_ptr<Dispatcher> dispatcher;                              // default: stand-in
    CoreLink core;
    // Called on the main thread once setup has finished (tests drive the app from here).
    std::function<void(App&)> on_ready;
    // The restart after an update; default: the installed executable again, in this process.
    std::function<void()> restart;
    // Setup's step that makes the core over the shell; answers what the Assets window's
    // commands use of it (none: nobody is signed in).
    std::function<std::shared_ptr<AssetsCore>(std::shared_ptr<tundro::core::Shell>)> attach_core;
    // Setup's last step, once the tray is up: starts the core's own tasks (the View's emitter).
    std::function<void()> start_tasks;
    // Test runs only: a certificate (PEM file) the web views accept for a host.
    std::vector<std::pair<std::filesystem::path, std::string>> trusted_certificates;
    // Where the Live drive helper is, as the app's wiring found it (none: not found); when
    // unset, setup looks beside this executable.
    std::function<std::optional<std::filesystem::path>()> drive_helper;
};

// Builds and runs the application; answers the process's exit code.
int run(int argc, char** argv, RunOptions options = {});

// The desktop as the core reaches it; every operation may come from any thread.
class AppShell final : public core::Shell {
  public:
    explicit AppShell(App& app) : app_(app), live_(std::make_shared<App*>(&app)) {}
    void view_changed(const nlohmann::ordered_json& view) override;
    void notify(std::string_view title, std::string_view body) override;
    void show(const std::optional<nlohmann::json>& request) override;
    void library_done(std::string_view transfer_id) override;
    std::expected<void, std::string> open_uri(std::string_view uri) override;
    void awake(bool on) override;
    // Ends the process with the code, through the exit gate (the quit task's last step).
    void exit(int code) override;
    // The tray's content from the View's transfers, until the View's own texts exist.
    void tray(TrayMenu menu, std::optional<std::string> title);
    App& app() const { return app_; }
    // The run has ended: what the core hands over afterwards is dropped. Main thread only.
    void detach() { *live_ = nullptr; }

  private:
    // Runs `fn` on the main thread while the application still runs.
    void on_app(std::function<void(App&)> fn);

    App& app_;
    std::shared_ptr<App*> live_;  // read and cleared on the main thread only
};

// Keep-awake while transfers run: an inhibitor of suspend (not of the screen's lock) held
// through GTK. It counts as on only while the inhibitor is held, so a refused request is tried
// again at the next one. Call on the main thread.
class Awake {
  public:
    explicit Awake(App& app) : app_(app) {}
    ~Awake();
    void set(bool on);

  private:
    App& app_;
    unsigned cookie_ = 0;   // the held inhibitor; 0: none
    bool refused_ = false;  // the last request was refused: said once until one holds
};

class App {
  public:
    struct Impl;
    explicit App(std::unique_ptr<Impl> impl);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Window operations; call on the main thread.
    void show_window(std::optional<nlohmann::json> payload);
    void toggle_popover(const IconRect& icon);
    void dock_policy_closing(bool assets_closing);
    bool visible(const std::string& label) const;
    bool close_window(const std::string& label);  // as the window manager asks; true: refused
    void focus_out(const std::string& label);
    void on_url(const std::string& url);
    void on_menu(const std::string& id);
    // An exit request, with or without a code, through the exit gate.
    void request_exit(std::optional<int> code);
    void emit(const std::string& label, const std::string& event,
              const nlohmann::ordered_json& payload);

    // For tests: the tray as last built, a page script run in the window's page (its JSON
    // answer or the error), and a PNG of a window's page.
    std::vector<TrayItem> tray_items_shown() const;
    std::optional<std::string> tray_title_shown() const;
    std::string tray_bus_path() const;
    void evaluate(const std::string& label, const std::string& script,
                  std::function<void(std::expected<std::string, std::string>)> done);
    void snapshot(const std::string& label, const std::filesystem::path& png,
                  std::function<void(bool)> done);
    void* window_handle(const std::string& label) const;  // GtkWindow*
    // The Assets window, opened at the web application's path or brought forward.
    std::expected<void, std::string> open_assets(std::optional<std::string> path = {});
    // The address the window's page shows; empty without the window.
    std::string page_url(const std::string& label) const;
    // For tests: the notifications shown (title, body) and the paths a drag carried.
    std::vector<std::pair<std::string, std::string>> notifications_shown() const;
    void set_drag_paths(std::vector<std::filesystem::path> paths);
    AppShell& shell();
    Awake& awake();
    // The pickers over the main window; called off the main thread, they wait for the user.
    // None when cancelled.
    std::optional<std::vector<std::string>> choose_files();
    std::optional<std::string> choose_folder(const std::string& title);
    // Hands an address to the system's default handler.
    std::expected<void, std::string> open_uri(const std::string& uri);
    // Puts the text on the system clipboard (from any thread; set on the main thread).
    std::expected<void, std::string> copy_text(const std::string& text);
    // The application identifier, and its data folder (not created here).
    std::string identifier() const;
    std::filesystem::path data_dir() const;

    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the main thread (at once when called there).
void on_main(std::function<void()> fn);

}  // namespace tundro::shell
