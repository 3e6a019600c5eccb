// Start-up: the application built from its context, setup (desktop entry, core, Assets page,
// updater, tray, the core's tasks), the run of the main loop and what ends after it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <fstream>

#include "app/shell/app_impl.h"
#include "app/shell/log.h"
#include "app/shell/updater.h"
#include "base/build_settings.h"
#include "base/sync.h"

namespace tundro::shell {
namespace {

// Blank text gives an empty string, so a build setting made only of spaces or line ends counts as
// not set.
std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// Gives an empty path when the link cannot be read. Callers test for that and then skip the
// desktop entry, the search for the helper beside the program and the exec on restart.
std::filesystem::path self_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

// Registers this executable as the handler of links whose scheme is the application's identifier.
// Returns true when the entry is already right or has been replaced, false when writing or
// renaming fails; setup carries on either way.
bool write_desktop_file(const Context& ctx, const std::filesystem::path& exe) {
    // Exec quoting as the desktop entry format wants it.
    std::string quoted = "\"";
    for (const char c : exe.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        quoted += c;
    }
    quoted += "\"";
    const std::string content =
        "[Desktop Entry]\nType=Application\nName=" + std::string(product_name) +
        "\nExec=" + quoted + " %u\nNoDisplay=true\nMimeType=x-scheme-handler/" + ctx.identifier +
        ";\n";
    const auto dir = std::filesystem::path(g_get_user_data_dir()) / "applications";
    const auto file = dir / (ctx.identifier + ".desktop");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An entry with the same content is left alone, so an ordinary start does not touch the file;
    // a moved executable changes the Exec line and leads to a rewrite.
    std::ifstream old(file);
    if (old) {
        const std::string before{std::istreambuf_iterator<char>(old), {}};
        if (before == content) return true;
    }
    const auto temp = file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << content;
        if (!out) return false;
    }
    // The block above ends first so that the stream is closed before the rename, which replaces
    // the old entry in one step within the same folder.
    return std::rename(temp.c_str(), file.c_str()) == 0;
}

// Runs once from the startup handler, after the windows are made. The core is attached before the
// Assets page that receives it, and the core's tasks start only when the tray exists. A tray
// failure returns early with set_up still false.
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
    // The callbacks keep a plain pointer to the Impl, so the page must not outlive it; run()
    // resets the page after the main loop.
    impl.assets_page = std::make_unique<AssetsPage>(
        AssetsHost{impl.assets_core, impl.ctx.web_app_origin, [p = &impl] { return p->drag_paths; },
                   [p = &impl](std::function<void(std::optional<std::filesystem::path>)> done) {
                       choose_save_folder(*p, std::move(done));
                   },
                   [p = &impl](std::function<void()> work) { p->pool.post(std::move(work)); }});
    // The wiring's answer when there is one: it is the helper the drive will start.
    std::optional<std::filesystem::path> helper;
    if (impl.opts.drive_helper) {
        helper = impl.opts.drive_helper();
    } else if (!impl.self_exe.empty()) {
        // The error_code overload keeps a failed lookup from throwing; it then counts as no
        // helper.
        auto beside = impl.self_exe.parent_path() / "tundro-drive";
        if (std::filesystem::is_regular_file(beside, ec)) helper = std::move(beside);
    }
    if (helper) {
        log("the Live drive helper is here");
    } else {
        log("this build has no Live drive helper");
    }
    // An empty key means no updater thread at all; run() therefore checks joinable() before it
    // joins.
    const std::string pubkey = trimmed(base::settings::updater_pubkey);
    if (!pubkey.empty()) {
        UpdaterConfig config{pubkey, std::string(base::settings::updater_endpoint),
                             std::string(app_version), impl.self_exe};
        auto* p = &impl;
        // The thread takes its own copy of config, as the local one is gone when this block ends.
        // It reaches the Impl through a pointer, which is why run() joins it before taking
        // anything down.
        impl.updater = std::jthread([p, config](std::stop_token stop) {
            base::HttpOptions o;
            o.connect_timeout = std::chrono::seconds(30);
            o.stall_timeout = std::chrono::seconds(60);
            o.follow_redirects = true;
            const base::HttpClient http(o);
            // The hooks let the update check wait with the stop token, ask whether a restart may
            // happen now (yes when the core gives no hook) and request the restart. That request
            // goes through on_main because this code runs on the updater's thread.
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
    // Without a tray there is nothing to reach the hidden windows from, so this ends the start:
    // setup_failed makes run() return 1 and keeps on_ready from being called.
    if (auto tray = create_tray(impl); !tray) {
        log("ORVEL Tundro failed to start: {}", tray.error());
        impl.setup_failed = true;
        impl.finish(1);
        return;
    }
    log("tray icon set up");
    if (impl.opts.start_tasks) impl.opts.start_tasks();
    impl.set_up = true;
}

}  // namespace

// Builds the context, then the application, runs the main loop and takes everything down in order.
// A bad context or identifier returns 101 before GTK's application exists; otherwise the result is
// chosen after the loop.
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
    for (int i = 0; i < argc; ++i)
        impl->argv.emplace_back(argv[i]);
    // The pointer stays good after impl moves into the App, since moving a unique_ptr leaves the
    // object where it is.
    auto* raw = impl.get();
    impl->restart = [raw] {
        // The installed path read at start: /proc/self/exe would name the replaced file.
        std::vector<char*> args;
        for (auto& a : raw->argv)
            args.push_back(a.data());
        // execv reads the arguments up to a null pointer. It returns only on failure, so the log
        // line below is reached then or when no path is known.
        args.push_back(nullptr);
        if (!raw->self_exe.empty()) ::execv(raw->self_exe.c_str(), args.data());
        log("restart failed; exiting");
    };
    impl->opts = std::move(options);
    // Must follow the move above: options has been emptied by then, and a hook given by the caller
    // replaces the default exec.
    if (impl->opts.restart) impl->restart = impl->opts.restart;
    if (!g_application_id_is_valid(impl->ctx.identifier.c_str())) {
        std::fprintf(stderr,
                     "ORVEL Tundro failed to start: the application identifier is not valid\n");
        return 101;
    }
    impl->gtk = gtk_application_new(impl->ctx.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
    App app(std::move(impl));
    auto& im = app.impl();
    if (!im.opts.dispatcher) im.opts.dispatcher = stand_in_dispatcher(app);
    g_object_set_data(G_OBJECT(im.gtk), "tundro-app", &app);

    // GApplication emits this in the first instance only; a later launch passes its activation or
    // links to that one. The schemes, certificates and download handler are set before any window
    // is made, so the first page load already finds them.
    g_signal_connect(
        im.gtk, "startup", G_CALLBACK(+[](GApplication* gapp, gpointer data) {
            auto& impl = static_cast<App*>(data)->impl();
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                         nullptr);
            g_application_hold(gapp);  // the app lives in the tray, windows or not
            impl.web = webkit_web_context_new();
            WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl.web);
            webkit_security_manager_register_uri_scheme_as_secure(sec, "tundro");
            webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "tundro");
            webkit_security_manager_register_uri_scheme_as_secure(sec, "tundro-thumb");
            webkit_web_context_register_uri_scheme(impl.web, "tundro", on_bundle_request, &impl,
                                                   nullptr);
            webkit_web_context_register_uri_scheme(impl.web, "tundro-thumb", on_thumb_request,
                                                   &impl, nullptr);
            // Each certificate is accepted for its own host only, and a file that cannot be read
            // is skipped without stopping the start.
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
            // The first launch's own activation comes right after this handler, before the loop
            // turns, so it finds running still false and shows no window. Setting the flag here
            // directly would make every start open the main window.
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
                         // There is no check of running here, so a link that launches the
                         // application is handled as well.
                         for (gint i = 0; i < n; ++i) {
                             gchar* uri = g_file_get_uri(files[i]);
                             if (uri) a->on_url(uri);
                             g_free(uri);
                         }
                     }),
                     &app);
    // GLib delivers these in the main loop and not inside a signal handler, so the callback may
    // call ordinary code. G_SOURCE_CONTINUE keeps the source, so a repeated signal comes here
    // again.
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
    // A failed setup gives 1. A non-zero status counts only if setup never completed: status 1
    // with set_up false returns 1, but with set_up true the result is exit_code.
    const int code = im.setup_failed ? 1 : (status != 0 && !im.set_up ? status : im.exit_code);
    // The updater goes first because its hooks use the Impl and post to the main thread; whatever
    // it posted before the join is run by the loop further down.
    im.updater.request_stop();
    if (im.updater.joinable()) im.updater.join();
    im.assets_page.reset();
    im.assets_core.reset();
    // What the tasks handed to the main thread runs now, while the application still exists.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    im.shell->detach();
    next_main_epoch();
    // Taken out first: destroying the Assets window removes its own entry.
    const auto windows = std::move(im.windows);
    // A moved-from container may hold anything valid; clearing it makes the entry removal during
    // destruction work on an empty one.
    im.windows.clear();
    for (const auto& [label, w] : windows)
        gtk_widget_destroy(w->window);
    // The indicator and web context are made during startup, so a launch that only handed over to
    // a running instance has neither.
    if (im.indicator) g_object_unref(im.indicator);
    if (im.web) g_object_unref(im.web);
    g_object_unref(im.gtk);
    return code;
}

}  // namespace tundro::shell
