// Quitting the assembled application while a download of the real core runs: one quit task
// pauses it and the process ends, a second quit ends the process at once, and either way the
// ledger keeps the job, which the next launch on the same data folder finishes.
#include <gtest/gtest.h>

#include <atomic>

#include "app/shell/gui_tests/wired.h"
#include "engine/ledger/ledger.h"
#include "testkit/store.h"
#include "testkit/support.h"

namespace tundro::shell {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr const char* kQuitLine = "[orvel-tundro] quit: transfers saved; exiting\n";

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class WiredQuit : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(downloads_);
        standin_ = testkit::start_standin(wired::demo_seed());
        ASSERT_NE(standin_, nullptr);
        overrides_ = wired::overrides_for(*standin_, std::make_shared<MemoryKeychain>());
        wired::save_session(*standin_, overrides_);
        // Slow enough that the clip is still coming when the test quits.
        testkit::Fault slow;
        slow.kind = testkit::FaultKind::Bandwidth;
        slow.method = "GET";
        slow.path = "/d1/*";
        slow.times = 0;
        slow.bytes_per_second = 256 * 1024;
        standin_->add_fault(slow);
    }

    // The options of a launch: the assembled app, its quit step counted.
    RunOptions launch() {
        auto o = app::wire({}, overrides_);
        auto real = o.core.quit;
        o.core.quit = [this, real](int code) {
            ++stops_;
            return real(code);
        };
        return o;
    }

    // Signed in at the launch, the clip's download started through the page's commands and
    // under way; answers its id.
    std::string start_download(App& app) {
        data_dir_ = app.data_dir();
        EXPECT_TRUE(gui::page_ready(app, "main"));
        const auto in = wired::view_when(app, [](const ojson& v) {
            return v["account"].is_object() && v["projects"].is_array() && !v["projects"].empty();
        });
        if (!in) return "";
        const auto listed = wired::call(
            app, "main", "project_items",
            {{"project_id", wired::kProject}, {"folder_id", wired::kDailies}, {"cursor", nullptr}});
        EXPECT_TRUE(listed.contains("ok")) << listed.dump();
        const auto started = wired::call(app, "main", "download_assets",
                                         {{"project_id", wired::kProject},
                                          {"asset_ids", {wired::kClip.review_id}},
                                          {"folder_ids", ojson::array()},
                                          {"title", "Dailies"},
                                          {"folder", downloads_.string()}});
        EXPECT_TRUE(started.contains("ok")) << started.dump();
        const auto running = wired::view_when(app, [](const ojson& v) {
            const auto t = wired::download_of(v);
            return t && (*t)["state"] == "running" && (*t)["bytes_done"].get<std::uint64_t>() > 0;
        });
        return running ? (*wired::download_of(*running))["id"].get<std::string>() : "";
    }

    // The download's rows as the ledger holds them once the app has ended.
    std::optional<TransferRow> saved(const std::string& id) {
        auto ledger = Ledger::open_checked(data_dir_);
        if (!ledger) {
            ADD_FAILURE() << ledger.error().message();
            return std::nullopt;
        }
        auto row = ledger->transfer(id);
        if (!row) return std::nullopt;
        return *row;
    }

    // A second launch on the same data folder, at full speed: the job comes back under its id
    // and ends with the seeded bytes.
    void next_launch_finishes(const std::string& id) {
        standin_->clear_faults();
        std::optional<ojson> done;
        gui::run_app(launch(), [&](App& app) {
            ASSERT_TRUE(gui::page_ready(app, "main"));
            done = wired::view_when(app, [](const ojson& v) {
                const auto t = wired::download_of(v);
                return t && ((*t)["state"] == "done" || (*t)["state"] == "failed");
            });
        });
        ASSERT_TRUE(done);
        const auto t = *wired::download_of(*done);
        EXPECT_EQ(t["id"], id);
        EXPECT_EQ(t["state"], "done") << t.dump();
        const auto found = wired::files_named(downloads_, wired::kClip.name);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(testkit::md5_hex(wired::file_bytes(found[0])),
                  standin_->store().md5(wired::kClip.object));
    }

    testkit::TempDir dir_;
    fs::path downloads_ = dir_ / "Media";
    std::unique_ptr<testkit::Standin> standin_;
    app::Overrides overrides_;
    std::atomic<int> stops_ = 0;
    fs::path data_dir_;
};

TEST_F(WiredQuit, QuitPausesTheRunningDownloadOnceAndTheNextLaunchFinishesIt) {
    std::string id, log;
    bool left_running = false, let_out = false;
    int code = -1;
    {
        gui::StderrCapture err;
        code = gui::run_app(launch(), [&](App& app) {
            id = start_download(app);
            ASSERT_FALSE(id.empty());
            app.request_exit(std::nullopt);  // refused: the app and its job go on
            left_running = wired::view_when(app, [](const ojson& v) {
                               const auto t = wired::download_of(v);
                               return t && (*t)["state"] == "running";
                           }).has_value();
            app.on_menu("quit");
            // The quit task pauses the job and then lets the exit through.
            let_out =
                gui::wait_for([&] { return err.text().find(kQuitLine) != std::string::npos; });
        });
        log = err.text();
    }
    EXPECT_TRUE(left_running);
    EXPECT_TRUE(let_out) << log;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(stops_.load(), 1);
    EXPECT_EQ(count_of(log, kQuitLine), 1u) << log;
    // The job is in the ledger, not finished: the next launch starts it again.
    const auto row = saved(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_NE(row->state, "done");
    EXPECT_EQ(row->finished_at, std::nullopt);
    next_launch_finishes(id);
}

TEST_F(WiredQuit, ASecondQuitEndsTheProcessAtOnceAndTheJobStillComesBack) {
    std::string id;
    int code = -1;
    code = gui::run_app(launch(), [&](App& app) {
        id = start_download(app);
        ASSERT_FALSE(id.empty());
        // The second request comes while the quit task is at most pausing: it goes through
        // with its own code.
        app.request_exit(0);
        app.request_exit(4);
    });
    EXPECT_EQ(code, 4);
    EXPECT_EQ(stops_.load(), 1);
    const auto row = saved(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->finished_at, std::nullopt);
    next_launch_finishes(id);
}

}  // namespace
}  // namespace tundro::shell
