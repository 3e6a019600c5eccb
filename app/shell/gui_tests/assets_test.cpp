// The Assets window in the real app under Xvfb, showing the stand-in's web application at a
// local HTTPS origin whose certificate only this run trusts: the bridge and the origin script
// at that origin alone, the caller guard, page downloads and the upload round trip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "app/shell/gui_tests/gui.h"
#include "testkit/scratch.h"
#include "testkit/webapp.h"

namespace tundro::shell {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The two ids differ only in their first two digits, enough for the upload test to notice if they
// were swapped.
constexpr const char* kProject = "5a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
constexpr const char* kOrg = "0f6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";

class AssetsWindowTest : public ::testing::Test {
  protected:
    // Both addresses reach the same server and port, but a different host makes a different
    // origin. A test can therefore load the page where the app trusts it and where it doesn't,
    // with nothing else changed.
    void SetUp() override {
        page_ = std::make_unique<testkit::WebAppServer>(dir_ / "tls");
        ASSERT_TRUE(page_->valid());
        origin_ = "https://localhost:" + std::to_string(page_->port());
        other_ = "https://127.0.0.1:" + std::to_string(page_->port());
    }

    // The app with the stand-in's page as its web application, trusted for this run only.
    RunOptions options() {
        RunOptions o;
        // The origin is captured by value, so the function doesn't depend on the fixture when the
        // app calls it later. The address and the command table must be given the same origin, or
        // the page shown would not be the one the commands are meant for.
        o.build_context = [origin = origin_] {
            auto c = build_context();
            c.web_app_origin = origin;
            c.commands = command_table(origin);
            return std::expected<Context, std::string>(std::move(c));
        };
        const auto cert = page_->cert();
        // The certificate is accepted for both hosts, so a page at the other origin really loads,
        // and what it lacks is due to its origin and not to a failed TLS connection.
        o.trusted_certificates = {{cert, "localhost"}, {cert, "127.0.0.1"}};
        return o;
    }

    // Waits until the Assets window's document at an address starting with `prefix` has
    // loaded (the window's address changes before its document does).
    static bool loaded(App& app, const std::string& prefix) {
        // Dumping the prefix as JSON yields a quoted and escaped JavaScript string literal.
        const std::string probe = "return location.href.startsWith(" + json(prefix).dump() +
                                  ") && document.readyState === 'complete';";
        // A probe sent while the window navigates may never be answered: each gets a few
        // seconds, and the next one goes to the new document.
        return gui::wait_for(
            [&] {
                const auto r = gui::eval(app, "assets", probe, std::chrono::seconds(5));
                return r && *r == "true";
            },
            std::chrono::seconds(120));
    }

    // Gives the script's result as JSON text, so a string keeps its quotes ("undefined" with them)
    // and the number 0 reads 0. A failed call becomes readable text that shows up in the
    // comparison that uses it.
    static std::string value(App& app, const std::string& body) {
        const auto r = gui::eval(app, "assets", body);
        return r ? *r : "error: " + r.error();
    }

