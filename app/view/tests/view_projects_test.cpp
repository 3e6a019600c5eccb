// The project and Live drive commands through the dispatcher, over a core against the stand-in
// that holds the main-window side, with a recording drive helper.
#include <gtest/gtest.h>

#include "app/live/side.h"
#include "app/live/tests/live_fixture.h"
#include "app/view/tests/view_fixture.h"

namespace tundro::view::testing {
namespace {

constexpr const char* kFeature = "5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0d";
constexpr const char* kOtherOrg = "7a7a7a7a-0000-4000-8000-000000000002";

class ProjectCommands : public ViewTest {
  protected:
    json tables() const override { return core::testing::one_project_tables(kFeature, "Feature"); }

    void SetUp() override {
        ViewTest::SetUp();
        // The core from ViewTest::SetUp was created without side_, and the hooks are handed over
        // in the config. That core is therefore ended and a second one created, since setting
        // side_ on the running core is not an option here.
        shut_down(core_);
        auto c = config();
        c.account_hooks = side_;
        c.lock_release = side_;
        core_ = core::Core::create(std::move(c));
        // Core and side need each other: the config already holds side_, and attach gives side_
        // the finished core. The fake helper goes in before any command runs, so drive requests
        // are recorded instead of reaching a real drive.
        side_->attach(core_);
        side_->use_drive(helper_, nullptr);

        // These handles replace the ones rebuild() made. Calling rebuild() later in a test would
        // drop the main state and side_ from the dispatcher, and the project commands would lose
        // what they work on.
        Handles h{core_, desktop_,
                  MainSide{&side_->main(),
                           [this]() -> std::shared_ptr<const drive::DriveHelper> {
                               // The helper is looked up at each call instead of being captured
                               // once, so a later use_drive is seen here too.
                               return side_->drive()->drive_helper();
                           },
                           [](const projects::MainState& m) {
                               // Only the cache figures are carried over. The down, error and
                               // permission fields keep their defaults, so no drive-wide fault
                               // shows in the state these tests read.
                               DriveWide wide;
                               const auto& c = m.drive.cache;
                               wide.cache = {c.path, c.used_bytes, c.limit_bytes, c.over_cap};
                               return wide;
                           }}};
        h.reveal = [this](const std::filesystem::path& p,
                          bool select) -> std::expected<void, std::string> {
            // Records the request and reports success without opening anything; the second value
            // tells whether the item is to be selected in its folder.
            revealed_.lock()->emplace_back(p.string(), select);
            return {};
        };
        h.side = side_;
        commands_ = std::make_unique<Commands>(std::move(h));

        // Signing in comes after the hooks are in place and before the next line, which
        // dereferences the account. The second workspace is added to the account so that
        // set_workspace has somewhere to go.
        sign_in();
        core_->st()->account->workspaces.push_back({kOtherOrg, "Other"});
        side_->main().lock()->workspace = testkit::kOrg;
    }

    // The dispatcher lets go of the core first, so that its end stops the drive's event task.
    void TearDown() override {
        // side_ is released last because the core's config holds it as hooks while the core is
        // being ended. The base TearDown resets commands_ again, which does nothing on an empty
        // pointer.
        commands_.reset();
        ViewTest::TearDown();
        side_.reset();
    }

    // The project is Live and mounted at /home/tester/ORVEL/Feature.
    void mounted() {
        // Writes the state directly, so this adds no op to the helper's list. It can be repeated
        // within a test: live is replaced as a whole and the mount is keyed by project id, which
        // leaves one project and one mount.
        auto m = side_->main().lock();
        library::LiveSummary summary;
        library::LiveProject p;
        p.project_id = kFeature;
        p.title = "Feature";
        summary.projects.push_back(p);
        m->live = summary;
        m->drive.started = testkit::kOrg;
        m->drive.mounts[kFeature] = "/home/tester/ORVEL/Feature";
    }

