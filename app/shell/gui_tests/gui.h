// Drives the real application in-process under Xvfb: the test body runs on the main thread
// once the application is set up, waiting by turning the main loop.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/app.h"

namespace tundro::shell::gui {

// Runs the application with `options`; `body` runs on the main thread after setup. The
// application is asked to quit (code 0) after the body unless the body ended it itself.
int run_app(RunOptions options, std::function<void(App&)> body);

// Turns the main loop until `done` or the guard time passed; false on the guard.
bool wait_for(const std::function<bool()>& done,
              std::chrono::milliseconds guard = std::chrono::seconds(60));

// Runs an async function body in the window's page (main world); its JSON answer, or "no answer
// in time" after the guard.
std::expected<std::string, std::string> eval(
    App& app, const std::string& label, const std::string& body,
    std::chrono::milliseconds guard = std::chrono::seconds(60));

// Waits until the window's page has its bridge and has loaded.
bool page_ready(App& app, const std::string& label);

// Waits until the page shows `selector`, its animations have ended and its pictures and fonts
// have loaded (a picture arrives after the element that shows it, and reads as complete until
// its load starts).
bool drawn(App& app, const std::string& label, const std::string& selector);

// Saves a PNG of the window's page under the test output folder; answers its path.
std::filesystem::path save_snapshot(App& app, const std::string& label, const std::string& name);

// A window of this process that offers files to a drag, as a file manager would: placed at the
// screen's top-left corner, its whole area a drag source of the files' addresses in order.
class DragSource {
  public:
    explicit DragSource(std::vector<std::filesystem::path> files);
    ~DragSource();
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;

    // Drags the files onto the centre of `target` with the X server's test extension: press
    // over the source, move across, wait until `over` says the target sees the drag, release.
    // False when the source never showed or `over` never held.
    bool drop_on(GtkWidget* target, const std::function<bool()>& over);

  private:
    GtkWidget* window_ = nullptr;
    std::vector<std::string> uris_;
};

// Real key presses through the X server's test extension, into `window` (given the input
// focus first): a key with or without Control, or text typed a character at a time. The main
// loop turns between keys.
void press_key(GtkWindow* window, unsigned keyval, bool control = false);
void type_text(GtkWindow* window, std::string_view text);

// Pastes `text` into the focused field of `window` as a user does after copying it elsewhere:
// the text on the clipboard, then Ctrl+V.
void paste_text(GtkWindow* window, std::string_view text);

// Real clicks of the pointer through the X server's test extension.
//
// At (x, y) of the window's page, in the page's pixels of a page `page_width` wide: the pointer
// moved there, then `clicks` presses and releases of the left button (two make a double
// click), with Control held when asked. Refused, with nothing pressed, when the point is not
// on screen or another window is over it.
std::expected<void, std::string> click_page_at(App& app, const std::string& label, double x,
                                               double y, double page_width, int clicks = 1,
                                               bool control = false);
// The pointer moved to (x, y) of the window's page only, as `click_page_at` would.
std::expected<void, std::string> point_page_at(App& app, const std::string& label, double x,
                                               double y, double page_width);
// At the centre of a widget of this process, which must show and take input there.
std::expected<void, std::string> click_widget(GtkWidget* widget);

// The file or folder picker this process shows, if one shows.
GtkWindow* shown_chooser();

// Answers a folder picker as a user does: Ctrl+L, the folder's path typed, Return, and "Open"
// clicked when Return only took the picker into the folder; a PNG of it named `shot` (if
// given) once the path is typed. An error says where it stopped.
std::expected<void, std::string> type_into_folder_picker(GtkWindow* dialog,
                                                         const std::filesystem::path& folder,
                                                         const std::string& shot = "");

// Saves a PNG of a window of this process as the screen shows it, beside the page snapshots.
std::filesystem::path save_window(GtkWindow* window, const std::string& name);

// A service on the session bus as another program would offer it: its own connection owns
// `name` and serves the interface described by `xml` at `path`, answering on a thread of its
// own, so calls the application makes on its main thread reach it. `on_call` runs on that
// thread; it answers the invocation (or keeps a reference and answers later, from any thread).
class BusService {
  public:
    using Handler = std::function<void(const std::string& method, GVariant* parameters,
                                       GDBusMethodInvocation* invocation)>;
    BusService(std::string name, std::string path, std::string xml, Handler on_call);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;
    // False when the name could not be taken.
    bool owned() const { return owned_; }

  private:
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self);

    Handler on_call_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
    bool owned_ = false;
    std::thread thread_;
};

// Everything written to standard error while `fn` runs.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    std::string text();

  private:
    int saved_ = -1;
    std::filesystem::path file_;
};

}  // namespace tundro::shell::gui
