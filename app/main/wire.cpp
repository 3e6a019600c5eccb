/*
 * Joins the shell, the core, the Live side, the page's commands and the View's emitter into one
 * running application. `wire` itself only makes a `Wired` object and puts callbacks into the
 * options. The attach step later makes the core and hands it to the side, the drive and the
 * dispatcher, and the start step then runs the emitter and the boot, so attach must come first.
 * The callbacks share `Wired` and keep it alive. Those that need the core look it up when called
 * and do nothing useful while there is none.
 */
#include "app/main/wire.h"

#include <gio/gio.h>
#include <glib.h>

#include <future>
#include <mutex>

#include "app/live/core_bindings.h"
#include "app/live/side.h"
#include "app/main/tray.h"
#include "app/shell/core_assets.h"
#include "app/view/commands.h"
#include "app/view/emitter.h"
#include "app/view/store.h"
#include "app/view/texts.h"
#include "base/build_settings.h"
#include "base/log.h"
#include "engine/drive/process.h"
#include "engine/reviewlink/client.h"

namespace tundro::app {

namespace {

using nlohmann::json;

// What commands reach of the shell, over the application handle.
class AppDesktop final : public view::Desktop {
  public:
    explicit AppDesktop(shell::App& app) : app_(app) {}

    void show_main(const std::optional<json>& payload) override {
        // The payload is captured by value, so the closure does not depend on the caller's
        // argument still being there when the main thread runs it.
        shell::on_main([this, payload] { app_.show_window(payload); });
    }
    void request_exit(int code) override {
        shell::on_main([this, code] { app_.request_exit(code); });
    }
    std::expected<void, std::string> open_uri(const std::string& uri) override {
        return app_.open_uri(uri);
    }
    std::expected<void, std::string> open_assets() override {
        // Windows are made on the main thread; a command body may run there already.
        if (g_main_context_is_owner(g_main_context_default())) return app_.open_assets();
        // On any other thread the work is posted to the main thread and this one blocks for the
        // answer. The promise can be captured by reference because `get` keeps this function from
        // returning until the value is set.
        std::promise<std::expected<void, std::string>> opened;
        auto result = opened.get_future();
        shell::on_main([this, &opened] { opened.set_value(app_.open_assets()); });
        return result.get();
    }
    std::expected<void, std::string> open_assets_at(const std::string& path) override {
        // On the main thread the call is made directly. Waiting there for work posted to the same
        // thread would never end.
        if (g_main_context_is_owner(g_main_context_default())) return app_.open_assets(path);
        std::promise<std::expected<void, std::string>> opened;
        auto result = opened.get_future();
        // The path is captured by reference too, which holds only because the caller waits below.
        shell::on_main([this, &opened, &path] { opened.set_value(app_.open_assets(path)); });
        return result.get();
    }
    std::optional<std::vector<std::string>> choose_files() override { return app_.choose_files(); }
    std::optional<std::string> choose_folder(const std::string& title) override {
        return app_.choose_folder(title);
    }
    std::expected<void, std::string> copy_text(const std::string& text) override {
        return app_.copy_text(text);
    }