    // Declared before the server, so the folder is destroyed after the server that was started
    // with a path inside it.
    testkit::TempDir dir_;
    std::unique_ptr<testkit::WebAppServer> page_;
    std::string origin_, other_;
};

// Looks at three places in turn: the main frame at the app's origin, a frame of the other origin
// inside it, and the main frame after it has moved to the other origin. Results are gathered while
// the app runs and compared once it has ended.
TEST_F(AssetsWindowTest, TheBridgeAndTheOriginScriptLiveOnlyInTheMainFrameAtTheOrigin) {
    std::string hello, refused, version, report, away_bridge, away_script, away_url, away_heard;
    bool opened = false;
    gui::run_app(options(), [&](App& app) {
        // The frame's address travels as a query value, so its colon and slashes must be escaped;
        // GLib allocates the result, which is freed after use.
        char* frame = g_uri_escape_string((other_ + "/webapp/frame").c_str(), nullptr, FALSE);
        opened = app.open_assets("/assets?frame=" + std::string(frame)).has_value();
        g_free(frame);
        ASSERT_TRUE(loaded(app, origin_ + "/assets"));
        EXPECT_TRUE(app.visible("assets"));
        // Collects three facts in one string: the version, whether the object is frozen, and
        // whether the window property can be reassigned. The expected text ends in "true false".
        version = value(app,
                        "const o = window.__ORVEL_TUNDRO__;"
                        "return o.version + ' ' + Object.isFrozen(o) + ' ' +"
                        "  Object.getOwnPropertyDescriptor(window, '__ORVEL_TUNDRO__').writable;");
        hello = value(app, "return await window.__TUNDRO__.invoke('tundro_hello', {});");
        // The bridge rejects with a plain string, which the script returns as its value; had the
        // command gone through, the text would be "admitted".
        refused = value(app,
                        "try { await window.__TUNDRO__.invoke('state', {}); return 'admitted'; }"
                        "catch (e) { return e; }");
        // The inner frame reports to the page in its own time, so the first report has to be
        // waited for.
        gui::wait_for([&] { return value(app, "return window.frameReports.length;") != "0"; });
        report = value(app, "return window.frameReports[0];");
        // The condition never holds, so this is a plain half-second pause before the snapshot.
        gui::wait_for([] { return false; }, 500ms);
        gui::save_snapshot(app, "assets", "assets-window");

        // Another origin in the same window: nothing of the app is there.
        gui::eval(app, "assets",
                  "setTimeout(() => { location.href = '" + other_ + "/assets'; }, 0); return 1;");
        // The move was put off with setTimeout so that the script could answer before its document
        // went away. The new document must be complete before it is questioned.
        ASSERT_TRUE(loaded(app, other_ + "/assets"));
        away_url = app.page_url("assets");
        away_bridge = value(app, "return typeof window.__TUNDRO__;");
        away_script = value(app, "return typeof window.__ORVEL_TUNDRO__;");
        // A finished upload is not told to a page of another origin.
        // On the main thread the event is sent at once, before the question below.
        app.shell().library_done("t-away");
        away_heard = value(app, "return window.uploaded.length;");
    });
    EXPECT_TRUE(opened);
    EXPECT_EQ(version, R"("0.1.0 true false")");
    EXPECT_EQ(json::parse(hello),
              json::parse(R"({"app":"ORVEL Tundro","version":"0.1.0","signed_in":false,)"
                          R"("email":null})"));
    EXPECT_EQ(refused, R"("Command state not allowed by ACL")");
    ASSERT_FALSE(report.empty());
    // Parsed twice: the outer parse undoes the encoding of the script's result, the inner one
    // reads the JSON text the frame itself reported.
    const auto r = json::parse(json::parse(report).get<std::string>());
    EXPECT_EQ(r["origin"], other_);
    EXPECT_EQ(r["bridge"], "undefined");
    EXPECT_EQ(r["orvel"], "undefined");
    EXPECT_EQ(r["answered"], false);
    // The address is printed on failure, to show which page gave the answer.
    EXPECT_EQ(away_bridge, R"("undefined")") << away_url;
    EXPECT_EQ(away_script, R"("undefined")");
    // The page's own list must exist and be empty; a page without it would give an error text here
    // instead of 0.
    EXPECT_EQ(away_heard, "0");
}

// HOME points at a folder of the test while `fn` runs.
template <typename F>
void with_home(const std::filesystem::path& home, F fn) {
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    // Afterwards `old` serves only to tell a variable that was unset from one that was empty.
    const char* old = std::getenv("HOME");
    const std::string saved = old ? old : "";
    ::setenv("HOME", home.c_str(), 1);
    fn();
    if (old)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// Starts with names already taken, so each download must find a free one: report.pdf and "report
// 2.pdf" lead to "report 3.pdf". In archive.tar.gz the number goes before the last extension,
// giving "archive.tar 2.gz".
TEST_F(AssetsWindowTest, PageDownloadsNeverReplaceAFileAndLandWhereTheNotificationSays) {
    const auto home = dir_ / "home";
    const auto downloads = home / "Downloads";
    std::filesystem::create_directories(downloads);
    testkit::write_file(downloads / "report.pdf", "mine");
    testkit::write_file(downloads / "report 2.pdf", "mine too");
    testkit::write_file(downloads / "archive.tar.gz", "kept");
    const auto bare = dir_ / "bare";  // a HOME without a Downloads folder
    std::filesystem::create_directories(bare);
    std::vector<std::pair<std::string, std::string>> notes;
    with_home(home, [&] {
        gui::run_app(options(), [&](App& app) {
            ASSERT_TRUE(app.open_assets().has_value());
            ASSERT_TRUE(loaded(app, origin_ + "/assets"));
            // `count` is the total number of notifications expected so far, not those of this
            // click. Waiting for it keeps the downloads one after another, so HOME doesn't change
            // while an earlier one is still running.
            const auto click = [&](const char* id, std::size_t count) {
                gui::eval(app, "assets",
                          std::string("document.getElementById('") + id + "').click(); return 1;");
                gui::wait_for([&] { return app.notifications_shown().size() >= count; });
            };
            click("report", 1);
            click("archive", 2);
            ::setenv("HOME", bare.c_str(), 1);
            // HOME has changed while the app runs, so this passes only if the folder is looked up
            // at each download and not once at the start.
            click("report", 3);
            notes = app.notifications_shown();
            // The page stays where it was through every download.
            EXPECT_EQ(app.page_url("assets"), origin_ + "/assets");
        });
    });
    const std::pair<std::string, std::string> saved{"ORVEL Tundro", "Saved to Downloads."};
    // The third notification has the same text, although its file went to the other home.
    EXPECT_EQ(notes, (std::vector{saved, saved, saved}));
    EXPECT_EQ(testkit::read_file(downloads / "report.pdf"), "mine");
    EXPECT_EQ(testkit::read_file(downloads / "report 2.pdf"), "mine too");
    EXPECT_EQ(testkit::read_file(downloads / "report 3.pdf"), "contents of report.pdf");
    EXPECT_EQ(testkit::read_file(downloads / "archive.tar.gz"), "kept");
    EXPECT_EQ(testkit::read_file(downloads / "archive.tar 2.gz"), "contents of archive.tar.gz");
    // The folder did not exist beforehand, so it has to be created on the way.
    EXPECT_EQ(testkit::read_file(bare / "Downloads" / "report.pdf"), "contents of report.pdf");
}

// The core's side as the shell sees it: a signed-in account whose uploads are recorded and
// end when the test says, reported back through the shell as the core reports them.
class RecordingCore final : public AssetsCore {
  public:
    std::optional<std::string> account_email() override { return "ana@example.com"; }
    // Unset unless a test fills it in; without a folder the shell asks with the "Save to" picker.
    std::optional<std::string> default_folder() override { return folder; }
    // Goes by the suffix alone and is case-sensitive, which is enough for the names used here.
    bool video_name(std::string_view name) override {
        return name.ends_with(".mov") || name.ends_with(".mp4");
    }
    // Ids count up from the number of recorded uploads, so the first is up-1, and a test can tell
    // from the id how many there were.
    std::expected<std::string, std::string> upload(const AssetsUpload& upload) override {
        const std::scoped_lock lock(mutex);
        uploads.push_back(upload);
        return "up-" + std::to_string(uploads.size());
    }
    // The error text reaches the page as the rejection of its call, where the download test reads
    // it back.
    std::expected<std::size_t, std::string> count_items(const nlohmann::json& items) override {
        if (!items.is_array()) return std::unexpected(std::string("not a list"));
        return items.size();
    }
    std::expected<std::string, std::string> download(const nlohmann::json& items,
                                                     const std::filesystem::path& to) override {
        const std::scoped_lock lock(mutex);
        downloads.emplace_back(items, to);
        return "dl-" + std::to_string(downloads.size());
    }
    // Guards the two lists while the app runs; the tests read them without it, after run_app has
    // returned.
    std::mutex mutex;
    std::optional<std::string> folder;
    std::vector<AssetsUpload> uploads;
    std::vector<std::pair<nlohmann::json, std::filesystem::path>> downloads;
};

// Follows a drop through the whole round trip: refused for the wrong drag, accepted for the right
// one, uploaded, and reported to the page as finished. The test plays the core's part by calling
// the shell itself.
TEST_F(AssetsWindowTest, DroppedVideosUploadAsOneTransferAndThePageHearsWhenItEnds) {
    const auto drop = dir_ / "drop";
    std::vector<std::filesystem::path> paths;
    json items = json::array();
    for (const char* name : {"a.mov", "b.mov", "c.mp4"}) {
        // The list of paths grows by one per turn, so the files hold 40000, 40001 and 40002 bytes
        // of a, b and c. Name and size both tell them apart.
        const std::string bytes(40'000 + paths.size(), static_cast<char>('a' + paths.size()));
        std::filesystem::create_directories(drop);
        testkit::write_file(drop / name, bytes);
        paths.push_back(drop / name);
        items.push_back({{"name", name}, {"size", bytes.size()}, {"dir", false}});
    }
    auto o = options();
    const auto recorder = std::make_shared<RecordingCore>();
    std::shared_ptr<tundro::core::Shell> shell;
    // Keeps the shell that the app hands to its core, as the end of the upload is reported through
    // it further down.
    o.attach_core = [&](std::shared_ptr<tundro::core::Shell> s) {
        shell = s;
        return recorder;
    };
    std::string answer, heard, none, hello;
    gui::run_app(o, [&](App& app) {
        ASSERT_TRUE(app.open_assets().has_value());
        ASSERT_TRUE(loaded(app, origin_ + "/assets"));
        hello = value(app, "return await window.__TUNDRO__.invoke('tundro_hello', {});");
        // Items the drag did not carry match nothing.
        app.set_drag_paths({paths[0]});
        // One path stands against three items here, and unequal counts are no match; the page gets
        // null and not an error.
        none = value(app, "return await window.__TUNDRO__.invoke('tundro_drop', {items: " +
                              items.dump() + "});");
        // The page lists them in another order than the drag.
        std::reverse(paths.begin(), paths.end());
        // The drag now runs c, b, a while the items stay a, b, c, so the match must not depend on
        // order.
        app.set_drag_paths(paths);
        // Both commands run in one script, because the upload needs the drop_id and the indexes
        // that the first one returns.
        answer = value(app, "const drop = await window.__TUNDRO__.invoke('tundro_drop', {items: " +
                                items.dump() +
                                "});"
                                "const ids = await window.__TUNDRO__.invoke('tundro_upload', {"
                                "  drop_id: drop.drop_id, project_id: '" +
                                kProject + "', organization_id: '" + kOrg +
                                "', project_name: 'Feature', folder_name: null,"
                                "  files: drop.files.map((f) => ({index: f.index}))});"
                                "return {drop, ids};");
        // The upload ends: the core tells the shell, which tells the page.
        const auto a = json::parse(answer);
        // Looks before indexing, so an answer without ids leads to the assertions below and not to
        // a failure inside the app's run.
        if (a.contains("ids") && !a["ids"].empty())
            shell->library_done(a["ids"][0].get<std::string>());
        // The event reaches the page separately from the call above, so its list is polled until
        // something is in it.
        gui::wait_for([&] { return value(app, "return window.uploaded.length;") != "0"; });
        heard = value(app, "return window.uploaded;");
    });
    EXPECT_EQ(none, "null");
    const auto a = json::parse(answer);
    ASSERT_TRUE(a.contains("ids")) << answer;
    // Three files in one request give one transfer, hence a single id.
    ASSERT_EQ(a["ids"].size(), 1u) << answer;
    const auto& files = a["drop"]["files"];
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]["name"], "c.mp4");  // the drag's order
    for (const auto& f : files)
        EXPECT_TRUE(f["video"].get<bool>()) << f;
    // The page must hear of exactly one finished transfer, under the id it was given when it asked
    // for the upload.
    EXPECT_EQ(json::parse(heard), json::array({{{"transfer_id", a["ids"][0]}}}));
    EXPECT_EQ(json::parse(hello)["email"], "ana@example.com");
    // One upload: the three files under no deliverable, where the drag had them.
    ASSERT_EQ(recorder->uploads.size(), 1u);
    const auto& up = recorder->uploads[0];
    EXPECT_EQ(up.organization_id, kOrg);
    EXPECT_EQ(up.project_id, kProject);
    EXPECT_EQ(up.project_name, "Feature");
    // The page sent null as the folder name, which arrives as an empty string.
    EXPECT_EQ(up.folder_name, "");
    EXPECT_EQ(up.group.deliverable_id, std::nullopt);
    ASSERT_EQ(up.group.files.size(), 3u);
    EXPECT_EQ(up.group.files[0].local_path, drop / "c.mp4");
    EXPECT_EQ(up.group.files[0].rel_path, "c.mp4");
    // In the reversed drag the last file is a.mov, the first one written, with 40'000 + 0 bytes.
    EXPECT_EQ(up.group.files[2].size, 40'000u);
}

// With a default folder set, the download starts without a picker and the answer is the id the
// recorder gives.
TEST_F(AssetsWindowTest, PageDownloadsGoToTheDefaultFolderThroughTheCore) {
    auto o = options();
    const auto recorder = std::make_shared<RecordingCore>();
    recorder->folder = (dir_ / "media").string();
    o.attach_core = [&](std::shared_ptr<tundro::core::Shell>) { return recorder; };
    std::string started, refused;
    gui::run_app(o, [&](App& app) {
        ASSERT_TRUE(app.open_assets().has_value());
        ASSERT_TRUE(loaded(app, origin_ + "/assets"));
        started = value(app,
                        "return await window.__TUNDRO__.invoke('tundro_download', {items: [{kind:"
                        " 'media', media_asset_id: 'x', name: 'a.mov'}]});");
        // The number 7 is not a list, so the recorder's count_items refuses it; the single
        // recorded download below shows that nothing was started for it.
        refused = value(app,
                        "try { await window.__TUNDRO__.invoke('tundro_download', {items: 7});"
                        "  return 'started'; } catch (e) { return e; }");
    });
    EXPECT_EQ(started, R"("dl-1")");
    EXPECT_EQ(refused, R"("not a list")");
    ASSERT_EQ(recorder->downloads.size(), 1u);
    EXPECT_EQ(recorder->downloads[0].second, dir_ / "media");
    EXPECT_EQ(recorder->downloads[0].first[0]["name"], "a.mov");
}

// The page of the test answers a drop as the web application does: with the dropped items'
// names and sizes given to tundro_drop, whose answers gather in window.drops. WebKitGTK hands
// a page no File objects for files dragged in from outside, so the page names the items
// itself; what the shell matches them against is the drag's own paths.
std::string take_drops(const json& items) {
    // Browsers fire drop only where dragover was cancelled, hence the first preventDefault;
    // window.over tells the test that the drag has reached the page. Failures are pushed to the
    // same list as answers, so a wait for its length ends either way. The items are pasted in as
    // JSON, which is also valid JavaScript.
    return R"js(
window.drops = [];
window.over = false;
document.addEventListener('dragover', (e) => { e.preventDefault(); window.over = true; });
document.addEventListener('drop', (e) => {
  e.preventDefault();
  window.__TUNDRO__.invoke('tundro_drop', {items: )js" +
           items.dump() + R"js(}).then(
    (d) => window.drops.push(d), (err) => window.drops.push({error: String(err)}));
});
return true;)js";
}

// Unlike the test above, which sets the drag's paths directly, this one performs a real GTK drag
// onto the window, so the shell has to learn the paths from the drag itself.
TEST_F(AssetsWindowTest, FilesDraggedOntoTheWindowBecomeTheDropThePageUploads) {
    const auto drop = dir_ / "drag";
    std::filesystem::create_directories(drop);
    const std::vector<std::filesystem::path> files{drop / "b roll.mov", drop / "notes.txt",
                                                   drop / "a.mp4"};
    // Sizes are 1000, 2000 and 3000 bytes in the order of `files`, the same numbers the items
    // below give by name.
    for (std::size_t i = 0; i < files.size(); ++i)
        testkit::write_file(files[i], std::string(1000 * (i + 1), 'x'));
    // The page lists them in its own order.
    const json items = json::array({{{"name", "a.mp4"}, {"size", 3000}, {"dir", false}},
                                    {{"name", "b roll.mov"}, {"size", 1000}, {"dir", false}},
                                    {{"name", "notes.txt"}, {"size", 2000}, {"dir", false}}});
    auto o = options();
    const auto recorder = std::make_shared<RecordingCore>();
    o.attach_core = [&](std::shared_ptr<tundro::core::Shell>) { return recorder; };
    bool over = false;
    std::string dropped, ids;
    gui::run_app(o, [&](App& app) {
        ASSERT_TRUE(app.open_assets().has_value());
        ASSERT_TRUE(loaded(app, origin_ + "/assets"));
        // The listeners must be in place before the drag starts, or the page would miss it.
        ASSERT_EQ(value(app, take_drops(items)), "true");
        gui::DragSource source(files);
        // The callback asks the page whether it has seen the drag yet, so the source can wait for
        // that before it lets go.
        over = source.drop_on(GTK_WIDGET(app.window_handle("assets")),
                              [&] { return value(app, "return window.over;") == "true"; });
        gui::wait_for([&] { return value(app, "return window.drops.length;") != "0"; });
        dropped = value(app, "return window.drops[0];");
        // Filtering keeps the index each file was given in the drop: the two videos are sent as 0
        // and 2, not renumbered to 0 and 1.
        ids = value(app,
                    "const d = window.drops[0];"
                    "return await window.__TUNDRO__.invoke('tundro_upload', {drop_id: d.drop_id,"
                    "  project_id: '" +
                        std::string(kProject) + "', organization_id: '" + kOrg +
                        "', files: d.files.filter((f) => f.video).map((f) => ({index: f.index}))"
                        "});");
    });
    ASSERT_TRUE(over);
    const auto d = json::parse(dropped);
    ASSERT_TRUE(d.contains("files")) << dropped;
    // The drag's order, each file's size and whether it is a video.
    std::vector<std::tuple<std::string, std::uint64_t, bool>> seen;
    for (const auto& f : d["files"])
        seen.emplace_back(f["name"], f["size"], f["video"]);
    // Sizes and video marks must stay with their names even though the page listed the items in
    // another order.
    EXPECT_EQ(seen,
              (std::vector<std::tuple<std::string, std::uint64_t, bool>>{
                  {"b roll.mov", 1000, true}, {"notes.txt", 2000, false}, {"a.mp4", 3000, true}}));
    EXPECT_EQ(json::parse(ids), json::array({"up-1"}));
    ASSERT_EQ(recorder->uploads.size(), 1u);
    const auto& up = recorder->uploads[0];
    ASSERT_EQ(up.group.files.size(), 2u);
    EXPECT_EQ(up.group.files[0].local_path, files[0]);
    // Second in the upload but third in the drag: notes.txt at index 1 was left out by the page's
    // filter.
    EXPECT_EQ(up.group.files[1].local_path, files[2]);
}

// The "Save to" picker the shell opens over the Assets window, answered as a user would.
GtkFileChooser* save_to_picker() {
    GtkFileChooser* found = nullptr;
    // The list is a new one and has to be freed, but its windows still belong to GTK, so the
    // returned pointer outlives it.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        // Visibility is part of the test so that a picker already answered and hidden isn't taken
        // for a new one. g_strcmp0 copes with a window that has no title.
        if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) &&
            g_strcmp0(gtk_window_get_title(w), "Save to") == 0)
            found = GTK_FILE_CHOOSER(w);
    }
    g_list_free(all);
    return found;
}

