// Core::view's work over a real core: which transfers and links show, the main-window part,
// every row valid against the schema, a store that blocks holding up no build, and the
// emitter's pace.
#include <gtest/gtest.h>

#include "app/view/emitter.h"
#include "app/view/store.h"
#include "app/view/tests/view_fixture.h"
#include "engine/drive/helper.h"

namespace tundro::view::testing {
namespace {

constexpr const char* kToken = "ViewLink_01";

class ViewBuild : public ViewTest {
  protected:
    json tables() const override {
        return {{"review_links", {core::testing::link_seed(kToken, {}, {5000})}},
                {"files", core::testing::objects_of(kToken, {5000})}};
    }

    // Swaps the core in place: the commands are dropped before the old core is shut down, and
    // rebuild runs only once core_ holds the new one. Anything a test opened on the old core has
    // to be opened again.
    void relaunch_with(bool transfer_ui, bool real_store = false) {
        commands_.reset();
        shut_down(core_);
        auto c = config();
        c.transfer_ui = transfer_ui;
        if (real_store) {
            // An expected holding a Store pointer is not the type the config asks for, so the
            // adapter passes an error on unchanged and moves a success into a pointer to the base
            // class.
            c.open_store = [](const std::filesystem::path& dir)
                -> std::expected<std::unique_ptr<core::AppStore>, std::string> {
                auto store = Store::open(dir);
                if (!store) return std::unexpected(store.error());
                return std::unique_ptr<core::AppStore>(std::move(*store));
            };
        }
        core_ = core::Core::create(std::move(c));
        rebuild();
    }

