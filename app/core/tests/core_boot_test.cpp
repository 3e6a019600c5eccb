// Boot: what the last run left comes back, finished and user-paused work stays put, unfinished
// work starts again, and the main window opens only for a first-time user.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/core/tests/core_fixture.h"
#include "engine/ledger/ledger.h"

namespace tundro::core::testing {
namespace {

// Apart from the first launch, each test builds a past, by using one core or by writing the app
// store's rows or the ledger directly, and lets a new core load it. The rows, the data folder and
// the shell belong to the fixture and outlive relaunch(), which shuts the old core down before it
// makes the next. What came back is then read from the pair load_saved() returns (links,
// transfers), from the log on stderr and from the rows' list of starts.
constexpr const char* kBootToken = "Boot_link_000001";

class BootTest : public CoreTest {
  protected:
    // Both lists must use the same token and sizes: the object keys and the MD5s in the link's
    // files match the stored bytes only while they agree.
    json tables() const override {
        return {{"review_links", {link_seed(kBootToken, json::object(), {100, 200})}},
                {"files", objects_of(kBootToken, {100, 200})}};
    }
    bool done(const std::string& id) {
        // An id that is not listed gives no job, and so false. The entry's running flag and the
        // job's own state are separate, so both are asked.
        const auto job = core_->transfer(id);
        return job && !running(id) && job->progress().state == transfer::TransferState::done;
    }
};

TEST_F(BootTest, AFirstLaunchOpensTheWindow) {
    ::testing::internal::CaptureStderr();
    core_->boot();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("0 link(s) and 0 transfer(s) back from the last run; resuming 0"),
              std::string::npos)
        << log;
    EXPECT_EQ(shell_->shows, 1);
}

TEST_F(BootTest, SavedWorkComesBackAsItWasLeft) {
    const auto link = open(kBootToken);
    ASSERT_EQ(link_view(link)->state, LinkState::ready);
    std::filesystem::create_directories(dir_.path() / "done");
    const auto started = core_->download_all(link, dir_.path() / "done");
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto finished = link_view(link)->transfer_id.value();
    ASSERT_TRUE(eventually([&] { return done(finished); }));
    // Listed but never started, so the pause below acts on a job without a run.
    const auto paused = list_upload();
    ASSERT_TRUE(core_->pause(paused).has_value());

    relaunch();
    // sign_in() writes into the current core only, so each new core that is to have a user needs
    // it again.
    sign_in();
    ::testing::internal::CaptureStderr();
    const auto back = core_->load_saved();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // One link and two transfers, the finished download and the paused upload; neither is started,
    // hence the 0 in the log.
    EXPECT_EQ(back, (std::pair<std::size_t, std::size_t>{1, 2}));
    EXPECT_NE(log.find("1 link(s) and 2 transfer(s) back from the last run; resuming 0"),
              std::string::npos)
        << log;
    // The finished download is listed, not run again; the paused send stays paused.
    EXPECT_TRUE(core_->st()->paused.contains(paused));
    EXPECT_FALSE(running(paused));
    EXPECT_FALSE(running(finished));
    EXPECT_EQ(core_->transfer(finished)->progress().state, transfer::TransferState::done);
    EXPECT_EQ(link_view(link)->transfer_id, finished);

    // Something came back: boot opens no window.
    relaunch();
    core_->boot();
    // The shell is shared by the cores of this test, so 0 also covers the two before this one.
    EXPECT_EQ(shell_->shows, 0);
}

TEST_F(BootTest, DownloadsStartBeforeSendsWhateverTheirDates) {
    // Oldest first: a download, a send, a download, a send; none finished, none paused. The
    // downloads' bytes linger, so that the quit finds them under way.
    auto slow = fault(testkit::FaultKind::Latency, "GET", "/d1/*");
    slow.ms = 20'000;
    slow.times = 0;
    standin().add_fault(slow);
    const auto link = open(kBootToken);
    // A download's id comes from its link and folder, so dl1 and dl2 make two jobs of one link.
    const auto d1 = list_download(link, kBootToken, false, "dl1");
    core_->spawn_run(d1);
    const auto s1 = list_upload();
    const auto d2 = list_download(link, kBootToken, false, "dl2");
    core_->spawn_run(d2);
    const auto s2 = list_upload();
    // A quit before both rows are saved could leave the next core fewer than the four transfers
    // expected below.
    ASSERT_TRUE(eventually([&] {
        const auto rows = download::saved_transfers(dir_.path() / "data");
        return rows && rows->size() == 2;
    }));

    relaunch();
    sign_in();
    // Drops the starts made by the first core, so that the list holds just those of load_saved().
    rows_->lock()->unpaused.clear();
    EXPECT_EQ(core_->load_saved(), (std::pair<std::size_t, std::size_t>{1, 4}));
    const auto started = rows_->lock()->unpaused;
    ASSERT_EQ(started.size(), 4u) << fmt::format("{}", started);
    // Sets, because the order within a kind is left open. Starting by date would give d1, s1, d2,
    // s2 and put a send in the first pair.
    const std::set<std::string> first(started.begin(), started.begin() + 2);
    const std::set<std::string> last(started.begin() + 2, started.end());
    EXPECT_EQ(first, (std::set<std::string>{d1, d2})) << fmt::format("{}", started);
    EXPECT_EQ(last, (std::set<std::string>{s1, s2})) << fmt::format("{}", started);
}

TEST_F(BootTest, FinishedTransfersAddNoThreads) {
    constexpr int kFinished = 1000;
    const auto link = open(kBootToken);
    {
        auto ledger = Ledger::open(dir_.path() / "data");
        ASSERT_TRUE(ledger.has_value());
        for (int i = 0; i < kFinished; ++i) {
            const auto folder = dir_.path() / "done" / std::to_string(i);
            // Each folder gives its own id, so the 1000 rows stay apart; even ones are done and
            // odd ones failed, 500 of each.
            ASSERT_TRUE(ledger->put_transfer(TransferRow{.id = download::transfer_id(link, folder),
                                                         .link_id = link,
                                                         .folder = folder.string(),
                                                         .title = "Dailies",
                                                         .started_at = 1,
                                                         .finished_at = 2,
                                                         .state = i % 2 == 0 ? "done" : "failed"}));
        }
    }
    relaunch();
    const auto threads = [] {
        // Linux lists one entry here for each thread of the process.
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = threads();
    const auto back = core_->load_saved();
    EXPECT_EQ(back.second, static_cast<std::size_t>(kFinished));
    EXPECT_EQ(core_->tasks()->running(), 0u);
    // At most, not equal: a thread that ends in the meantime may lower the count.
    EXPECT_LE(threads(), before);

    // A run of one of them is followed while it runs, and its follower ends with it.
    const auto rows = core_->transfer_views();
    core_->spawn_run(rows.front().transfer.id);
    EXPECT_TRUE(eventually([&] { return core_->tasks()->running() == 0; }));
}

TEST_F(BootTest, AStoredLinkThatNowNamesAnotherIsDropped) {
    const auto link = open(kBootToken);
    // The row keeps the id made from kBootToken while its address now carries another token, so
    // the two disagree when the next core loads it.
    rows_->lock()->links[0].view.url = share_url("Boot_link_000002");
    relaunch();
    EXPECT_EQ(core_->load_saved(), (std::pair<std::size_t, std::size_t>{0, 0}));
    EXPECT_FALSE(link_view(link).has_value());
}

}  // namespace
}  // namespace tundro::core::testing
