// The bridge under Xvfb: a round trip from both windows, the shell's own commands, refusals
// with the exact text that never reach the dispatcher, the page's policy and the thumbnails.
#include <gtest/gtest.h>

#include <mutex>

#include "app/shell/gui_tests/gui.h"
#include "app/shell/permissions.h"
#include "testkit/http_server.h"

namespace tundro::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Answers every command with its own name, and records what reached it.
class Recording final : public Dispatcher {
  public:
    // Three kinds of answer let the tests tell the paths apart: "state" echoes its arguments,
    // "pause" fails with a fixed sentence, and other names come back as plain text.
    void dispatch(Invocation inv, Responder respond) override {
        {
            // The lock covers only the record and is released before respond is called, so a
            // responder that led back into this object would not deadlock.
            const std::scoped_lock lock(mutex_);
            // Entries read window, colon, command, as in "main:state"; the checks at the end of
            // the round-trip test search for this form.
            seen_.push_back(inv.window + ":" + inv.name);
        }
        if (inv.name == "state") {
            respond(Answer::result(nlohmann::ordered_json{{"echo", inv.args}}));
        } else if (inv.name == "pause") {
            respond(Answer::failure("That transfer is no longer on the list."));
        } else {
            respond(Answer::result(inv.name));
        }
    }
    std::vector<std::string> seen() {
        // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
        const std::scoped_lock lock(mutex_);
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// invoke from the page: {"ok": answer} or {"err": text}.
json invoke(App& app, const std::string& label, const std::string& cmd, const json& args) {
    // The rejection handler turns a refused command into an ordinary value, so the evaluation
    // itself succeeds and the text can be compared. Name and arguments are written as JSON, which
    // makes them valid script literals.
    const auto r = gui::eval(app, label,
                             "return await window.__TUNDRO__.invoke(" + json(cmd).dump() + ", " +
                                 args.dump() + ").then(v => ({ok: v}), e => ({err: e}));");
    // A script that could not be evaluated gets a key of its own, "eval", so it can be mistaken
    // for neither an answer nor a refusal.
    return r ? json::parse(*r) : json{{"eval", r.error()}};
}

TEST(Bridge, RoundTripsAndRefusals) {
    // Kept here as well as in the options, so the record can still be read after the app has
    // ended.
    auto dispatcher = std::make_shared<Recording>();
    RunOptions options;
    options.dispatcher = dispatcher;
    gui::run_app(options, [&](App& app) {
        for (const std::string label : {"main", "popover"}) {
            SCOPED_TRACE(label);
            ASSERT_TRUE(gui::page_ready(app, label));
            // The letter beyond ASCII must survive both directions: {"x": "é"} goes out and
            // returns inside "echo".
            EXPECT_EQ(invoke(app, label, "state", {{"x", "é"}}),
                      (json{{"ok", {{"echo", {{"x", "é"}}}}}}));
            EXPECT_EQ(invoke(app, label, "pause", {{"transfer_id", "t"}}),
                      (json{{"err", "That transfer is no longer on the list."}}));
            // The dispatcher would have answered with the command's own name, so a version number
            // shows that the shell replied itself.
            EXPECT_EQ(invoke(app, label, "shell:version", json::object()), (json{{"ok", "0.1.0"}}));
            // Every window command is admitted and reaches the dispatcher.
            for (const auto c : window_commands()) {
                // These three cases mirror the branches of Recording::dispatch; a change to its
                // answers has to be made here too.
                const json want = c == "state" ? json{{"ok", {{"echo", json::object()}}}}
                                  : c == "pause"
                                      ? json{{"err", "That transfer is no longer on the list."}}
                                      : json{{"ok", c}};
                EXPECT_EQ(invoke(app, label, std::string(c), json::object()), want) << c;
            }
            // tundro_upload is refused here although the Assets window's page may invoke it, so
            // admission depends on the window. The empty name gives "Command  not allowed by ACL",
            // with two spaces.
            for (const std::string refused :
                 {"tundro_hello", "tundro_upload", "no_such_command", "shell:emit", ""}) {
                EXPECT_EQ(invoke(app, label, refused, json::object()),
                          (json{{"err", "Command " + refused + " not allowed by ACL"}}));
            }
        }
        // The handler is out of the page's reach, and subframes get no bridge.
        EXPECT_EQ(gui::eval(app, "main",
                            "return typeof (window.webkit && window.webkit.messageHandlers && "
                            "window.webkit.messageHandlers.tundro);"),
                  "\"undefined\"");
        // The frame loads the same bundled page, so being a subframe is the only difference. The
        // script waits for its load, since an earlier look would find no bridge in either case.
        EXPECT_EQ(gui::eval(app, "main",
                            "const f = document.createElement('iframe'); f.src = 'index.html';"
                            "document.body.appendChild(f);"
                            "await new Promise(r => f.onload = r);"
                            "return typeof f.contentWindow.__TUNDRO__;"),
                  "\"undefined\"");
    });
    const auto seen = dispatcher->seen();
    for (const auto& s : seen) {
        EXPECT_EQ(s.find("tundro_"), std::string::npos) << s;
        EXPECT_EQ(s.find("no_such"), std::string::npos) << s;
        EXPECT_EQ(s.find("shell:"), std::string::npos) << s;
    }
    // The converse of the loop above: an expected answer alone could have come from elsewhere, so
    // each window's commands must also appear in the record.
    for (const std::string label : {"main", "popover"}) {
        for (const auto c : window_commands()) {
            EXPECT_NE(std::ranges::find(seen, label + ":" + std::string(c)), seen.end()) << c;
        }
    }
}

TEST(Bridge, EventsReachTheirWindows) {
    gui::run_app({}, [&](App& app) {
        for (const std::string label : {"main", "popover"}) {
            ASSERT_TRUE(gui::page_ready(app, label));
            // Both windows listen before anything is sent. The popover needs its listener too, or
            // its silence later would prove nothing.
            ASSERT_TRUE(gui::eval(app, label,
                                  "window.__seen = [];"
                                  "await window.__TUNDRO__.listen('show', e => "
                                  "window.__seen.push(e.payload));"
                                  "return true;"));
        }
        // A payload that would break a script spliced together from text.
        const json payload = {{"place", "');alert(1);('"}, {"transfer_id", "</script>\u2028"}};
        app.show_window(payload);
        gui::wait_for(
            [&] { return gui::eval(app, "main", "return window.__seen.length;") == "1"; });
        // A failed evaluation becomes JSON null, which differs from the expected list and fails
        // the comparison without a parse error.
        EXPECT_EQ(json::parse(gui::eval(app, "main", "return window.__seen;").value_or("null")),
                  json::array({payload}));
        // Read once the main window has its event, so the zero is not just a look taken before
        // anything was sent.
        EXPECT_EQ(gui::eval(app, "popover", "return window.__seen.length;"), "0");

        // The View reaches both windows with the keys in the order the core wrote them.
        for (const std::string label : {"main", "popover"}) {
            // Only the keys are kept, because Object.keys lists such names in the order they were
            // added, and that order is what is under test.
            ASSERT_TRUE(gui::eval(app, label,
                                  "window.__views = [];"
                                  "await window.__TUNDRO__.listen('view', e => "
                                  "window.__views.push(Object.keys(e.payload)));"
                                  "return true;"));
        }
        // The ordered type and this order matter together: a plain json object would sort the keys
        // to account, transfers, so "transfers" first shows that nothing on the way sorted them.
        nlohmann::ordered_json view;
        view["transfers"] = json::array();
        view["account"] = nullptr;
        app.shell().view_changed(view);
        for (const std::string label : {"main", "popover"}) {
            gui::wait_for(
                [&] { return gui::eval(app, label, "return window.__views.length;") == "1"; });
            EXPECT_EQ(gui::eval(app, label, "return window.__views;"),
                      R"([["transfers","account"]])")
                << label;
        }
    });
}

TEST(Page, PolicyAndNavigation) {
    // Atomic because the server's handler runs on another thread than the test.
    std::atomic<int> remote_hits = 0;
    testkit::TestServer server([&](httplib::Server& s, testkit::TestServer&) {
        s.Get("/x.png", [&](const httplib::Request&, httplib::Response& res) {
            ++remote_hits;
            res.set_content("x", "image/png");
        });
    });
    const std::string jpeg = [] {
        // A 1 × 1 JPEG.
        const unsigned char bytes[] = {
            0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00,
            0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x08, 0x06, 0x06,
            0x07, 0x06, 0x05, 0x08, 0x07, 0x07, 0x07, 0x09, 0x09, 0x08, 0x0a, 0x0c, 0x14, 0x0d,
            0x0c, 0x0b, 0x0b, 0x0c, 0x19, 0x12, 0x13, 0x0f, 0x14, 0x1d, 0x1a, 0x1f, 0x1e, 0x1d,
            0x1a, 0x1c, 0x1c, 0x20, 0x24, 0x2e, 0x27, 0x20, 0x22, 0x2c, 0x23, 0x1c, 0x1c, 0x28,
            0x37, 0x29, 0x2c, 0x30, 0x31, 0x34, 0x34, 0x34, 0x1f, 0x27, 0x39, 0x3d, 0x38, 0x32,
            0x3c, 0x2e, 0x33, 0x34, 0x32, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x01, 0x00, 0x01,
            0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,
            0xff, 0xc4, 0x00, 0x14, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01,
            0x00, 0x00, 0x3f, 0x00, 0x2a, 0x9f, 0xff, 0xd9};
        // The length is passed explicitly because the picture contains zero bytes, at which a
        // plain C string would end.
        return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }();
    std::mutex keys_mutex;
    std::vector<std::string> keys;
    RunOptions options;
    // One key has a picture and any other gets none. Each key asked for is recorded under the
    // mutex, so the end of the test can tell which requests came this far.
    options.core.thumb_bytes = [&](const std::string& key) -> std::optional<std::string> {
        const std::scoped_lock lock(keys_mutex);
        keys.push_back(key);
        if (key == "0123456789abcdef") return jpeg;
        return std::nullopt;
    };
    gui::run_app(options, [&](App& app) {
        ASSERT_TRUE(gui::page_ready(app, "main"));
        // Answers are JSON text, hence the quoted "load" and "error" below. A picture that does
        // neither within 15 seconds gives "timeout", so a hang cannot pass for a refusal.
        const auto load = [&](const std::string& src) {
            return gui::eval(app, "main",
                             "const i = new Image();"
                             "const r = await new Promise(done => { i.onload = () => done('load');"
                             " i.onerror = () => done('error'); i.src = " +
                                 json(src).dump() +
                                 "; setTimeout(() => done('timeout'), 15000); });"
                                 "return r;")
                .value_or("?");
        };
        EXPECT_EQ(load("tundro-thumb://localhost/0123456789abcdef"), "\"load\"");
        // An extra leading slash and a query are dropped: this asks for the same key as the line
        // before.
        EXPECT_EQ(load("tundro-thumb://localhost//0123456789abcdef?x=1"), "\"load\"");
        // A well-formed key without a picture: the callback is asked and returns nothing, and the
        // page sees an error.
        EXPECT_EQ(load("tundro-thumb://localhost/fedcba9876543210"), "\"error\"");
        // An encoded path out of the folder must fail before the callback; the loop over `keys` at
        // the end would catch it there.
        EXPECT_EQ(load("tundro-thumb://localhost/..%2F..%2Fetc%2Fpasswd"), "\"error\"");
        // The served body is no real PNG, so "error" alone would not show that the policy stopped
        // it. The hit count, still zero at the end, does.
        EXPECT_EQ(load(server.url("/x.png")), "\"error\"");
        // Inline script is refused by the policy.
        EXPECT_EQ(gui::eval(app, "main",
                            "const s = document.createElement('script');"
                            "s.textContent = 'window.__inline = 1;';"
                            "document.body.appendChild(s);"
                            "return typeof window.__inline;"),
                  "\"undefined\"");
        // The page cannot leave the bundle.
        gui::eval(app, "main",
                  "location.href = " + json(server.url("/x.png")).dump() + "; return 1;");
        // The condition is never true, so this is a plain one-second wait. It gives a navigation
        // time to happen before the address is read.
        gui::wait_for([] { return false; }, 1s);
        EXPECT_EQ(gui::eval(app, "main", "return location.origin + location.pathname;"),
                  "\"tundro://localhost/index.html\"");
    });
    // Covers both the picture and the attempted navigation, which use the same address: neither
    // may have reached the server.
    EXPECT_EQ(remote_hits.load(), 0);
    const std::scoped_lock lock(keys_mutex);
    // Only well-formed keys reach the core.
    for (const auto& k : keys)
        EXPECT_TRUE(k == "0123456789abcdef" || k == "fedcba9876543210") << k;
}

}  // namespace
}  // namespace tundro::shell
