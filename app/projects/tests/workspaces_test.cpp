#include "app/projects/workspaces.h"

#include <gtest/gtest.h>

#include "app/projects/rows.h"
#include "app/projects/tests/projects_fixture.h"

namespace tundro::projects {
namespace {

using testing::kOtherOrg;
using testing::kProject;
using json = nlohmann::json;

const std::string kOrg = testkit::kOrg;

TEST(ChooseWorkspace, KeepsTheChosenThenTheSavedThenTheFirst) {
    // held goes into the state, account and saved are the arguments, and want is what the state
    // must hold afterwards. nullopt stands for nothing chosen or nothing saved.
    struct Case {
        const char* name;
        std::optional<std::string> held;
        std::vector<std::string> account;
        std::optional<std::string> saved;
        std::optional<std::string> want;
    };
    // "held wins over saved" is the one row that ends where it began, w2 and w2, so it keeps its
    // list and summary. In "held but gone" w3 is not in the account, nothing is saved, and front()
    // gives w1; with an empty account even a held and saved w1 gives way to none.
    const std::vector<Case> cases = {
        {"first sign-in", std::nullopt, {"w1", "w2"}, std::nullopt, "w1"},
        {"saved", std::nullopt, {"w1", "w2"}, "w2", "w2"},
        {"saved but gone", std::nullopt, {"w1", "w2"}, "w9", "w1"},
        {"held wins over saved", "w2", {"w1", "w2"}, "w1", "w2"},
        {"held but gone", "w3", {"w1", "w2"}, std::nullopt, "w1"},
        {"no workspaces", "w1", {}, "w1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MainLock main;
        {
            auto m = main.lock();
            m->workspace = c.held;
            m->projects = std::vector<library::ProjectRow>{{"p", "P", 0}};
            m->live = library::LiveSummary{};
        }
        choose_workspace(main, c.account, c.saved);
        auto m = main.lock();
        EXPECT_EQ(m->workspace, c.want);
        EXPECT_TRUE(m->mount_pending);
        // The list and summary stay only when the choice did not change.
        EXPECT_EQ(m->projects.has_value(), c.held == c.want);
        EXPECT_EQ(m->live.has_value(), c.held == c.want);
    }
}

// The steps share one state and build on each other: two refusals, a switch to the workspace
// already shown, then a real one. The first three must leave the state as it was, or the last
// checks would prove nothing.
TEST(SwitchWorkspace, OnlyToTheAccountsWorkspaces) {
    MainLock main;
    {
        auto m = main.lock();
        m->workspace = "w1";
        m->projects = std::vector<library::ProjectRow>{};
        m->projects_error = "Couldn't load projects. Try again in a minute.";
        m->live = library::LiveSummary{};
        m->folder_names["f"] = "F";
        m->asset_files.insert({"a", AssetFile{fileref::FileRef::Media{"m"}, "A"}});
        m->thumbs["00"] = "p.jpg";
        m->live_errors["p"] = "x";
        m->drive.started = "w1";
        m->drive.held_locks["p"] = {"e1"};
        m->drive.mounts["p"] = "/home/u/ORVEL/P";
    }
    // None means not signed in; {"w1"} is an account that lacks w2. Both are refused with the same
    // words.
    for (const auto& account : {std::optional<std::vector<std::string>>{},
                                std::optional<std::vector<std::string>>{{"w1"}}}) {
        const auto refused = switch_workspace(main, account, "w2");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Sign in to open that workspace.");
    }
    const std::vector<std::string> account = {"w1", "w2"};
    const auto same = switch_workspace(main, account, "w1");
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->changed);
    // The list is still here, which covers the two refusals as well as the switch from w1 to w1.
    EXPECT_TRUE(main.lock()->projects.has_value());

    const auto other = switch_workspace(main, account, "w2");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->changed);
    EXPECT_EQ(other->started_for, "w1");
    auto m = main.lock();
    EXPECT_EQ(m->workspace, "w2");
    EXPECT_FALSE(m->projects || m->projects_error || m->live);
    EXPECT_TRUE(m->folder_names.empty() && m->asset_files.empty() && m->live_errors.empty());
    EXPECT_EQ(m->thumbs.size(), 1u);  // thumbnails outlive a switch
    // The old workspace's drive state leaves with the switch, handed to the caller, so that
    // nothing is wiped later from under a helper started for the new workspace.
    EXPECT_FALSE(m->drive.started);
    EXPECT_TRUE(m->drive.held_locks.empty() && m->drive.mounts.empty());
    EXPECT_EQ(other->dropped.held_locks.size(), 1u);
    EXPECT_EQ(other->dropped.mounts.size(), 1u);
}

TEST(SwitchWorkspace, WithoutAStartedHelperTheDriveStateStays) {
    MainLock main;
    main.lock()->workspace = "w1";
    main.lock()->drive.wanted["p"] = "P";
    const auto other = switch_workspace(main, std::vector<std::string>{"w1", "w2"}, "w2");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->started_for, std::nullopt);
    EXPECT_EQ(main.lock()->drive.wanted.size(), 1u);
}