    std::vector<std::string> kinds(const nlohmann::ordered_json& view) {
        std::vector<std::string> out;
        for (const auto& t : view["transfers"])
            out.push_back(t["kind"]);
        return out;
    }
};

TEST_F(ViewBuild, TheTransferUiSwitchShowsLinksAndTheirTransfers) {
    for (const bool on : {false, true}) {
        relaunch_with(on);
        const auto link_id = open(kToken);
        // The download id differs between the two passes, so neither pass reuses the other's id.
        list_download(link_id, kToken, false, on ? "dl-on" : "dl-off");
        const auto upload = list_upload();
        const auto view = build(*core_);
        EXPECT_TRUE(schema_.faults(view).empty()) << view.dump();
        if (on) {
            EXPECT_EQ(view["links"].size(), 1u);
            EXPECT_EQ(kinds(view).size(), 2u);
        } else {
            EXPECT_TRUE(view["links"].empty());
            // With the switch off, the download that came from the link is left out while the
            // ordinary upload stays, so exactly one row remains.
            EXPECT_EQ(kinds(view), std::vector<std::string>{"upload"});
            EXPECT_EQ(view["transfers"][0]["id"], upload);
            EXPECT_EQ(view["transfers"][0]["project_name"], "Feature");
        }
        EXPECT_TRUE(view["watch_folders"].empty());
        core_->forget_link(link_id);
        EXPECT_TRUE(build(*core_)["links"].empty());
    }
}

class Installed final : public drive::DriveHelper {
  public:
    bool installed() const override { return true; }
    std::expected<void, drive::DriveError> send(drive::Op) override { return {}; }
    std::optional<drive::EventReceiver> take_events() override { return std::nullopt; }
    void shutdown() override {}
};

TEST_F(ViewBuild, TheMainWindowPartComesFromItsState) {
    sign_in();
    projects::MainLock main;
    const std::shared_ptr<const drive::DriveHelper> helper = std::make_shared<Installed>();
    // The helper is fetched through a callback, which lets the test replace it later without
    // rebuilding the rest of the side.
    MainSide side{&main, [&] { return helper; }, {}};

    auto view = build(*core_, side);
    // Nothing has been written to the main state yet, and the view reports that as null rather
    // than as an empty list or object.
    EXPECT_TRUE(view["projects"].is_null());
    EXPECT_TRUE(view["drive"].is_null());
    EXPECT_TRUE(schema_.faults(view).empty()) << view.dump();

    {
        auto m = main.lock();
        m->workspace = testkit::kOrg;
        // Listed as p2 then p1, against id order, so the checks below show that the view keeps the
        // order of the state.
        m->projects = std::vector<library::ProjectRow>{{"p2", "Second", 20}, {"p1", "First", 10}};
        m->live = library::LiveSummary{1000, 10, 0, 0, {{"p1", "First", 10}}};
        m->drive.mounts["p1"] = "/home/ana/ORVEL/First";
        m->drive.statuses["p1"] = drive::ProjectStatus{"p1", "online", 2, 5, true, {}};
    }
    view = build(*core_, side);
    EXPECT_TRUE(schema_.faults(view).empty()) << view.dump();
    EXPECT_EQ(view["workspace_id"], testkit::kOrg);
    ASSERT_EQ(view["projects"].size(), 2u);
    EXPECT_EQ(view["projects"][0]["id"], "p2");
    // Only p1 has a live entry and a status. Its status carries 2 as the first count, and that is
    // the number that surfaces as pending_changes in the second row.
    EXPECT_EQ(view["projects"][1]["live"]["pending_changes"], 2);
    EXPECT_EQ(view["drive"]["state"], "mounted");
    EXPECT_EQ(view["drive"]["name"], "Studio");
    EXPECT_EQ(view["drive"]["live_limit_bytes"], 1000);

    // The mount and status of p1 are still in the state here, so this shows that a missing helper
    // outranks a recorded mount.
    side.helper = [] { return std::make_shared<drive::NoHelper>(); };
    EXPECT_EQ(build(*core_, side)["drive"]["state"], "not_installed");
}

TEST_F(ViewBuild, ChoicesPersistInTheRealStore) {
    relaunch_with(false, true);
    ASSERT_TRUE(call("set_default_folder", {{"path", dir_.path().string()}}).ok);
    ASSERT_TRUE(call("set_mount_at_login", {{"on", false}}).ok);
    // The second relaunch replaces the core that took the choices, so the values read below must
    // have come back through the store.
    relaunch_with(false, true);
    const auto view = call("state").value;
    EXPECT_EQ(view["settings"]["default_folder"], dir_.path().string());

    projects::MainLock main;
    // A default summary is enough to make the drive part appear, even with no projects or mounts
    // in the state.
    main.lock()->live = library::LiveSummary{};
    const auto with_drive = build(*core_, MainSide{&main, {}, {}});
    EXPECT_EQ(with_drive["drive"]["mount_at_login"], false);
    EXPECT_EQ(with_drive["drive"]["state"], "not_installed");
}

// A store whose link writes wait until released, as a busy database file would.
class BlockingStore final : public core::AppStore {
  public:
    explicit BlockingStore(std::shared_ptr<base::Guarded<bool>> open) : open_(std::move(open)) {}
    std::expected<std::optional<std::string>, std::string> setting(std::string_view) override {
        return std::nullopt;
    }
    std::expected<void, std::string> put_setting(std::string_view, std::string_view) override {
        return {};
    }
    std::expected<void, std::string> delete_setting(std::string_view) override { return {}; }
    std::expected<std::vector<std::string>, std::string> paused() override {
        return std::vector<std::string>{};
    }
    std::expected<void, std::string> add_paused(std::string_view) override { return {}; }
    std::expected<void, std::string> remove_paused(std::string_view) override { return {}; }
    std::expected<std::vector<core::StoredLink>, std::string> links() override {
        return std::vector<core::StoredLink>{};
    }
    std::expected<void, std::string> put_link(const core::LinkView&, std::optional<std::int64_t>,
                                              bool) override {
        // The write is counted under the lock before the wait, so a test that sees the count rise
        // knows this call has arrived. The wait gives up the lock while it sleeps, which lets the
        // test set the flag, and the predicate returns at once if the flag is already true.
        auto open = open_->lock();
        ++writes;
        open.wait(cv, {}, [](bool o) { return o; });
        return {};
    }
    std::expected<void, std::string> forget_link(std::string_view) override { return {}; }

