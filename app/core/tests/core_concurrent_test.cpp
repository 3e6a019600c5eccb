// The core under threads: one job per transfer whoever asks, and readers of the state that a
// slow keychain never holds up.
#include <gtest/gtest.h>

#include <barrier>

#include "app/core/tests/core_fixture.h"

namespace tundro::core::testing {
namespace {

// Sends several threads through the same core call and checks that they end with one job between
// them; a last test blocks a session load and uses the state meanwhile. together() returns once
// every thread's call has returned, but a run started by those calls may still be going, so tests
// that look at its result wait with done(). The blocking test changes the fixture's session store
// and must relaunch, because a core gets its store from the config it is made with.
constexpr const char* kConcurrentToken = "ConcurrentLink_01";
constexpr int kThreads = 8;

class Concurrent : public CoreTest {
  protected:
    json tables() const override {
        return {{"review_links", {link_seed(kConcurrentToken, {}, {5000, 7000})}},
                {"files", objects_of(kConcurrentToken, {5000, 7000})}};
    }

    // Runs f(i) on kThreads threads released together.
    template <typename F>
    void together(F f) {
        // Nobody passes until all kThreads have arrived. Declared before the threads, it is
        // destroyed after they are joined, so it outlives every wait on it.
        std::barrier start(kThreads);
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value, as the loop changes its own while the threads run.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                f(i);
            });
        }
    }

    bool done(const std::string& id) {
        // The id must be listed, since the job is used without a check.
        return !running(id) &&
               core_->transfer(id)->progress().state == transfer::TransferState::done;
    }
};

TEST_F(Concurrent, StartsOfOneJobStartOneRun) {
    const auto link_id = open(kConcurrentToken);
    const auto id = list_download(link_id, kConcurrentToken);
    // The run's first call lingers, so that every start meets it running.
    testkit::Fault slow;
    slow.kind = testkit::FaultKind::Latency;
    slow.method = "POST";
    slow.path = "/functions/v1/client-portal";
    slow.ms = 300;
    standin().add_fault(slow);

    together([&](int) { core_->spawn_run(id); });

    ASSERT_TRUE(eventually([&] { return done(id); }));
    // A second run beside the first would raise this count.
    EXPECT_EQ(portal_calls("link-download-batch"), 1u);
}

TEST_F(Concurrent, DownloadsOfOneLinkFromManyThreadsAreOneJob) {
    const auto link_id = open(kConcurrentToken);
    std::vector<std::expected<void, std::string>> results(kThreads);
    together([&](int i) {
        // Each thread writes its own slot of a vector sized beforehand, so no lock is needed.
        results[static_cast<std::size_t>(i)] = core_->download_all(link_id, dir_.path());
    });
    for (const auto& r : results)
        EXPECT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(listed(), 1u);
    const auto id = link_view(link_id)->transfer_id.value();
    ASSERT_TRUE(eventually([&] { return done(id); }));
    // The second file has index 1, so its bytes come from seed 2.
    EXPECT_EQ(read_file(dir_.path() / "Dailies" / "clip001.mov"), bytes_of(2, 7000));
}

TEST_F(Concurrent, DownloadsOfOneSelectionFromManyThreadsAreOneJob) {
    sign_in();
    const auto item = AssetItem::media("3b2a1c0d-8d3a-4e7f-a9b0-1c2d3e4f5a6b", "clip.mov").value();
    std::vector<std::expected<std::string, std::string>> results(kThreads);
    together([&](int i) {
        results[static_cast<std::size_t>(i)] =
            core_->download_assets_titled({item}, dir_.path(), std::nullopt);
    });
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value()) << r.error();
        // Every caller gets the id of the one job, whether or not its own call made it.
        EXPECT_EQ(*r, results[0].value());
    }
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(core_->transfer(results[0].value())->progress().title, "clip.mov");
}

TEST_F(Concurrent, ASlowKeychainHoldsUpNoReaderOfTheState) {
    // Kept under its own type, because sessions_ offers only the SessionStore interface, without
    // hold().
    const auto gated = std::make_shared<GatedSessions>();
    sessions_ = gated;
    relaunch();
    list_upload();
    gated->hold(true);

    std::jthread opener([&] { (void)core_->open_link(share_url(kConcurrentToken)); });
    // Returns once a load has been counted, which happens before that load blocks; from here on
    // the opening is known to be stuck.
    gated->wait_for_load();
    // The opening waits on the keychain; every reader of the state still gets through.
    EXPECT_TRUE(core_->link_views().empty());
    EXPECT_EQ(core_->transfer_views().size(), 1u);
    EXPECT_FALSE(core_->account_email().has_value());
    EXPECT_FALSE(core_->owns_path("/nowhere"));
    core_->set_notice(Notice{"info", "still here", std::nullopt});

    // Must come before the join, which would otherwise wait for ever on the held load.
    gated->hold(false);
    opener.join();
    const auto views = core_->link_views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].state, LinkState::ready);
}

}  // namespace
}  // namespace tundro::core::testing
