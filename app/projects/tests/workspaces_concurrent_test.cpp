// Workspace switches while project lists and folder pages load on other threads: whatever lands
// late, the state only ever holds the chosen workspace's projects, and the last read for it
// wins.
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "app/projects/items.h"
#include "app/projects/tests/projects_fixture.h"
#include "app/projects/workspaces.h"

namespace tundro::projects {
namespace {

using testing::kOtherOrg;
using testing::kProject;
using testing::uuid;
using json = nlohmann::json;

constexpr int kPerWorkspace = 5;
constexpr int kSwitches = 40;

class SwitchWhileLoading : public testing::ProjectsStandin {
  protected:
    // Adds to the base seed a second workspace for the same user, five projects in each workspace
    // and thirty folders in kProject, so that folder pages have rows to read. The first workspace
    // ends with six projects, since the base seed already gave it kProject; the second has five.
    json seed() const override {
        auto s = ProjectsStandin::seed();
        s["organization_members"].push_back(
            {{"organization_id", kOtherOrg}, {"user_id", testkit::kUser}, {"is_active", true}});
        for (int i = 1; i <= kPerWorkspace; ++i) {
            // The letter differs by workspace, 'b' for the first and 'c' for the second, so their
            // project ids cannot meet and a list from the wrong one is caught by its ids.
            for (const auto& [org, table] : {std::pair{testkit::kOrg, 'b'}, {kOtherOrg, 'c'}}) {
                s["projects"].push_back({{"id", uuid(table, i)},
                                         {"organization_id", org},
                                         {"title", fmt::format("{} {}", table, i)},
                                         {"is_archived", false},
                                         {"updated_at", "2026-03-01T10:00:00Z"}});
            }
        }
        for (int i = 1; i <= 30; ++i) {
            s["project_folders"].push_back({{"id", uuid('f', i)},
                                            {"project_id", kProject},
                                            {"parent_folder_id", nullptr},
                                            {"archived_at", nullptr},
                                            {"name", fmt::format("Folder {}", i)},
                                            {"created_at", "2026-03-01T10:00:00Z"}});
        }
        return s;
    }
    // The projects each workspace holds at the stand-in.
    std::set<std::string> owned_by(const std::string& org) {
        std::set<std::string> ids;
        for (const auto& p : standin().state().rows("projects")) {
            if (p.value("organization_id", "") == org) ids.insert(p.value("id", ""));
        }
        return ids;
    }
    // Inert answers: no setting is stored, no helper is installed and mounting succeeds without
    // doing anything. That leaves the refresh with the project list and the wake counter.
    RefreshHooks hooks() {
        return {.setting = [](std::string_view) { return std::nullopt; },
                .helper_installed = [] { return false; },
                .mount_all = [] { return std::expected<void, std::string>{}; },
                .wake = wake};
    }
};

TEST_F(SwitchWhileLoading, OnlyTheChosenWorkspacesProjectsAreEverHeld) {
    const std::vector<std::string> account{testkit::kOrg, kOtherOrg};
    // Read once before the threads start and constant from then on, so the checking thread can use
    // it without a lock of its own.
    const std::map<std::string, std::set<std::string>> owned{
        {testkit::kOrg, owned_by(testkit::kOrg)}, {kOtherOrg, owned_by(kOtherOrg)}};
    // The first switch goes to the other workspace and expects a change, so the state has to begin
    // in this one.
    main.lock()->workspace = testkit::kOrg;

    std::atomic<bool> switching{true};
    std::atomic<int> pages{0};
    std::atomic<int> checks{0};
    // Two reloading threads, one paging thread, one checking thread and the test's own thread make
    // five. A thread added below needs this number raised, or the start no longer lines up.
    std::barrier start(5);
    {
        std::vector<std::jthread> threads;
        // Two threads reload the list as fast as they can.
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                while (switching)
                    refresh_projects(main, api(), hooks());
            });
        }
        threads.emplace_back([&] {
            start.arrive_and_wait();
            while (switching) {
                // kProject belongs to the first workspace, yet its page is asked for whichever one
                // is chosen. A refused page is fine: the load is there to overlap with the
                // switches, and its result is not checked.
                const auto page =
                    project_items(main, api(), kProject, std::nullopt, std::nullopt, wake);
                if (page) ++pages;
            }
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            // What the View would read: a held list always belongs to the chosen workspace.
            while (switching) {
                // Held for the whole check, so the workspace and the list come from the same
                // moment. Read under two separate locks, a switch in between could pair one
                // workspace with the other's list. It is let go at the end of every round, which
                // gives the loaders their turn.
                const auto m = main.lock();
                // A state without a list is accepted and skipped; the rule is about a list that is
                // held.
                if (m->workspace && m->projects) {
                    const auto& mine = owned.at(*m->workspace);
                    for (const auto& p : *m->projects)
                        EXPECT_TRUE(mine.contains(p.id)) << p.id << " in " << *m->workspace;
                }
                ++checks;
            }
        });
        start.arrive_and_wait();
        for (int i = 0; i < kSwitches; ++i) {
            // Even rounds go to the second workspace and odd rounds back to the first, so each
            // switch is a real change. With forty rounds the last is i = 39, which ends on the
            // first.
            const auto& to = account[static_cast<std::size_t>(i % 2 == 0 ? 1 : 0)];
            const auto switched = switch_workspace(main, account, to);
            ASSERT_TRUE(switched.has_value());
            EXPECT_TRUE(switched->changed);
            // Waits of 5 to 11 milliseconds, varied so that switches land at different points of a
            // reload.
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + i % 7));
        }
        // Must come before the block closes: the jthreads are joined there, and their loops run
        // until they see this.
        switching = false;
    }
    EXPECT_GT(checks.load(), 0);

    // The last switch went to the first workspace; a reload now holds its list whole.
    refresh_projects(main, api(), hooks());
    // Taken after the reload has returned, since refresh_projects works on the same MainLock.
    const auto m = main.lock();
    ASSERT_EQ(m->workspace, testkit::kOrg);
    ASSERT_TRUE(m->projects.has_value());
    std::set<std::string> held;
    for (const auto& p : *m->projects)
        held.insert(p.id);
    // Equality is stricter than the check in the loop: all six ids must be there, so a list with a
    // project missing fails as well as one with a foreign project.
    EXPECT_EQ(held, owned.at(testkit::kOrg));
}

}  // namespace
}  // namespace tundro::projects
