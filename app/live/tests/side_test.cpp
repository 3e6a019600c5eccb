// The main-window side as the running core holds it: a core against the stand-in built with
// the side as its account hooks and lock release, and a recording drive helper installed.
#include "app/live/side.h"

#include <gtest/gtest.h>

#include "app/core/tests/core_fixture.h"
#include "app/live/tests/live_fixture.h"

namespace tundro::live {
namespace {

using core::testing::CoreTest;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kFeature = "5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0d";
constexpr const char* kOtherOrg = "7a7a7a7a-0000-4000-8000-000000000002";

// Replaces the base fixture's core with one that has the side wired in, so that signing in,
// signing out and restarting reach the side as they do in the running app.
class SideTest : public CoreTest {
  protected:
    json tables() const override { return core::testing::one_project_tables(kFeature, "Feature"); }

    void SetUp() override {
        CoreTest::SetUp();
        // The base fixture has already started a core without the side. It is shut down first, and
        // a second one is made from the same configuration with the side added.
        shut_down(core_);
        auto c = config();
        c.account_hooks = side_;
        c.lock_release = side_;
        core_ = core::Core::create(std::move(c));
        // The core needs the side in its configuration and the side needs the core, so the side is
        // made first and learns its core only here.
        side_->attach(core_);
        side_->use_drive(helper_, nullptr);
    }

    void TearDown() override {
        // The base goes first because the core holds the side as its hooks; the test's own
        // reference is dropped after that.
        CoreTest::TearDown();
        side_.reset();
    }

    // Signed in with two workspaces, the first one chosen and the helper started for it.
    void signed_in_and_started() {
        sign_in();
        core_->st()->account->workspaces.push_back({kOtherOrg, "Other"});
        // The guard stays locked until the function returns, so the workspace, the started helper
        // and its two locks appear together.
        auto m = side_->main().lock();
        m->workspace = testkit::kOrg;
        m->drive.started = testkit::kOrg;
        m->drive.held_locks["p1"] = {"e1", "e2"};
    }

    // An empty result means that the key was never saved, which differs from one saved with an
    // empty value.
    std::optional<std::string> setting(const std::string& key) {
        const auto rows = rows_->lock();
        const auto it = rows->settings.find(key);
        if (it == rows->settings.end()) return std::nullopt;
        return it->second;
    }