  private:
    shell::App& app_;
};

// The page's commands wait here until setup has made the core; pages load only once the main
// loop runs, after setup, so nothing is expected to arrive earlier.
class LateDispatcher final : public shell::Dispatcher {
  public:
    // A null pointer is allowed and takes the commands away again, as happens at the end of the
    // run.
    void set(std::shared_ptr<shell::Dispatcher> to) {
        const std::scoped_lock lock(mutex_);
        to_ = std::move(to);
    }
    // The pointer is copied under the lock and called after the lock is released. A slow command
    // therefore blocks neither `set` nor other commands, and the copy keeps the target alive if
    // `set` replaces it in the meantime.
    void dispatch(shell::Invocation invocation, shell::Responder respond) override {
        std::shared_ptr<shell::Dispatcher> to;
        {
            const std::scoped_lock lock(mutex_);
            to = to_;
        }
        // Before setup and after the end the page still gets an answer, so its call does not stay
        // open.
        if (!to) {
            respond(shell::Answer::failure(
                "Something went wrong on ORVEL's side. Try again in a minute."));
            return;
        }
        to->dispatch(std::move(invocation), std::move(respond));
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<shell::Dispatcher> to_;
};

// The shell as the emitter sees it: each View also redraws the tray from its own transfers.
class TrayingShell final : public core::Shell {
  public:
    explicit TrayingShell(std::shared_ptr<shell::AppShell> to) : to_(std::move(to)) {}
    // The windows get the View first, then the tray is drawn from the same value, so both show the
    // same state.
    void view_changed(const nlohmann::ordered_json& v) override {
        to_->view_changed(v);
        auto drawn = tray_of(v);
        to_->tray(std::move(drawn.menu), std::move(drawn.title));
    }
    void notify(std::string_view title, std::string_view body) override {
        to_->notify(title, body);
    }
    void show(const std::optional<nlohmann::json>& request) override { to_->show(request); }
    void library_done(std::string_view transfer_id) override { to_->library_done(transfer_id); }
    void awake(bool on) override { to_->awake(on); }
    void exit(int code) override { to_->exit(code); }

  private:
    std::shared_ptr<shell::AppShell> to_;
};

// What setup made; lives as long as the shell's options. At the end the emitter goes first,
// then the Live drive's helper is told to stop and the core's tasks are asked to end.
struct Wired {
    // Kept here because the attach step reads them after `wire` has returned.
    Overrides overrides;
    // The dispatcher and the side exist from the start, so the options can refer to them before
    // there is a core. The three pointers after them are empty until the attach and start steps
    // fill them.
    std::shared_ptr<LateDispatcher> dispatcher = std::make_shared<LateDispatcher>();
    std::shared_ptr<live::Side> side = live::Side::create();
    std::shared_ptr<core::Core> core;
    std::shared_ptr<shell::AppShell> shell;
    std::unique_ptr<view::Emitter> emitter;