TEST(ForgetAccount, EverythingGoes) {
    MainLock main;
    {
        auto m = main.lock();
        m->workspace = "w1";
        m->offline = true;
        m->drive.started = "w1";
        m->drive.mounts["p"] = "/m";
    }
    // The old drive state comes back by value, so its helper and mount can still be dealt with
    // after the main state is blank.
    const auto drive = forget_account(main);
    EXPECT_EQ(drive.started, "w1");
    EXPECT_EQ(drive.mounts.size(), 1u);
    auto m = main.lock();
    EXPECT_FALSE(m->workspace || m->offline || m->drive.started);
    EXPECT_TRUE(m->drive.mounts.empty());
}

class Refresh : public testing::ProjectsStandin {
  protected:
    void SetUp() override {
        ProjectsStandin::SetUp();
        main.lock()->workspace = kOrg;
    }
    RefreshHooks hooks() {
        // The setting, helper and mount lambdas hold this, not copies of the fields, so they
        // answer with what the test has set by the time they are called. Keys other than
        // drive_mount_at_login are answered as unset.
        return RefreshHooks{
            .setting = [this](std::string_view key) -> std::optional<std::string> {
                if (key == "drive_mount_at_login") return mount_setting;
                return std::nullopt;
            },
            .helper_installed = [this] { return helper_installed; },
            .mount_all = [this]() -> std::expected<void, std::string> {
                ++mounts;
                return {};
            },
            .wake = wake,
        };
    }
    // Inside the fixture this member hides the free function of the same name that the last test
    // calls. The summary has a cap of 10 bytes either way; the argument decides between one Live
    // project and an empty list.
    void live_projects(bool any) {
        standin().state().write([&](json& m) {
            m["live_summaries"] = json::array(
                {{{"organization_id", kOrg},
                  {"cap_bytes", 10},
                  {"projects", any ? json::array({{{"project_id", kProject}, {"title", "Feature"}}})
                                   : json::array()}}});
        });
    }

    std::optional<std::string> mount_setting;
    bool helper_installed = true;
    int mounts = 0;
};

TEST_F(Refresh, StoresTheListAndTheSummary) {
    live_projects(true);
    refresh_projects(main, api(), hooks());
    auto m = main.lock();
    ASSERT_TRUE(m->projects);
    EXPECT_EQ(*m->projects, (std::vector<library::ProjectRow>{{kProject, "Feature", 1772359200}}));
    ASSERT_TRUE(m->live);
    EXPECT_EQ(m->live->cap_bytes, 10u);
    EXPECT_FALSE(m->projects_error);
    EXPECT_EQ(wakes, 1);
}

