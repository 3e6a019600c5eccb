// The View's lock order under threads: eight threads change jobs, the notice and the main
// window's state while one builds Views, taking the drive slot's and the store's locks as the
// app does. ThreadSanitizer reports any pair of locks taken both ways round.
#include <gtest/gtest.h>

#include <barrier>

#include "app/view/build.h"
#include "app/view/tests/view_fixture.h"
#include "engine/drive/helper.h"

namespace tundro::view::testing {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 40;

class ViewConcurrent : public ViewTest {};

TEST_F(ViewConcurrent, BuildsKeepTheLockOrderWhileJobsChange) {
    sign_in();
    std::vector<std::string> ids;
    for (int i = 0; i < kThreads; ++i)
        ids.push_back(list_upload());

    projects::MainLock main;
    {
        auto m = main.lock();
        m->workspace = testkit::kOrg;
        m->projects = std::vector<library::ProjectRow>{{"p1", "First", 10}};
        m->live = library::LiveSummary{1000, 10, 0, 0, {{"p1", "First", 10}}};
    }
    base::Guarded<std::shared_ptr<const drive::DriveHelper>> slot(
        std::make_shared<drive::NoHelper>());
    const MainSide side{&main, [&] { return *slot.lock(); }, {}};

    std::atomic<bool> done{false};
    std::atomic<int> builds{0};
    std::jthread builder([&] {
        while (!done) {
            const auto view = build(*core_, side);
            EXPECT_EQ(view["transfers"].size(), static_cast<std::size_t>(kThreads));
            ++builds;
        }
    });

    std::barrier start(kThreads);
    {
        std::vector<std::jthread> changers;
        for (int t = 0; t < kThreads; ++t) {
            changers.emplace_back([&, t] {
                start.arrive_and_wait();
                const auto& id = ids[static_cast<std::size_t>(t)];
                for (int r = 0; r < kRounds; ++r) {
                    (void)core_->pause(id);
                    core_->set_notice(core::Notice{"info", fmt::format("{}", r), std::nullopt});
                    main.lock()->offline = (r % 2) == 0;
                    core_->with_store([&](core::AppStore& s) {
                        (void)s.put_setting("drive_mount_at_login", "1");
                    });
                    (void)core_->resume(id);
                }
            });
        }
    }
    ASSERT_TRUE(eventually([&] { return builds.load() > 0; }));
    done = true;
}

}  // namespace
}  // namespace tundro::view::testing
