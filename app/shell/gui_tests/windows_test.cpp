// The real application under Xvfb: start-up, windows, the quit path and deep links from a
// second launch.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/shell/gui_tests/gui.h"
#include "app/shell/quit.h"

namespace tundro::shell {
namespace {

using namespace std::chrono_literals;

bool shown(App& app, const char* label) {
    return app.visible(label);
}

TEST(StartUp, HiddenWindowsAndLogLinesInOrder) {
    gui::StderrCapture err;
    bool main_hidden = false, popover_hidden = false, both_exist = false;
    const int code = gui::run_app({}, [&](App& app) {
        both_exist = app.window_handle("main") && app.window_handle("popover");
        main_hidden = !shown(app, "main");
        popover_hidden = !shown(app, "popover");
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(both_exist);
    EXPECT_TRUE(main_hidden);
    EXPECT_TRUE(popover_hidden);
    const std::string log = err.text();
    const char* lines[] = {
        "[orvel-tundro] review links are off: ORVEL_SUPABASE_PUBLISHABLE_KEY was not set at build "
        "time (desktop/.env)\n",
        "[orvel-tundro] this build has no Live drive helper\n",
        "[orvel-tundro] updates are off in this build (no TUNDRO_UPDATER_PUBKEY / "
        "TUNDRO_UPDATER_ENDPOINT)\n",
        "[orvel-tundro] tray icon set up\n",
        "[orvel-tundro] quit: transfers saved; exiting\n",
    };
    std::size_t at = 0;
    for (const char* line : lines) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "in\n" << log;
        at = found;
    }
}

TEST(StartUp, ContextThatCannotBeBuiltExits101) {
    gui::StderrCapture err;
    bool ready = false;
    RunOptions options;
    options.build_context = [] {
        return std::expected<Context, std::string>(std::unexpected("bad table"));
    };
    options.on_ready = [&](App&) { ready = true; };
    char arg0[] = "orvel-transfer";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(run(1, argv, options), 101);
    EXPECT_FALSE(ready);
    EXPECT_NE(err.text().find("failed during its creation"), std::string::npos);
    EXPECT_EQ(err.text().find("tray icon set up"), std::string::npos);
}

// Setup writes the desktop entry that makes this program the handler of its own scheme.
TEST(StartUp, WritesTheSchemeHandlerEntry) {
    gui::run_app({}, [](App&) {});
    const auto entry = std::filesystem::path(g_get_user_data_dir()) / "applications" /
                       (build_context().identifier + ".desktop");
    std::ifstream in(entry);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/" + build_context().identifier + ";\n"),
              std::string::npos)
        << text;
    // The link reaches the program as its argument.
    EXPECT_NE(text.find("\nExec=\"" + std::filesystem::read_symlink("/proc/self/exe").string() +
                        "\" %u\n"),
              std::string::npos)
        << text;
}

TEST(Windows, CloseHidesAndFocusLossHidesThePopover) {
    bool closed_hidden = false, still_there = false, popover_shown = false, popover_hid = false,
         popover_closed = false;
    gui::run_app({}, [&](App& app) {
        auto* main = GTK_WINDOW(app.window_handle("main"));
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::wait_for([&] { return shown(app, "main"); }));
        gtk_window_close(main);  // as the window manager's close button
        closed_hidden = gui::wait_for([&] { return !shown(app, "main"); });
        still_there = app.window_handle("main") != nullptr;

        app.toggle_popover({200, 0, 24, 24, true});
        popover_shown = gui::wait_for([&] { return shown(app, "popover"); });
        gui::page_ready(app, "popover");
        // The popover's page draws nothing until its first View; capture it once drawn.
        EXPECT_TRUE(gui::drawn(app, "popover", ".popover .pop-quit"));
        // Another window takes the focus: the popover goes.
        GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(other);
        gtk_window_present(GTK_WINDOW(other));
        popover_hid = gui::wait_for([&] { return !shown(app, "popover"); }, 20s);
        gtk_widget_destroy(other);

        app.toggle_popover({200, 0, 24, 24, true});
        gui::wait_for([&] { return shown(app, "popover"); });
        gtk_window_close(GTK_WINDOW(app.window_handle("popover")));
        popover_closed = gui::wait_for([&] { return !shown(app, "popover"); });
    });
    EXPECT_TRUE(closed_hidden);
    EXPECT_TRUE(still_there);
    EXPECT_TRUE(popover_shown);
    EXPECT_TRUE(popover_hid);
    EXPECT_TRUE(popover_closed);
}

TEST(Windows, MainWindowScreenshot) {
    std::filesystem::path shot;
    std::string wordmark;
    gui::run_app({}, [&](App& app) {
        app.show_window(std::nullopt);
        ASSERT_TRUE(gui::page_ready(app, "main"));
        // Nobody is signed in: the first-run screen, drawn once the first View came.
        ASSERT_TRUE(gui::drawn(app, "main", ".first-run img.lockup"));
        // The first-run screen's wordmark comes from the bundle and decodes.
        wordmark = gui::eval(app, "main",
                             "const i = document.querySelector('img.lockup');"
                             "return i ? i.naturalWidth + 'x' + i.naturalHeight : 'none';")
                       .value_or("no answer");
        shot = gui::save_snapshot(app, "main", "main-window");
    });
    EXPECT_EQ(wordmark, R"("132x24")");
    ASSERT_FALSE(shot.empty());
    std::cerr << "screenshot: " << shot << "\n";
}

// The popover's window is as tall as its card: nothing is drawn below it.
TEST(Windows, PopoverWindowFitsItsCard) {
    std::string card, page_handler;
    int width = 0, height = 0, shot_width = 0, shot_height = 0;
    gui::run_app({}, [&](App& app) {
        app.toggle_popover({200, 0, 24, 24, true});
        ASSERT_TRUE(gui::wait_for([&] { return shown(app, "popover"); }));
        ASSERT_TRUE(gui::page_ready(app, "popover"));
        ASSERT_TRUE(gui::drawn(app, "popover", ".popover .pop-quit"));
        card = gui::eval(app, "popover",
                         "const c = document.querySelector('.popover');"
                         "return c.offsetWidth + 'x' + (c.offsetTop + c.offsetHeight);")
                   .value_or("no answer");
        // Only the bridge's world reports the size; the page cannot.
        page_handler = gui::eval(app, "popover",
                                 "return typeof (window.webkit && window.webkit.messageHandlers &&"
                                 "  window.webkit.messageHandlers.tundroSize);")
                           .value_or("no answer");
        auto* pop = GTK_WINDOW(app.window_handle("popover"));
        // The window takes the size first, the page's viewport after it; the capture is the
        // viewport's.
        gui::wait_for([&] {
            gtk_window_get_size(pop, &width, &height);
            const std::string size =
                "\"" + std::to_string(width) + "x" + std::to_string(height) + "\"";
            return size == card &&
                   gui::eval(app, "popover", "return innerWidth + 'x' + innerHeight;") == size;
        });
        const auto shot = gui::save_snapshot(app, "popover", "popover");
        cairo_surface_t* png = cairo_image_surface_create_from_png(shot.c_str());
        shot_width = cairo_image_surface_get_width(png);
        shot_height = cairo_image_surface_get_height(png);
        cairo_surface_destroy(png);
    });
    EXPECT_EQ("\"" + std::to_string(width) + "x" + std::to_string(height) + "\"", card);
    EXPECT_LT(height, 420);  // an empty popover is far shorter than the window's first size
    EXPECT_EQ(page_handler, R"("undefined")");
    EXPECT_EQ(shot_width, width);
    EXPECT_EQ(shot_height, height);
}

// The core's side of quitting as the shell meets it: each quit starts a task that, once let
// go (at once unless held), asks the shell to exit with its code, as Core::quit does.
class CoreQuit {
  public:
    explicit CoreQuit(RunOptions& options, bool hold = false) : hold_(hold) {
        options.attach_core = [this](std::shared_ptr<core::Shell> shell) {
            shell_ = std::move(shell);
            return std::shared_ptr<AssetsCore>();
        };
        options.core.quit = [this](int code) {
            ++starts_;
            tasks_.emplace_back([this, code] {
                {
                    std::unique_lock lock(mutex_);
                    go_.wait(lock, [&] { return !hold_ || released_; });
                }
                shell_->exit(code);
                done_ = true;
            });
            return true;
        };
    }
    ~CoreQuit() {
        {
            const std::scoped_lock lock(mutex_);
            released_ = true;
        }
        go_.notify_all();
        tasks_.clear();
    }
    int starts() const { return starts_; }
    bool done() const { return done_; }