TEST_F(Refresh, OfflineIsSetByNoConnectionAndClearedByTheNextGoodRead) {
    refresh_projects(main, api(), hooks());
    const auto before = main.lock()->projects;
    ASSERT_TRUE(before);

    struct Step {
        const char* name;
        std::function<void()> fault;
        bool offline;
        std::optional<std::string> error;
    };
    // A dropped connection means offline, while a 503 is an answer from the service: it sets an
    // error text but leaves offline false. The good reads in between must clear both.
    const std::vector<Step> steps = {
        {"dropped", [&] { drop("GET", "/rest/v1/projects"); }, true,
         "Couldn't load projects. Check the connection and try again."},
        {"good again", [] {}, false, std::nullopt},
        {"refused", [&] { fail("GET", "/rest/v1/projects", 503); }, false,
         "Couldn't load projects. Try again in a minute."},
        {"dropped again", [&] { drop("GET", "/rest/v1/projects"); }, true,
         "Couldn't load projects. Check the connection and try again."},
        {"good at last", [] {}, false, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        standin().clear_faults();
        step.fault();
        refresh_projects(main, api(), hooks());
        auto m = main.lock();
        EXPECT_EQ(m->offline, step.offline);
        EXPECT_EQ(m->projects_error, step.error);
        // A failed read keeps the last good list.
        EXPECT_EQ(m->projects, before);
    }
}

TEST_F(Refresh, AReloadForAnOlderWorkspaceStoresNothing) {
    live_projects(true);
    const auto token = std::make_shared<testing::HookedToken>();
    // The user switches while the reads are on their way.
    token->before = [&] {
        // refresh_projects has already noted kOrg when it asks for the token, so it finds
        // kOtherOrg when it comes back to store, and returns before the mount and the wake. Should
        // the hook run again, the switch finds kOtherOrg in place and succeeds unchanged.
        ASSERT_TRUE(switch_workspace(main, std::vector<std::string>{kOrg, kOtherOrg}, kOtherOrg));
    };
    refresh_projects(main, SendApi(testkit::endpoints_of(standin()), token), hooks());
    auto m = main.lock();
    EXPECT_EQ(m->workspace, kOtherOrg);
    EXPECT_FALSE(m->projects);
    EXPECT_FALSE(m->live);
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(mounts, 0);
}

TEST_F(Refresh, NothingWithoutAWorkspaceOrAClient) {
    refresh_projects(
        main, std::unexpected("Something went wrong on ORVEL's side. Try again in a minute."),
        hooks());
    main.lock()->workspace.reset();
    refresh_projects(main, api(), hooks());
    EXPECT_TRUE(standin().requests().empty());
    EXPECT_EQ(wakes, 0);
}

TEST_F(Refresh, MountsOnceAfterSignInWhenLiveProjectsExist) {
    struct Case {
        const char* name;
        bool live;
        std::optional<std::string> setting;
        bool installed;
        int mounts;
    };
    // An unset setting counts as on; "0" turns the mount off. mounts is the total after two
    // refreshes, so 1 also shows that the second one didn't mount again.
    const std::vector<Case> cases = {
        {"absent setting", true, std::nullopt, true, 1},
        {"on", true, "1", true, 1},
        {"off", true, "0", true, 0},
        {"no helper", true, std::nullopt, false, 0},
        {"no live projects", false, std::nullopt, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        live_projects(c.live);
        mount_setting = c.setting;
        helper_installed = c.installed;
        mounts = 0;
        // Set again for each row, because the first good summary clears it whatever the row
        // decides about mounting.
        main.lock()->mount_pending = true;
        refresh_projects(main, api(), hooks());
        refresh_projects(main, api(), hooks());
        EXPECT_EQ(mounts, c.mounts);
        EXPECT_FALSE(main.lock()->mount_pending);
    }
}

TEST_F(Refresh, AFailedSummaryKeepsTheMountForLater) {
    live_projects(true);
    main.lock()->mount_pending = true;
    // A cap of 1 differs from the service's 10, so the checks can tell the kept summary from a
    // fresh one.
    main.lock()->live = library::LiveSummary{.cap_bytes = 1};
    fail("POST", "/rest/v1/rpc/org_tundro_live_summary", 503);
    refresh_projects(main, api(), hooks());
    EXPECT_EQ(mounts, 0);
    EXPECT_TRUE(main.lock()->mount_pending);
    EXPECT_EQ(main.lock()->live->cap_bytes, 1u);
    // The pending mount survived the failure, so the first summary that arrives carries it out.
    refresh_projects(main, api(), hooks());
    EXPECT_EQ(mounts, 1);
    EXPECT_EQ(main.lock()->live->cap_bytes, 10u);
}

TEST(ProjectFacts, NamesLiveProjectsAndRows) {
    MainLock main;
    EXPECT_EQ(project_name(main, "p1"), "This project");
    EXPECT_TRUE(live_projects(main, std::nullopt)->empty());
    {
        auto m = main.lock();
        m->projects = std::vector<library::ProjectRow>{
            {"p1", "One", 5}, {"p2", "Two", 6}, {"p3", "Three", 7}, {"p4", "Four", 8}};
        // p3 is in the list but not in the summary, so it is not among the Live projects; p4 is
        // Live with 0 bytes, which differs from having no size.
        m->live = library::LiveSummary{
            .projects = {{"p1", "One", 100}, {"p2", "Two", 200}, {"p4", "Four", 0}}};
        m->drive.statuses["p2"] = drive::ProjectStatus{.project_id = "p2",
                                                       .state = "syncing",
                                                       .pending_changes = 3,
                                                       .cached_bytes = 9,
                                                       .pinned = true,
                                                       .open_by_others = {}};
        m->drive.mounts["p2"] = "/home/u/ORVEL/Two";
        m->live_states["p4"] = LiveState::TurningOn;
        m->live_errors["p4"] = "Four doesn't fit in the Live storage left.";
        m->live_errors["p3"] = "drive trouble";
    }
    EXPECT_EQ(project_name(main, "p2"), "Two");
    EXPECT_EQ(project_name(main, "P2"), "This project");
    const auto all = live_projects(main, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);
    EXPECT_EQ(live_projects(main, "p2")->size(), 1u);
    EXPECT_EQ(live_projects(main, "p3").error(), "Turn Live on for this project first.");

    struct Case {
        const char* id;
        LiveState state;
        std::optional<std::uint64_t> bytes;
        bool mounted;
    };
    // p3 has no summary entry, so its bytes are none, and its error text makes the state Error. p2
    // takes 200 bytes from the summary, not the 9 cached ones in its drive status.
    const std::vector<Case> cases = {
        {"p1", LiveState::Live, 100, false},    // Live without a status
        {"p2", LiveState::Syncing, 200, true},  // pending changes
        {"p3", LiveState::Error, std::nullopt, false},
        {"p4", LiveState::TurningOn, 0, false},  // the transition wins over the error
    };
    // The lock is held to the end: project_view takes the state itself, and row points into its
    // list.
    auto m = main.lock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto& row =
            *std::ranges::find((*m->projects), std::string(c.id), &library::ProjectRow::id);
        const auto view = project_view(*m, row);
        EXPECT_EQ(view.live.state, c.state);
        EXPECT_EQ(view.bytes, c.bytes);
        EXPECT_EQ(view.live.mounted, c.mounted);
    }
    // Compared as text to pin down the key order and the nulls as well as the values.
    const auto two = to_json(project_view(*m, (*m->projects)[1]));
    EXPECT_EQ(two.dump(),
              R"({"id":"p2","name":"Two","cover":null,"asset_count":null,"bytes":200,)"
              R"("updated_at":6,"live":{"state":"syncing","mounted":true,)"
              R"("mount_path":"/home/u/ORVEL/Two","progress":null,"pending_changes":3,)"
              R"("pinned":true,"cached_bytes":9,"drive_state":"syncing","error":null}})");
    const auto four = project_view(*m, (*m->projects)[3]);
    EXPECT_EQ(four.live.error, "Four doesn't fit in the Live storage left.");
    EXPECT_EQ(to_json(project_view(*m, {"p9", "Nine", 0}))["live"]["state"], "off");
}

}  // namespace
}  // namespace tundro::projects