TEST_F(AssetsWindowTest, WithoutADefaultFolderThePageDownloadAsksWhereToSave) {
    const auto target = dir_ / "chosen";
    std::filesystem::create_directories(target);
    auto o = options();
    const auto recorder = std::make_shared<RecordingCore>();
    o.attach_core = [&](std::shared_ptr<tundro::core::Shell>) { return recorder; };
    bool over_assets = false, folders_only = false;
    std::string answers;
    gui::run_app(o, [&](App& app) {
        ASSERT_TRUE(app.open_assets().has_value());
        ASSERT_TRUE(loaded(app, origin_ + "/assets"));
        // The script returns at once and leaves the answer in window.answers. Waiting for the
        // promise would block the test, since it settles only after the picker has been answered
        // further down.
        const std::string ask =
            "window.__TUNDRO__.invoke('tundro_download', {items: [{kind: 'media',"
            "  media_asset_id: 'x', name: 'a.mov'}]}).then((v) => window.answers.push(v),"
            "  (e) => window.answers.push('error: ' + e)); return 1;";
        gui::eval(app, "assets", "window.answers = []; " + ask);
        GtkFileChooser* picker = nullptr;
        // The condition also stores the picker it finds, so `picker` is set once the wait
        // succeeds.
        ASSERT_TRUE(gui::wait_for([&] { return (picker = save_to_picker()) != nullptr; }));
        // The picker must belong to the Assets window, not merely be open somewhere in the app.
        over_assets = gtk_window_get_transient_for(GTK_WINDOW(picker)) ==
                      GTK_WINDOW(app.window_handle("assets"));
        folders_only = gtk_file_chooser_get_action(picker) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        gtk_file_chooser_set_current_folder(picker, target.c_str());
        // GTK changes the folder asynchronously. Accepting before the chooser reports the target
        // could save to the folder it showed earlier. The name may be null until then, and each
        // one read is freed.
        gui::wait_for([&] {
            gchar* now = gtk_file_chooser_get_current_folder(picker);
            const bool there = now && target == now;
            g_free(now);
            return there;
        });
        gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_ACCEPT);
        gui::wait_for([&] { return value(app, "return window.answers.length;") == "1"; });
        // Cancelled: nothing starts, and the page hears null.
        gui::eval(app, "assets", ask);
        // Looks the dialog up anew, because the second request opens its own picker and the old
        // pointer must not be used again.
        ASSERT_TRUE(gui::wait_for([&] { return (picker = save_to_picker()) != nullptr; }));
        gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
        gui::wait_for([&] { return value(app, "return window.answers.length;") == "2"; });
        answers = value(app, "return window.answers;");
    });
    EXPECT_TRUE(over_assets);
    EXPECT_TRUE(folders_only);
    // The answers stand in the order of the requests: the id of the accepted download, then null
    // for the cancelled one.
    EXPECT_EQ(json::parse(answers), json::parse(R"(["dl-1", null])"));
    // Two requests but one recorded download, so cancelling never got as far as the core's
    // download.
    ASSERT_EQ(recorder->downloads.size(), 1u);
    EXPECT_EQ(recorder->downloads[0].second, target);
}

}  // namespace
}  // namespace tundro::shell