  private:
    const bool hold_;
    std::shared_ptr<core::Shell> shell_;
    std::mutex mutex_;
    std::condition_variable go_;
    bool released_ = false;
    std::atomic<int> starts_ = 0;
    std::atomic<bool> done_ = false;
    std::vector<std::jthread> tasks_;  // started and joined on the main thread
};

// One quit task; while it still waits on the jobs, a second request ends the process at once
// with its own code: nothing waits for the first task, which is still holding when run ends.
TEST(Quit, OneQuitTaskAndASecondQuitEndsTheProcessAtOnce) {
    RunOptions options;
    CoreQuit quit(options, true);
    const int code = gui::run_app(options, [&](App& app) {
        app.request_exit(std::nullopt);  // refused: the app stays
        app.request_exit(0);
        gui::wait_for([&] { return quit.starts() == 1; });
        app.request_exit(7);
    });
    EXPECT_EQ(code, 7);
    EXPECT_EQ(quit.starts(), 1);
    EXPECT_FALSE(quit.done());
}

TEST(Quit, TheCoresQuitTaskEndsTheProcessWithItsCode) {
    RunOptions options;
    CoreQuit quit(options);
    const int code = gui::run_app(options, [&](App& app) {
        app.on_menu("quit");
        gui::wait_for([] { return false; }, 2s);  // the exit ends the body's loop turns
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(quit.starts(), 1);
    EXPECT_TRUE(quit.done());
}

TEST(Quit, RestartSkipsThePause) {
    bool restarted = false;
    RunOptions options;
    CoreQuit quit(options);
    options.restart = [&] { restarted = true; };
    gui::run_app(options, [&](App& app) { app.request_exit(restart_code); });
    EXPECT_TRUE(restarted);
    EXPECT_EQ(quit.starts(), 1);  // only the test's own quit at the end
}

// Only the application's own scheme is routed: the same host and path under another scheme
// is not the sign-in callback.
TEST(DeepLinks, OnlyTheAppsOwnSchemeIsRouted) {
    gui::StderrCapture err;
    std::vector<std::string> callbacks;
    RunOptions options;
    options.core.on_callback = [&](const std::string& url) { callbacks.push_back(url); };
    gui::run_app(options, [&](App& app) {
        app.on_url("https://auth/callback?code=abc&state=x");
        app.on_url("io.orvel.tundro-evil://auth/callback?code=abc&state=x");
        app.on_url(app.identifier() + "://auth/callback?code=abc&state=y");
    });
    EXPECT_EQ(callbacks,
              std::vector<std::string>{"io.orvel.tundro://auth/callback?code=abc&state=y"});
    const std::string log = err.text();
    std::size_t unknown = 0;
    for (auto at = log.find("doesn't know; ignored"); at != std::string::npos;
         at = log.find("doesn't know; ignored", at + 1))
        ++unknown;
    EXPECT_EQ(unknown, 2u) << log;
}

// A second launch forwards its link to the first instance and ends.
TEST(DeepLinks, SecondLaunchForwardsToTheFirst) {
    gui::StderrCapture err;
    std::vector<std::string> workspaces;
    RunOptions options;
    options.core.set_workspace = [&](const std::string& org) -> std::expected<void, std::string> {
        workspaces.push_back(org);
        return {};
    };
    int second_status = -1, third_status = -1;
    bool main_shown = false;
    gui::run_app(options, [&](App& app) {
        const auto launch = [](std::vector<std::string> args) {
            std::vector<char*> argv;
            std::string exe = ORVEL_TRANSFER;
            argv.push_back(exe.data());
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            GPid pid = 0;
            g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                          nullptr, &pid, nullptr);
            auto status = std::make_shared<int>(-1);
            g_child_watch_add(
                pid, [](GPid, gint st, gpointer p) { *static_cast<int*>(p) = st; }, status.get());
            gui::wait_for([&] { return *status != -1; });
            return *status;
        };
        second_status =
            launch({"io.orvel.tundro://open?org=0b9f7c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b"
                    "&project=1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5",
                    "io.orvel.tundro://auth/callback/"});
        gui::wait_for([&] { return shown(app, "main"); }, 20s);
        app.close_window("main");
        third_status = launch({});
        main_shown = gui::wait_for([&] { return shown(app, "main"); }, 20s);
    });
    EXPECT_EQ(second_status, 0);
    EXPECT_EQ(third_status, 0);
    EXPECT_TRUE(main_shown);
    EXPECT_EQ(workspaces, std::vector<std::string>{"0b9f7c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b"});
    const std::string log = err.text();
    const auto project = log.find("[orvel-tundro] opened by a project link\n");
    const auto unknown =
        log.find("[orvel-tundro] opened by a URL ORVEL Tundro doesn't know; ignored\n");
    ASSERT_NE(project, std::string::npos) << log;
    ASSERT_NE(unknown, std::string::npos) << log;
    EXPECT_LT(project, unknown);
}

}  // namespace
}  // namespace tundro::shell

