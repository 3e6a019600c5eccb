// Watch folders through the core: adding (and its refusals), pausing, removing, and a folder's
// task that never keeps the core alive.
#include <gtest/gtest.h>

#include "app/core/tests/core_fixture.h"

namespace tundro::core::testing {
namespace {

constexpr const char* kWatchLink = "a1a1a1a1-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
constexpr const char* kWatchOff = "b2b2b2b2-8d3a-4e7f-a9b0-1c2d3e4f5a6b";

// Every test starts signed in, with one project and two links: one that takes transfers and one
// with them turned off. A failed assertion in SetUp() keeps the test body from running.
class WatchTest : public CoreTest {
  protected:
    json tables() const override {
        return {{"projects",
                 {{{"id", kProject},
                   {"title", "Feature"},
                   {"organization_id", testkit::kOrg},
                   {"is_archived", false},
                   {"updated_at", "2026-12-01T00:00:00Z"}}}},
                {"review_links",
                 {{{"id", kWatchLink}, {"project_id", kProject}, {"name", "Cut 1"}},
                  {{"id", kWatchOff},
                   {"project_id", kProject},
                   {"name", "Off"},
                   {"transfer_on", false}}}}};
    }
    void SetUp() override {
        CoreTest::SetUp();
        sign_in();
        ASSERT_TRUE(core_->send_targets(testkit::kOrg).has_value());
    }
    // Can be called again for the same name, since an existing directory is no error; nested names
    // such as "shots/day1" create their parents too.
    std::filesystem::path folder(const std::string& name) {
        const auto path = dir_.path() / name;
        std::filesystem::create_directories(path);
        return path;
    }
};

TEST_F(WatchTest, AddPauseRemove) {
    const auto shots = folder("shots");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(core_->add_watch_folder(shots.string(), kWatchLink).has_value());
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(core_->watches().size(), 1u);
    // This copy follows the later pause and resume, so it shares its state with the core's own
    // entry. Its id is used again after removal to check the refusals.
    const auto w = core_->watches()[0];
    EXPECT_NE(log.find(fmt::format("watch folder {} added", w.id())), std::string::npos) << log;
    EXPECT_EQ(w.view().link_title, "Cut 1");
    // Counted while the folder is watched, so that a lower count after removal shows its task has
    // ended.
    const auto tasks_with_watch = core_->tasks()->running();
    EXPECT_GE(tasks_with_watch, 1u);

    ASSERT_TRUE(core_->pause_watch_folder(w.id()).has_value());
    EXPECT_EQ(w.state(), watch::WatchState::paused);
    ASSERT_TRUE(core_->resume_watch_folder(w.id()).has_value());
    EXPECT_EQ(w.state(), watch::WatchState::watching);
    ASSERT_TRUE(core_->confirm_watch_folder(w.id()).has_value());

    ASSERT_TRUE(core_->remove_watch_folder(w.id()).has_value());
    EXPECT_TRUE(core_->watches().empty());
    // The stop waited for the task: it has ended.
    EXPECT_TRUE(eventually([&] { return core_->tasks()->running() < tasks_with_watch; }));

    const std::string gone = "That watch folder is no longer on the list.";
    EXPECT_EQ(core_->pause_watch_folder(w.id()).error(), gone);
    EXPECT_EQ(core_->resume_watch_folder(w.id()).error(), gone);
    EXPECT_EQ(core_->confirm_watch_folder(w.id()).error(), gone);
    EXPECT_EQ(core_->remove_watch_folder(w.id()).error(), gone);
}

// Each refusal is matched by its exact text, so a case that fails for another reason is caught.
// The folder "shots" is watched first, because the overlap cases need something to collide with.
TEST_F(WatchTest, AddRefusals) {
    const auto shots = folder("shots");
    ASSERT_TRUE(core_->add_watch_folder(shots.string(), kWatchLink).has_value());
    std::ofstream(dir_.path() / "file.txt") << "x";
    // Must exist, so that the "inside" case is refused for the overlap and not as a missing
    // folder.
    folder("shots/day1");
    struct Case {
        const char* name;
        std::string path;
        std::string link;
        std::string text;
    };
    const std::string cannot = "ORVEL Tundro can't watch that folder. Pick another.";
    const std::string watched = "That folder, or one inside it, is already watched.";
    // The whole table is built before the loop, so "other" already exists when the ".." path
    // leading to it is tried; the path is refused all the same. The two link cases use that same
    // unwatched folder, which leaves the link as the only reason to refuse.
    const std::vector<Case> cases{
        {"relative", "shots", kWatchLink, cannot},
        {"parent component", (shots / ".." / "other").string(), kWatchLink, cannot},
        {"a file", (dir_.path() / "file.txt").string(), kWatchLink, cannot},
        {"missing", (dir_.path() / "missing").string(), kWatchLink, cannot},
        {"the same folder", shots.string(), kWatchLink, watched},
        {"the same with a slash", shots.string() + "/", kWatchLink, watched},
        {"inside", (shots / "day1").string(), kWatchLink, watched},
        {"a parent", dir_.path().string(), kWatchLink, watched},
        {"unknown link", folder("other").string(), "d4d4d4d4-8d3a-4e7f-a9b0-1c2d3e4f5a6b",
         "Pick the link again."},
        {"transfers off", folder("other").string(), kWatchOff,
         "Tundro is off on this link. Turn it on in the share sheet in ORVEL."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core_->add_watch_folder(c.path, c.link).error(), c.text);
    }
    // A sibling whose name starts the same is not inside.
    EXPECT_TRUE(core_->add_watch_folder(folder("shots2").string(), kWatchLink).has_value());
    // Only "shots" and "shots2" count: none of the refused calls left an entry behind.
    EXPECT_EQ(core_->watches().size(), 2u);

    // The new folder and the link are both good, so the missing account alone causes the refusal.
    core_->st()->account.reset();
    EXPECT_EQ(core_->add_watch_folder(folder("third").string(), kWatchLink).error(),
              "Sign in to ORVEL Tundro to keep going.");
}

// A task that held a strong reference to the core would keep it alive after the fixture lets go,
// and the weak pointer would not expire.
TEST_F(WatchTest, ARunningFolderDoesNotKeepTheCoreAlive) {
    ASSERT_TRUE(core_->add_watch_folder(folder("shots").string(), kWatchLink).has_value());
    const std::weak_ptr<Core> weak = core_;
    // Held apart from the core, so the test can still wait for the tasks once the core is gone.
    const auto tasks = core_->tasks();
    ASSERT_GE(tasks->running(), 1u);
    core_.reset();
    EXPECT_TRUE(weak.expired());
    // The folder's task ends with the core.
    EXPECT_TRUE(tasks->wait_idle(30s)) << tasks->running() << " tasks still run";
}

}  // namespace
}  // namespace tundro::core::testing