    ~Wired() {
        emitter.reset();
        // The shell's options may still hold the dispatcher. Emptying it lets go of the commands,
        // which hold the core and the side.
        dispatcher->set(nullptr);
        side->shutdown();
        // There is no core if the attach step never ran or was given a shell it can't use.
        if (core) core->tasks()->stop();
    }
};

// Copies the drive's state into the View's own types, so the result holds no reference into the
// main state. It does no locking of its own. The braces fill fields by position, so their order
// must follow the declarations of those types.
view::DriveWide drive_wide(const projects::MainState& main) {
    const auto& d = main.drive;
    view::DriveWide wide;
    wide.cache = {d.cache.path, d.cache.used_bytes, d.cache.limit_bytes, d.cache.over_cap};
    for (const auto& n : d.notices)
        wide.notices.push_back({n.project_id, n.path, n.kind, n.op, n.reason, n.by, n.new_path});
    wide.error = d.error;
    wide.needs_permission = d.needs_permission;
    wide.unsupported = d.unsupported;
    wide.down = d.down;
    return wide;
}

view::MainSide main_side(const std::shared_ptr<live::Side>& side) {
    // The address stays valid because the function beside it holds a share of the side. That
    // function asks for the helper at each call, since `use_drive` can put another in its place.
    return view::MainSide{&side->main(),
                          [side]() -> std::shared_ptr<const drive::DriveHelper> {
                              return side->drive()->drive_helper();
                          },
                          drive_wide};
}

// The helper beside the program (none when the program's path is unknown).
std::optional<std::filesystem::path> helper_program(const Overrides& overrides) {
    std::filesystem::path exe;
    if (overrides.executable) {
        exe = *overrides.executable;
    } else {
        std::error_code ec;
        // With an error code this call does not throw. If the link can't be read the path comes
        // back empty, and the search goes on with that.
        exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    }
    return drive::find_program(exe);
}

live::HelperRef find_helper(const std::optional<std::filesystem::path>& program) {
    // A missing program still gives a helper object, one that stands for "not installed", so the
    // drive never gets a null pointer from here.
    if (!program) return std::make_shared<drive::NoHelper>();
    return std::make_shared<drive::ProcessHelper>(
        *program, [](const std::string& line) { base::log("drive: {}", line); });
}

std::optional<Endpoints> endpoints(const Overrides& overrides) {
    // Endpoints given by a test win before the key is looked at, so a test run does not need a key
    // in the build.
    if (overrides.endpoints) return overrides.endpoints;
    // The shell has logged why review links are off when the key is blank.
    const auto key = base::settings::supabase_publishable_key;
    // A key made only of spaces, tabs and line ends counts as blank. Then there are no endpoints
    // at all, rather than endpoints with a useless key.
    if (key.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
    return Endpoints::from_settings();
}

std::shared_ptr<core::Core> make_core(shell::App& app, std::shared_ptr<core::Shell> shell,
                                      const Wired& wired) {
    const auto& overrides = wired.overrides;
    // One keychain serves both the sessions of links and the account's session, so an override
    // replaces the storage of both.
    std::shared_ptr<Keychain> keychain = overrides.keychain;
    if (!keychain) keychain = std::make_shared<SecretServiceKeychain>(app.identifier());
    core::Config config;
    config.shell = std::move(shell);
    config.data_dir = app.data_dir();
    // An unreadable autostart entry counts as "no".
    config.launch_at_login = view::Autostart::for_user().registered().value_or(false);
    config.endpoints = endpoints(overrides);
    config.link_sessions = std::make_shared<KeychainSessions>(keychain);
    // The argument of `value_or` is worked out in every case, so the settings are read even when a
    // test has given its own value.
    config.session = {overrides.workos.value_or(auth::WorkOs::from_settings()), keychain, {}};
    // The core gets a function, not an open store, and so decides when to open it. The error text
    // is passed on as it is, and the store's pointer is converted by hand because the core knows
    // only the `AppStore` interface.
    config.open_store = [](const std::filesystem::path& dir)
        -> std::expected<std::unique_ptr<core::AppStore>, std::string> {
        auto store = view::Store::open(dir);
        if (!store) return std::unexpected(std::move(store.error()));
        return std::unique_ptr<core::AppStore>(std::move(*store));
    };
    config.notification = view::notification;
    config.transfer_ui = base::settings::transfer_ui;
    // The main-window side answers the account's changes and gives the drive locks back.
    config.account_hooks = wired.side;
    config.lock_release = wired.side;
    return core::Core::create(std::move(config));
}

}  // namespace

// Every field is filled only if it is empty, so a caller can replace one step and keep the rest. A
// caller that brings its own attach step leaves `Wired` without a core, and the callbacks here
// have to cope with that.
shell::RunOptions wire(shell::RunOptions options, Overrides overrides) {
    // The callbacks stored in the options share this object. It ends when the last of them is
    // dropped, and its destructor then does the shutdown.
    auto wired = std::make_shared<Wired>();
    wired->overrides = std::move(overrides);
    if (!options.dispatcher) options.dispatcher = wired->dispatcher;
    // One search: the shell's start-up log says what the drive will use.
    const auto helper = helper_program(wired->overrides);
    if (!options.drive_helper) options.drive_helper = [helper] { return helper; };
    if (!options.attach_core) {
        options.attach_core =
            [wired,
             helper](std::shared_ptr<core::Shell> shell) -> std::shared_ptr<shell::AssetsCore> {
            // The application handle is only on `AppShell`. Any other shell gives null here and
            // leaves the core unset, so the start step then does nothing.
            auto app_shell = std::dynamic_pointer_cast<shell::AppShell>(shell);
            if (!app_shell) return nullptr;
            shell::App& app = app_shell->app();
            wired->shell = app_shell;
            wired->core = make_core(app, shell, *wired);
            // The core and the side need each other. The core was made with the side as its hooks,
            // and now the side gets the finished core. The drive comes after that, because its
            // uploader takes both.
            wired->side->attach(wired->core);
            wired->side->use_drive(
                find_helper(helper),
                live::core_uploader(wired->core, wired->side->drive(), wired->side->main()));
            view::Handles handles{wired->core, std::make_shared<AppDesktop>(app),
                                  main_side(wired->side)};
            handles.side = wired->side;
            // The commands are set last, so the first one to get through finds the core, the side
            // and the drive in place.
            wired->dispatcher->set(std::make_shared<view::Commands>(std::move(handles)));
            return std::make_shared<shell::CoreAssets>(wired->core);
        };
    }
    if (!options.start_tasks) {
        options.start_tasks = [wired] {
            if (!wired->core) return;
            // The emitter stops when the main loop has ended: a View it hands over later would
            // reach a tray icon and windows the shell has already taken down.
            if (GApplication* running = g_application_get_default()) {
                // The handler holds only a weak pointer. A shared one would keep `Wired` alive for
                // as long as the application object keeps the connection, and would delay its
                // shutdown. If `Wired` is already gone, the handler does nothing.
                g_signal_connect_data(
                    running, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                        if (const auto w = static_cast<std::weak_ptr<Wired>*>(data)->lock())
                            w->emitter.reset();
                    }),
                    new std::weak_ptr<Wired>(wired),
                    [](gpointer data, GClosure*) {
                        // GLib calls this when it drops the connection, and it frees the weak
                        // pointer allocated above.
                        delete static_cast<std::weak_ptr<Wired>*>(data);
                    },
                    GConnectFlags{});
            }
            // The emitter must exist before the wake that follows, so that there is something to
            // send the first View.
            wired->emitter = std::make_unique<view::Emitter>(
                wired->core, std::make_shared<TrayingShell>(wired->shell), main_side(wired->side));
            // The first View goes out as soon as the emitter runs.
            wired->core->wake_view();
            // Boot after the emitter: the session, what the last run left, the links.
            wired->core->tasks()->spawn([core = wired->core](std::stop_token) { core->boot(); });
        };
    }
    // This is a reference, so the callbacks set below land in the options that are returned.
    auto& link = options.core;
    // The core does not exist yet when `wire` runs, so each callback fetches it at the time of the
    // call and checks it for null.
    const auto core = [wired] { return wired->core; };
    if (!link.quit) {
        link.quit = [core](int code) {
            const auto c = core();
            // Without a core the answer is false. Otherwise it is whatever the core says about the
            // exit code.
            return c && c->quit(code);
        };
    }
    if (!link.pause_all) {
        link.pause_all = [core] {
            if (auto c = core()) c->pause_all();
        };
    }
    if (!link.resume_all) {
        link.resume_all = [core] {
            if (auto c = core()) c->resume_all();
        };
    }
    // The side is made together with `Wired`, so the callbacks that use it need no null check.
    const auto side = [wired] { return wired->side; };
    if (!link.idle_for_restart) {
        link.idle_for_restart = [side] { return side()->idle_for_restart(); };
    }
    if (!link.thumb_bytes) {
        link.thumb_bytes = [side](const std::string& key) { return side()->thumb_bytes(key); };
    }
    if (!link.on_callback) {
        link.on_callback = [core](const std::string& url) {
            if (auto c = core()) c->on_callback(url);
        };
    }
    if (!link.set_workspace) {
        link.set_workspace = [side](const std::string& id) { return side()->set_workspace(id); };
    }
    if (!link.set_error_notice) {
        // The notice replaces nothing in the shell: the text goes to the core as an "error" notice
        // and is dropped if there is no core.
        link.set_error_notice = [core](const std::string& text) {
            if (auto c = core()) c->set_notice(core::Notice{"error", text, std::nullopt});
        };
    }
    return options;
}

}  // namespace tundro::app
