// Showing a download's folder in the file manager while the file manager takes its time: the
// application goes on answering its pages, and the command answers once the file manager has.
#include <gtest/gtest.h>

#include <mutex>

#include "app/shell/gui_tests/wired.h"
#include "testkit/support.h"

namespace tundro::shell {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A file manager on the bus that holds every call until released.
class SlowFileManager {
  public:
    // Counts the calls taken in before release(). Answered ones stay in the list, so the number
    // does not fall afterwards, and calls arriving later are not added to it.
    std::size_t calls() {
        const std::scoped_lock lock(mutex_);
        return held_.size();
    }
    // Answers the whole backlog and flips the flag under one lock, so a call cannot slip in
    // between and stay held. Call it once: answering hands each invocation back to GDBus, yet the
    // pointers remain in held_.
    void release() {
        const std::scoped_lock lock(mutex_);
        // Neither method in the interface declares an out argument, so a null value is the
        // complete reply.
        for (auto* call : held_)
            g_dbus_method_invocation_return_value(call, nullptr);
        released_ = true;
    }
    bool owned() const { return service_.owned(); }

  private:
    // Guards held_ and released_, which the bus handler shares with calls() and release().
    std::mutex mutex_;
    std::vector<GDBusMethodInvocation*> held_;  // answered (and so released) by release()
    bool released_ = false;
    // Declared last so that the mutex, list and flag exist before the handler can run, and outlive
    // the service on destruction.
    gui::BusService service_{"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             R"(<node><interface name="org.freedesktop.FileManager1">
             <method name="ShowItems"><arg type="as" direction="in"/>
               <arg type="s" direction="in"/></method>
             <method name="ShowFolders"><arg type="as" direction="in"/>
               <arg type="s" direction="in"/></method>
           </interface></node>)",
                             [this](const std::string&, GVariant*, GDBusMethodInvocation* call) {
                                 const std::scoped_lock lock(mutex_);
                                 if (released_) {
                                     g_dbus_method_invocation_return_value(call, nullptr);
                                     return;
                                 }
                                 held_.push_back(call);
                             }};
};

TEST(WiredReveal, AFileManagerThatTakesItsTimeDoesNotHoldTheWindows) {
    SlowFileManager files;
    // Without the bus name, the reveal would not reach this object and the count below would stay
    // at zero.
    ASSERT_TRUE(files.owned());
    testkit::TempDir dir;
    const fs::path downloads = dir / "Media";
    fs::create_directories(downloads);
    auto standin = testkit::start_standin(wired::demo_seed());
    ASSERT_NE(standin, nullptr);
    const auto overrides = wired::overrides_for(*standin, std::make_shared<MemoryKeychain>());
    // Saved before the launch, so the application finds a session and starts signed in.
    wired::save_session(*standin, overrides);
    // Filled inside the run and compared after it. An assertion that leaves the lambda early keeps
    // them empty, which fails the comparisons too.
    std::optional<std::string> before, after;
    gui::run_app(app::wire({}, overrides), [&](App& app) {
        ASSERT_TRUE(gui::page_ready(app, "main"));
        ASSERT_TRUE(wired::view_when(app, [](const ojson& v) {
            return v["account"].is_object() && v["projects"].is_array() && !v["projects"].empty();
        }));
        (void)wired::call(
            app, "main", "project_items",
            {{"project_id", wired::kProject}, {"folder_id", wired::kDailies}, {"cursor", nullptr}});
        const auto started = wired::call(app, "main", "download_assets",
                                         {{"project_id", wired::kProject},
                                          {"asset_ids", {wired::kClip.review_id}},
                                          {"folder_ids", ojson::array()},
                                          {"title", "Dailies"},
                                          {"folder", downloads.string()}});
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        // The page asks and does not wait for the answer here.
        ASSERT_TRUE(gui::eval(app, "main",
                              "window.__revealed = null; window.__TUNDRO__.invoke('reveal', "
                              "{path: " +
                                  ojson(downloads.string()).dump() +
                                  "}).then(v => window.__revealed = JSON.stringify({ok: v}), "
                                  "e => window.__revealed = JSON.stringify({err: e})); "
                                  "return true;"));
        // Waits until the call is really held; otherwise the state command could be answered
        // before the file manager was involved at all.
        ASSERT_TRUE(gui::wait_for([&] { return files.calls() == 1; }, 30s));
        // The file manager still holds the call: the page's answer has not come, and the
        // application answers other work meanwhile.
        const auto state = wired::call(app, "main", "state");
        EXPECT_TRUE(state.contains("ok")) << state.dump();
        if (auto r = gui::eval(app, "main", "return window.__revealed;")) before = *r;
        files.release();
        gui::wait_for(
            [&] {
                const auto r = gui::eval(app, "main", "return window.__revealed;");
                // "null" means the promise is still unsettled. A rejection also ends the wait, and
                // its text then shows up in the failed comparison.
                if (r && *r != "null") after = *r;
                return after.has_value();
            },
            30s);
    });
    EXPECT_EQ(before, "null");
    // Encoded twice: the page stringifies {ok: null}, then eval returns that string as JSON,
    // adding the outer quotes and the backslashes.
    EXPECT_EQ(after, R"("{\"ok\":null}")");
}

}  // namespace
}  // namespace tundro::shell