namespace tundro::shell {
namespace {

// A session manager on the bus: it records what each Inhibit asks and which cookies come
// back, and refuses the first `refuse` requests.
class SessionManager {
  public:
    explicit SessionManager(int refuse) : refuse_(refuse) {}
    std::vector<guint32> flags() {
        const std::scoped_lock lock(mutex_);
        return flags_;
    }
    std::vector<guint32> released() {
        const std::scoped_lock lock(mutex_);
        return released_;
    }
    bool owned() const { return service_.owned(); }

  private:
    void on_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* call) {
        const std::scoped_lock lock(mutex_);
        if (method == "Inhibit") {
            const gchar* app_id = nullptr;
            const gchar* reason = nullptr;
            guint32 xid = 0, flags = 0;
            g_variant_get(parameters, "(&su&su)", &app_id, &xid, &reason, &flags);
            flags_.push_back(flags);
            if (refuse_ > 0) {
                --refuse_;
                g_dbus_method_invocation_return_dbus_error(call, "org.gnome.SessionManager.Busy",
                                                           "not now");
                return;
            }
            g_dbus_method_invocation_return_value(
                call, g_variant_new("(u)", static_cast<guint32>(flags_.size())));
        } else if (method == "Uninhibit") {
            guint32 cookie = 0;
            g_variant_get(parameters, "(u)", &cookie);
            released_.push_back(cookie);
            g_dbus_method_invocation_return_value(call, nullptr);
        } else {
            g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
        }
    }