    // Static because the core owns the store instance and the test has no handle on it. The
    // counter therefore outlives each store and is reset by the test.
    static inline std::condition_variable_any cv;
    static inline std::atomic<int> writes{0};

  private:
    std::shared_ptr<base::Guarded<bool>> open_;
};

TEST_F(ViewBuild, AStoreThatBlocksHoldsUpNoBuild) {
    shut_down(core_);
    const auto open = std::make_shared<base::Guarded<bool>>(false);
    auto c = config();
    c.open_store = [open](const std::filesystem::path&)
        -> std::expected<std::unique_ptr<core::AppStore>, std::string> {
        return std::make_unique<BlockingStore>(open);
    };
    core_ = core::Core::create(std::move(c));
    BlockingStore::writes = 0;

    std::jthread opener([&] { (void)core_->open_link(core::testing::share_url(kToken)); });
    ASSERT_TRUE(eventually([] { return BlockingStore::writes.load() > 0; }));
    // The opening waits in the store with the link already in the state.
    const auto view = build(*core_);
    // A non-fatal check on purpose of order: returning here would destroy opener, whose join would
    // wait forever on a write that nobody has released.
    EXPECT_EQ(view["links"].size(), 1u);
    *open->lock() = true;
    // The flag is set under a lock that ends with its own statement, so the woken writer can take
    // the lock and find it true. This must come before opener joins at the end of the scope.
    BlockingStore::cv.notify_all();
}

// A shell that keeps every View it is handed.
class ViewShell final : public core::Shell {
  public:
    void view_changed(const nlohmann::ordered_json& view) override {
        // A view without a notice is recorded as an empty string, so there is one entry for each
        // delivery and the size of the list counts builds.
        views.lock()->push_back(
            view["notice"].is_null() ? "" : view["notice"]["text"].get<std::string>());
    }
    void notify(std::string_view, std::string_view) override {}
    void show(const std::optional<json>&) override {}
    void library_done(std::string_view) override {}
    void awake(bool on) override { awake_calls.lock()->push_back(on); }
    void exit(int) override {}

    base::Guarded<std::vector<std::string>> views;
    base::Guarded<std::vector<bool>> awake_calls;
};

TEST_F(ViewBuild, TheEmitterPacesBuildsAndDeliversTheLastChange) {
    const auto shell = std::make_shared<ViewShell>();
    const auto interval = 100ms;
    const auto started = std::chrono::steady_clock::now();
    {
        // The inner scope destroys the emitter before the counts are read.
        Emitter emitter(core_, shell, {}, interval);
        // Each change is followed by a sleep of at least 1 ms, so the loop lasts at least 600 ms,
        // or six intervals, with far more changes than builds allowed.
        for (int i = 0; i < 600; ++i) {
            core_->set_notice(core::Notice{"info", fmt::format("n{}", i), std::nullopt});
            std::this_thread::sleep_for(1ms);
        }
        // No change follows n599, so it must be delivered even if it lands during a rest.
        ASSERT_TRUE(eventually([&] {
            const auto v = shell->views.lock();
            return !v->empty() && v->back() == "n599";
        }));
    }
    // Whole intervals are counted by integer division: 650 ms gives 6, and the extra one covers
    // the build at the start, for a limit of 7.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto builds = shell->views.lock()->size();
    // A build is followed by a full rest, so there cannot be more than one per interval.
    EXPECT_LE(builds, static_cast<std::size_t>(elapsed / interval) + 1);
    // Guards against passing the upper limit by delivering just one final view.
    EXPECT_GE(builds, 2u);
    // The awake state is reported once per delivered view, and ends false here, where no transfer
    // was listed.
    EXPECT_EQ(shell->awake_calls.lock()->size(), builds);
    EXPECT_FALSE(shell->awake_calls.lock()->back());
}

}  // namespace
}  // namespace tundro::view::testing
