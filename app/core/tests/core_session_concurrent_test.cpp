// The session coming back from two sides at once (the launch's restore and a browser sign-in)
// while sends start, a watch folder is added, paused and resumed, and the View reads its
// snapshots of the core the whole time.
#include <gtest/gtest.h>

#include <barrier>

#include "app/core/tests/core_fixture.h"

namespace tundro::core::testing {
namespace {

constexpr const char* kTarget = "a1a1a1a1-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
constexpr int kSends = 3;

// The same person is used for the users table and for WorkOS.
json user() {
    return {{"id", testkit::kUser},
            {"email", "ana@example.com"},
            {"first_name", "Ana"},
            {"last_name", "Lind"}};
}

class SessionConcurrent : public CoreTest {
  protected:
    // Two values keep the sends from being refused or held: remaining_bytes is 2 to the power of
    // 40, far more than the small clips need, and outside_allowed is on, as the target link is
    // open to anyone.
    json tables() const override {
        return {{"projects",
                 {{{"id", kProject},
                   {"title", "Feature"},
                   {"organization_id", testkit::kOrg},
                   {"is_archived", false},
                   {"updated_at", "2026-12-01T00:00:00Z"}}}},
                {"review_links", {{{"id", kTarget}, {"project_id", kProject}, {"name", "Cut 1"}}}},
                {"send_status",
                 {{{"organization_id", testkit::kOrg}, {"remaining_bytes", 1ull << 40}}}},
                {"organizations",
                 {{{"id", testkit::kOrg}, {"name", "Studio"}, {"outside_allowed", true}}}},
                {"organization_members",
                 {{{"organization_id", testkit::kOrg},
                   {"user_id", testkit::kUser},
                   {"is_active", true}}}},
                {"users", {user()}}};
    }
    void SetUp() override {
        CoreTest::SetUp();
        // WorkOS has to know the same refresh token that is saved below. With a different one, the
        // restore couldn't renew the session.
        standin().state().write([&](json& m) {
            m["free"]["workos"] = {{"user", user()},
                                   {"refresh_tokens", {{{"token", "rt_saved"}, {"user", user()}}}}};
        });
        ASSERT_TRUE(session::save(config().session,
                                  Stored{"rt_saved",
                                         {testkit::kUser, "ana@example.com", "Ana", "Lind"},
                                         Flow::Browser,
                                         1,
                                         0})
                        .has_value());
    }
    // Each index gives its own file name and content, so the sends don't share a source file.
    std::string file(int i) {
        const auto path = dir_.path() / "out" / fmt::format("clip{}.mov", i);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "frames " << i;
        return path.string();
    }
};

TEST_F(SessionConcurrent, SignInRestoreSendsAndWatchWithViewSnapshots) {
    std::vector<std::string> paths;
    for (int i = 0; i < kSends; ++i)
        paths.push_back(file(i));
    // The folder stays empty, so watching it adds no transfers and the list can be expected to
    // hold exactly kSends rows.
    const auto shots = dir_.path() / "shots";
    std::filesystem::create_directories(shots);

    std::atomic<bool> reading{true};
    std::atomic<int> sent{0};
    std::atomic<bool> watching{false};
    std::atomic<std::size_t> snapshots{0};
    // The retry loops give up at this time. Without it, a session that doesn't come back would
    // leave them running, and the test would hang while joining the threads.
    const auto until = std::chrono::steady_clock::now() + 60s;
    const auto in_time = [&] { return std::chrono::steady_clock::now() < until; };
    constexpr int kWorkers = 5;
    // The count is the five workers plus the test's own thread. It must match the threads started
    // below: with one too few arriving, all of them would wait for good.
    std::barrier start(kWorkers + 1);
    {
        // The threads are joined when this vector is destroyed at the end of the block. What they
        // capture by reference is declared outside the block, so it outlives them.
        std::vector<std::jthread> threads;
        threads.emplace_back([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(core_->restore_session());
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            core_->signed_in(
                auth::Authenticated{session_token(),
                                    "rt_signed_in",
                                    testkit::kOrg,
                                    {testkit::kUser, "ana@example.com", "Ana", "Lind"}},
                Flow::Browser);
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            // Refused until the account and the targets are in.
            for (int i = 0; i < kSends && in_time();) {
                // The targets can be read only once an account is there, so a failure here means
                // that neither side has brought the session in yet.
                if (!core_->send_targets(testkit::kOrg)) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                if (core_->send({paths[static_cast<std::size_t>(i)]}, kTarget, std::nullopt,
                                std::nullopt, {})) {
                    // The index moves on only after an accepted send, so a refused file is tried
                    // again and each file is sent once.
                    ++i;
                    ++sent;
                }
            }
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            while (in_time() && !core_->add_watch_folder(shots.string(), kTarget)) {
                (void)core_->send_targets(testkit::kOrg);
                std::this_thread::sleep_for(5ms);
            }
            const auto folders = core_->watches();
            // If the folder wasn't added in time, watching stays false and the wait on the main
            // thread reports it, without indexing an empty list here.
            if (folders.size() != 1) return;
            EXPECT_TRUE(core_->pause_watch_folder(folders[0].id()));
            EXPECT_TRUE(core_->resume_watch_folder(folders[0].id()));
            // Set only after the pause and the resume, so the state checked at the end is the one
            // after both.
            watching = true;
        });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            // The emitter's reads, as often as they come.
            while (reading) {
                const auto rows = core_->transfer_views();
                for (const auto& r : rows)
                    EXPECT_FALSE(r.transfer.id.empty());
                (void)core_->link_views();
                for (const auto& w : core_->watches())
                    (void)w.view();
                (void)core_->account_email();
                (void)core_->st()->account;
                ++snapshots;
            }
        });
        start.arrive_and_wait();
        // These waits use EXPECT on purpose. A fatal ASSERT would leave the block while reading is
        // still true, and joining the reader thread would then hang.
        EXPECT_TRUE(eventually([&] { return sent == kSends && watching; }));
        EXPECT_TRUE(eventually([&] {
            // The size is compared as well because all_of is true for an empty list.
            const auto rows = core_->transfer_views();
            return rows.size() == kSends && std::ranges::all_of(rows, [](const auto& r) {
                       return r.transfer.state == transfer::TransferState::done;
                   });
        }));
        // The reader has no other way to stop, so this must come before the block ends and joins
        // it.
        reading = false;
    }
    // Shows that the reader got through at least one full round.
    EXPECT_GT(snapshots.load(), 0u);
    // The restore and the sign-in carry the same user, so the address is the same whichever
    // finishes last.
    EXPECT_EQ(core_->account_email(), "ana@example.com");
    EXPECT_EQ(core_->watches().size(), 1u);
    EXPECT_EQ(core_->watches()[0].state(), watch::WatchState::watching);
    {
        // The session is read under its own lock, as elsewhere, and the inner block gives the lock
        // back before the test is torn down.
        const std::scoped_lock held(core_->session()->lock);
        EXPECT_TRUE(core_->session()->session.has_value());
    }
}

}  // namespace
}  // namespace tundro::core::testing