    std::mutex mutex_;
    int refuse_;
    std::vector<guint32> flags_;
    std::vector<guint32> released_;
    gui::BusService service_{
        "org.gnome.SessionManager", "/org/gnome/SessionManager",
        R"(<node><interface name="org.gnome.SessionManager">
             <method name="Inhibit"><arg type="s" direction="in"/><arg type="u" direction="in"/>
               <arg type="s" direction="in"/><arg type="u" direction="in"/>
               <arg type="u" direction="out"/></method>
             <method name="Uninhibit"><arg type="u" direction="in"/></method>
             <method name="IsInhibited"><arg type="u" direction="in"/>
               <arg type="b" direction="out"/></method>
           </interface></node>)",
        [this](const std::string& m, GVariant* p, GDBusMethodInvocation* c) { on_call(m, p, c); }};
};

// Suspend only (the screen may still lock); a refused inhibit leaves the switch off, so the
// next request tries again; repeated requests change nothing.
TEST(KeepAwake, InhibitsSuspendOnlyAndTriesAgainAfterARefusal) {
    SessionManager sm(1);
    ASSERT_TRUE(sm.owned());
    gui::StderrCapture err;
    gui::run_app({}, [&](App& app) {
        app.awake().set(true);
        gui::wait_for([&] { return sm.flags().size() == 1; }, 20s);
        app.awake().set(true);
        app.awake().set(true);
        gui::wait_for([&] { return sm.flags().size() == 2; }, 20s);
        app.awake().set(false);
        app.awake().set(false);
        gui::wait_for([&] { return !sm.released().empty(); }, 20s);
    });
    const auto suspend = static_cast<guint32>(GTK_APPLICATION_INHIBIT_SUSPEND);
    EXPECT_EQ(sm.flags(), (std::vector<guint32>{suspend, suspend}));
    EXPECT_EQ(sm.released(), std::vector<guint32>{2});
    const std::string log = err.text();
    const auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("[orvel-tundro] keeping this computer awake while transfers run\n"), 1u) << log;
    EXPECT_EQ(count("[orvel-tundro] no transfer runs; this computer may sleep again\n"), 1u);
    EXPECT_LT(log.find("keeping this computer awake"), log.find("may sleep again"));
}

}  // namespace
}  // namespace tundro::shell