    std::shared_ptr<live::Side> side_ = live::Side::create();
    std::shared_ptr<live::testing::FakeHelper> helper_ =
        std::make_shared<live::testing::FakeHelper>();
};

TEST_F(ProjectCommands, RefusalsAnswerTheSentenceAndWakeNothing) {
    // With no helper installed, the whole-drive mount and clear_cache answer that the drive is
    // missing. Mounting one project still answers about Live, which shows that the Live check
    // comes before the check for the helper.
    helper_->installed_ = false;
    struct Case {
        const char* name;
        json args;
        const char* sentence;
    };
    // The cases sit just past a rule where they can: 999,999,999 bytes is one below the 1 GB
    // minimum, and the relative paths lack only their root. Nothing is mounted here, so
    // reveal_live has neither a drive nor a project to show.
    const std::vector<Case> cases{
        {"set_workspace",
         {{"workspace_id", "9a9a9a9a-0000-4000-8000-000000000009"}},
         "Sign in to open that workspace."},
        {"mount_drive", json::object(), "The Live drive isn't in this copy of ORVEL Tundro."},
        {"mount_drive", {{"project_id", kFeature}}, "Turn Live on for this project first."},
        {"keep_offline",
         {{"project_id", kFeature}, {"ids", json::array()}, {"on", true}},
         "Turn Live on for this project first."},
        {"clear_cache", json::object(), "The Live drive isn't in this copy of ORVEL Tundro."},
        {"set_cache",
         {{"limit_bytes", std::uint64_t{999'999'999}}},
         "Keep at least 1 GB for the drive."},
        {"set_cache",
         {{"path", "relative/cache"}},
         "ORVEL Tundro can't save to that folder. Pick another."},
        {"reveal_live", json::object(), "Mount the drive first."},
        {"reveal_live", {{"project_id", kFeature}}, "Mount the project first."},
        {"reveal_live",
         {{"path", "/etc/passwd"}},
         "ORVEL Tundro only shows its own files in Files."},
        {"copy_review_link",
         {{"project_id", kFeature}, {"ids", json::array()}},
         "Pick files or folders first."},
        {"download_assets",
         {{"project_id", kFeature}, {"asset_ids", json::array()}, {"folder_ids", json::array()}},
         "Pick files or folders first."},
        {"download_assets",
         {{"project_id", kFeature},
          {"asset_ids", {"not-listed"}},
          {"folder_ids", json::array()},
          {"folder", "/tmp"}},
         "That file isn't in this project any more. Open the folder again."},
        {"upload_paths",
         {{"project_id", kFeature}, {"paths", {"relative/clip.mov"}}},
         "ORVEL Tundro needs the full path of each dropped file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        (void)woken();
        const auto answer = call(c.name, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.sentence);
        // This means something only because the permit was taken right before the call. Without
        // that, a wake left by SetUp or by an earlier case would look like this one's.
        EXPECT_FALSE(woken());
    }
    // Checked once after the loop, so it covers all the cases: no refusal got as far as revealing
    // a path or asking the helper.
    EXPECT_TRUE(revealed_.lock()->empty());
    EXPECT_TRUE(helper_->ops().empty());
}

// Without a folder given or set as the default, the picker asks; cancelling it starts nothing.
TEST_F(ProjectCommands, ADownloadWithoutAFolderAsksAndACancelAnswersNull) {
    // An empty result from choose_folder is what a cancelled picker gives. The request names no
    // folder, so the command has to ask.
    desktop_->folder = std::nullopt;
    (void)woken();
    const auto answer =
        call("download_assets",
             {{"project_id", kFeature}, {"asset_ids", {"a1"}}, {"folder_ids", json::array()}});
    // A cancel is a success with a null value, which keeps it apart from a refusal, whose value is
    // a sentence.
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_EQ(*desktop_->folder_title.lock(), "Save to");
    EXPECT_FALSE(woken());
    // The picker runs before any transfer is made, so a cancel leaves nothing to undo.
    EXPECT_TRUE(core_->st()->transfers.empty());
}

TEST_F(ProjectCommands, SetWorkspaceSwitchesSavesAndLoadsTheOtherWorkspace) {
    // The other workspace gets a project of its own and an active membership for the user; the
    // default tables supply only "Feature".
    standin().state().insert("projects", {{"id", "6c0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0e"},
                                          {"organization_id", kOtherOrg},
                                          {"title", "Other film"},
                                          {"is_archived", false},
                                          {"updated_at", "2026-03-02T10:00:00Z"}});
    standin().state().insert(
        "organization_members",
        {{"organization_id", kOtherOrg}, {"user_id", testkit::kUser}, {"is_active", true}});
    const auto answer = call("set_workspace", {{"workspace_id", kOtherOrg}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_EQ(answer.value["workspace_id"], kOtherOrg);
    EXPECT_EQ(rows_->lock()->settings["workspace_id"], kOtherOrg);
    // The answer names the new workspace at once, but its projects may still be loading, so the
    // list is awaited. The lock is taken afresh in each try so that the loader can write in
    // between. A size of one also proves that "Feature" is gone.
    ASSERT_TRUE(eventually([&] {
        const auto m = side_->main().lock();
        return m->projects && m->projects->size() == 1 &&
               m->projects->front().title == "Other film";
    }));
    const auto state = call("state");
    ASSERT_EQ(state.value["projects"].size(), 1u);
    EXPECT_EQ(state.value["projects"][0]["name"], "Other film");
}

TEST_F(ProjectCommands, RefreshProjectsAnswersWithWhatItLoaded) {
    // "Try again" after a failed read: the answer holds the new state, not the failure.
    auto down = core::testing::fault(testkit::FaultKind::Status, "GET", "/rest/v1/projects");
    // The fault is added once and never removed, yet the second refresh succeeds, so it is used up
    // by the first read.
    down.status = 503;
    standin().add_fault(down);
    const auto failed = call("refresh_projects");
    // A failed load still answers ok. The failure travels inside the returned state as
    // projects_error.
    ASSERT_TRUE(failed.ok) << failed.value.dump();
    EXPECT_FALSE(failed.value["projects_error"].is_null()) << failed.value.dump();

    const auto answer = call("refresh_projects");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_TRUE(answer.value["projects_error"].is_null()) << answer.value.dump();
    ASSERT_EQ(answer.value["projects"].size(), 1u) << answer.value.dump();
    EXPECT_EQ(answer.value["projects"][0]["id"], kFeature);
}

TEST_F(ProjectCommands, UnmountAndRevealActOnTheMountedProject) {
    mounted();
    struct Case {
        json args;
        bool force;
    };
    // A missing force and a null force both mean false. The first two cases name no project, and
    // the op still carries the id of the one mounted.
    for (const auto& c : std::vector<Case>{{json::object(), false},
                                           {{{"force", nullptr}}, false},
                                           {{{"project_id", kFeature}, {"force", true}}, true}}) {
        SCOPED_TRACE(c.args.dump());
        // Clearing the ops keeps the count at one per case, and mounted() puts the state back in
        // case the previous unmount changed it.
        helper_->clear();
        mounted();
        const auto answer = call("unmount_drive", c.args);
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        const auto ops = helper_->ops_named("unmount");
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0]["project_id"], kFeature);
        EXPECT_EQ(ops[0]["force"], c.force);
    }

    // A refusal carries its sentence as the value, so a null value also shows that the call
    // succeeded.
    EXPECT_TRUE(call("reveal_live", {{"project_id", kFeature}}).value.is_null());
    EXPECT_TRUE(
        call("reveal_live", {{"path", "/home/tester/ORVEL/Feature/cut/a.mov"}}).value.is_null());
    EXPECT_TRUE(call("reveal_live").value.is_null());
    // A sibling folder that only starts with the mount's name is not inside it.
    EXPECT_FALSE(call("reveal_live", {{"path", "/home/tester/ORVEL/Feature2/a.mov"}}).ok);
    // A project opens its mount folder, a path is selected inside its folder, and no argument
    // opens the folder above the mount. The refused sibling path leaves no fourth entry.
    EXPECT_EQ(*revealed_.lock(), (std::vector<std::pair<std::string, bool>>{
                                     {"/home/tester/ORVEL/Feature", false},
                                     {"/home/tester/ORVEL/Feature/cut/a.mov", true},
                                     {"/home/tester/ORVEL", false}}));
}

// Settings show the saved cache folder and limit before the helper runs, and no size until the
// helper has measured it; then the helper's figures.
TEST_F(ProjectCommands, TheCacheShowsSavedValuesUntilTheHelperReports) {
    // The drive part of the state is null while live is empty, so an empty summary is needed to
    // get a cache record at all.
    side_->main().lock()->live = library::LiveSummary{};
    // Going through text gives a plain json value, so the comparison does not depend on key order.
    // Each use calls state again and sees the current figures.
    const auto cache = [&] { return json::parse(call("state").value["drive"]["cache"].dump()); };
    EXPECT_EQ(cache(), json({{"path", (core_->data_dir() / "Live cache").string()},
                             {"used_bytes", nullptr},
                             {"limit_bytes", 100'000'000'000ULL},
                             {"over_cap", false}}));
    {
        // The rows are changed behind the core's back, and the next state call shows them. The
        // limit is stored as decimal text and answered as a number. The block releases the lock
        // before that call.
        auto rows = rows_->lock();
        rows->settings["drive_cache_dir"] = "/media/ada/Cache";
        rows->settings["drive_cache_limit"] = "250000000000";
    }
    EXPECT_EQ(cache(), json({{"path", "/media/ada/Cache"},
                             {"used_bytes", nullptr},
                             {"limit_bytes", 250'000'000'000ULL},
                             {"over_cap", false}}));

    ASSERT_TRUE(side_->drive()->ensure_started());
    // The event reports zero for both figures. The used size turns from null into 0, while the
    // reported limit of 0 does not replace the saved 250,000,000,000.
    helper_->emit(drive::DriveEvent::Cache{std::nullopt, "/media/ada/Cache", 0, 0, false});
    // The event is handled on another task, so the state is polled: 3000 tries of 10 ms, or about
    // 30 seconds at most.
    for (int i = 0; i < 3000 && cache()["used_bytes"].is_null(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(cache()["used_bytes"], 0);
    EXPECT_EQ(cache()["limit_bytes"], 250'000'000'000ULL);
}

TEST_F(ProjectCommands, CacheAndLiveChangesReachTheStoreTheHelperAndTheService) {
    mounted();
    const auto cache = call("set_cache", {{"limit_bytes", std::uint64_t{2'000'000'000}}});
    ASSERT_TRUE(cache.ok) << cache.value.dump();
    EXPECT_TRUE(woken());
    // The same limit is kept as text in the settings and sent to the helper as a number.
    EXPECT_EQ(rows_->lock()->settings["drive_cache_limit"], "2000000000");
    const auto set = helper_->ops_named("set_cache");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0]["limit_bytes"], 2'000'000'000);

    ASSERT_TRUE(call("clear_cache").ok);
    EXPECT_EQ(helper_->count("clear_cache"), 1u);

    // Set before Live is turned off, because that command also unmounts the project and this
    // decides how the fake helper responds.
    helper_->unmounts = live::testing::FakeHelper::Unmounts::unmounted;
    const auto off = call("set_live", {{"project_id", kFeature}, {"on", false}});
    ASSERT_TRUE(off.ok) << off.value.dump();
    EXPECT_EQ(standin().log().find("POST", "/rest/v1/rpc/set_project_live_storage").size(), 1u);
    // Nothing earlier in this test unmounts, so the single op comes from turning Live off.
    EXPECT_EQ(helper_->count("unmount"), 1u);
}

}  // namespace
}  // namespace tundro::view::testing