    std::shared_ptr<Side> side_ = Side::create();
    std::shared_ptr<testing::FakeHelper> helper_ = std::make_shared<testing::FakeHelper>();
};

// The projects arrive on a task, so the test polls for them. Each poll takes the state's lock
// briefly; the lasting guard is taken only once they are there, as holding it earlier would keep
// the loader out.
TEST_F(SideTest, AReadyAccountChoosesItsWorkspaceAndLoadsItsProjects) {
    sign_in();
    side_->account_ready();
    ASSERT_TRUE(eventually([&] { return side_->main().lock()->projects.has_value(); }));
    const auto m = side_->main().lock();
    EXPECT_EQ(m->workspace, testkit::kOrg);
    ASSERT_EQ(m->projects->size(), 1u);
    EXPECT_EQ(m->projects->front().id, kFeature);
    EXPECT_EQ(m->projects->front().title, "Feature");
    // The automatic choice is never saved.
    EXPECT_EQ(setting("workspace_id"), std::nullopt);
}

// Only a change to another workspace of the account, with the helper started, replaces the drive
// state and shuts the helper down. A refused switch leaves the workspace and the saved setting
// alone.
TEST_F(SideTest, SwitchingWorkspaces) {
    struct Case {
        const char* name;
        const char* to;
        bool started;
        std::optional<std::string> error;
        int shutdowns;
        // Tells whether the two locks set up for "p1" are gone. Without a started helper the drive
        // state is kept even though the workspace changes.
        bool fresh_drive;
    };
    const std::vector<Case> cases{
        {"not the account's", "9a9a9a9a-0000-4000-8000-000000000009", true,
         "Sign in to open that workspace.", 0, false},
        {"the one shown", testkit::kOrg, true, std::nullopt, 0, false},
        {"another, helper started", kOtherOrg, true, std::nullopt, 1, true},
        {"another, helper not started", kOtherOrg, false, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting, the shutdown count and the main state all outlive a round, so each case
        // puts them back before it signs in again.
        rows_->lock()->settings.erase("workspace_id");
        helper_->shutdowns = 0;
        *side_->main().lock() = projects::MainState{};
        signed_in_and_started();
        if (!c.started) side_->main().lock()->drive.started.reset();

        const auto switched = side_->set_workspace(c.to);
        if (c.error) {
            ASSERT_FALSE(switched.has_value());
            EXPECT_EQ(switched.error(), *c.error);
            EXPECT_EQ(side_->main().lock()->workspace, testkit::kOrg);
            EXPECT_EQ(setting("workspace_id"), std::nullopt);
        } else {
            ASSERT_TRUE(switched.has_value()) << switched.error();
            EXPECT_EQ(side_->main().lock()->workspace, c.to);
            EXPECT_EQ(setting("workspace_id"), c.to);
        }
        // A fresh drive state, in place as the switch answers, forgets the locks the old
        // workspace's helper held; the helper's shutdown follows on a task.
        EXPECT_EQ(side_->main().lock()->drive.held_locks.empty(), c.fresh_drive);
        EXPECT_TRUE(eventually([&] { return helper_->shutdowns == c.shutdowns; }));
    }
}

TEST_F(SideTest, SignOutTakesTheLocksStopsTheHelperAndForgetsTheWorkspace) {
    signed_in_and_started();
    // Goes through the core and not the side, so it also proves that the core calls the side as
    // its account hook.
    ASSERT_TRUE(core_->sign_out().has_value());
    EXPECT_TRUE(eventually([&] { return helper_->shutdowns.load() == 1; }));
    const auto m = side_->main().lock();
    EXPECT_EQ(m->workspace, std::nullopt);
    EXPECT_TRUE(m->drive.held_locks.empty());
    EXPECT_EQ(m->drive.started, std::nullopt);
}

TEST_F(SideTest, LocksGoBackPerProjectWithTheDeviceId) {
    // One project with two locks and one with an empty set, to show that the second causes no
    // call.
    side_->main().lock()->drive.held_locks = {{"p1", {"e1", "e2"}}, {"p2", {}}};
    // Taking the locks also empties them in the state, so the same lock is not given back twice
    // and the calls can be made without holding the state.
    const auto locks = side_->take_locks();
    EXPECT_TRUE(side_->main().lock()->drive.held_locks.empty());
    side_->release_all(testkit::api_of(standin()), locks, {});

    const auto calls = standin().log().find("POST", "/functions/v1/media");
    ASSERT_EQ(calls.size(), 1u);  // a project without ids sends nothing
    const auto body = json::parse(calls.front().body);
    EXPECT_EQ(body["action"], "live-drive-unlock");
    EXPECT_EQ(body["projectId"], "p1");
    // Two plain strings in braces make a JSON array here, not a key and a value. The outer
    // parentheses keep the comma from splitting the macro's arguments.
    EXPECT_EQ(body["entryIds"], (json{"e1", "e2"}));
    EXPECT_EQ(body["deviceId"], setting("drive_device_id"));
}

TEST_F(SideTest, TheDriveAnswersThroughTheCore) {
    signed_in_and_started();
    // The start uses the core's account names and the chosen workspace.
    side_->main().lock()->drive.started.reset();
    ASSERT_TRUE(side_->drive()->ensure_started().has_value());
    const auto starts = helper_->ops_named("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["org_id"], testkit::kOrg);
    EXPECT_EQ(starts[0]["org_name"], "Studio");
    EXPECT_EQ(starts[0]["user_name"], "Ana");

    // A started helper alone does not stand in the way of a restart, but a project that is just
    // being mounted does.
    EXPECT_TRUE(side_->idle_for_restart());
    side_->main().lock()->drive.mounting.insert(kFeature);
    EXPECT_FALSE(side_->idle_for_restart());
}

}  // namespace
}  // namespace tundro::live
