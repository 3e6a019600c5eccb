// The job list: what the end of a run leaves behind, by outcome, and starting listed jobs.
#include <gtest/gtest.h>

#include "app/core/tests/core_fixture.h"

namespace tundro::core::testing {
namespace {

constexpr const char* kJobsToken = "JobLinkToken_0001";

// No transfer runs in the outcome tests: list_download and list_upload put a job on the list, the
// true passed to them marks it as running, and the test then calls after_run itself with the
// outcome it wants to see handled.
class Jobs : public CoreTest {
  protected:
    // Copies without a watermark settle to browser_only with the reason CopiesOnly, so that is
    // where the link stands before any run ends.
    json tables() const override {
        return {{"review_links", {link_seed(kJobsToken, {{"download_files", "copies"}}, {1000})}},
                {"files", objects_of(kJobsToken, {1000})}};
    }
};

TEST_F(Jobs, TheEndOfADownloadRunByOutcome) {
    using K = download::Outcome::Kind;
    // One outcome and all it may leave behind. An empty reason means that the reason isn't checked
    // for that case.
    struct Case {
        const char* name;
        download::Outcome outcome;
        std::size_t notes;
        bool asks_launch_at_login;
        LinkState link_state;
        std::optional<BrowserOnlyReason> reason;
    };
    const std::vector<Case> cases = {
        {"done", ended(K::done), 1, true, LinkState::browser_only, {}},
        {"failed", ended(K::failed), 1, true, LinkState::browser_only, {}},
        {"paused by the user or stopped for quit",
         ended(K::paused),
         0,
         false,
         LinkState::browser_only,
         {}},
        {"cancelled", ended(K::cancelled), 0, false, LinkState::browser_only, {}},
        // No reason, a link of copies without a watermark.
        {"browser only", ended(K::browser_only), 1, true, LinkState::browser_only,
         BrowserOnlyReason::CopiesOnly},
        {"browser only with its reason", ended(K::browser_only, BrowserOnlyReason::DownloadsOff), 1,
         true, LinkState::browser_only, BrowserOnlyReason::DownloadsOff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *rows_->lock() = {};
        // The rows were emptied just before, so the new core starts without the jobs, links and
        // settings of the last case. Otherwise the count of one listed job and the launch at login
        // question would depend on the order of the cases.
        relaunch();
        // Cleared here so that the count below holds only this case's notifications.
        shell_->notes.lock()->clear();
        const auto link_id = open(kJobsToken);  // "copies": the link ends browser only
        const auto id = list_download(link_id, kJobsToken, true);

        core_->after_run(id, c.outcome);

        EXPECT_FALSE(running(id));
        EXPECT_EQ(listed(), 1u);  // an ended run never leaves the list
        EXPECT_EQ(shell_->notes.lock()->size(), c.notes);
        // Paused and cancelled runs must not raise the question; the other outcomes here do, a
        // failed one included.
        EXPECT_EQ(core_->st()->notice == Notice::launch_at_login_ask(), c.asks_launch_at_login);
        // The setting is stored in just the cases where the question is shown, so the two can't
        // drift apart.
        EXPECT_EQ(rows_->lock()->settings.contains("launch_at_login_asked"),
                  c.asks_launch_at_login);
        const auto view = link_view(link_id);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->state, c.link_state);
        // The link already had CopiesOnly from its opening. A run that names DownloadsOff must
        // replace that, in the entry and in the stored row alike; a browser only run without a
        // reason ends on CopiesOnly.
        if (c.reason) {
            EXPECT_EQ(view->browser_only_reason, c.reason);
            EXPECT_EQ(stored_link(link_id)->view.browser_only_reason, c.reason);
        }
        // Downloads put nothing in the library list, unlike the finished sends in the next test.
        EXPECT_TRUE(shell_->library.lock()->empty());
    }
}

TEST_F(Jobs, TheEndOfASendRunByOutcome) {
    using O = send::SendOutcome;
    struct Case {
        O outcome;
        bool finished;  // notified and handed to the Assets window
    };
    const std::vector<Case> cases = {
        {O::Done, true},       {O::Failed, true},       {O::Paused, false},
        {O::Cancelled, false}, {O::NeedsSignIn, false},
    };
    // The core is kept from case to case, so earlier uploads may still be listed. Only the shell's
    // two records are cleared, and the checks go by this case's own id.
    for (const auto& c : cases) {
        SCOPED_TRACE(send::to_string(c.outcome));
        shell_->notes.lock()->clear();
        shell_->library.lock()->clear();
        const auto id = list_upload(true);

        core_->after_run(id, c.outcome);

        EXPECT_FALSE(running(id));
        EXPECT_EQ(shell_->notes.lock()->size(), c.finished ? 1u : 0u);
        // Compared as a whole list, so a second hand-over of the same upload would fail too.
        EXPECT_EQ(*shell_->library.lock(),
                  c.finished ? std::vector<std::string>{id} : std::vector<std::string>{});
    }
}

TEST_F(Jobs, AnEndOfARunAfterItsCancelDoesNothing) {
    // No job has this id. Both overloads, for downloads and for sends, must drop the call without
    // a notification, a library entry or a notice.
    core_->after_run("0123456789abcdef", ended(download::Outcome::Kind::done));
    core_->after_run("0123456789abcdef", send::SendOutcome::Done);
    EXPECT_TRUE(shell_->notes.lock()->empty());
    EXPECT_TRUE(shell_->library.lock()->empty());
    EXPECT_FALSE(core_->st()->notice.has_value());
    EXPECT_EQ(core_->transfer("0123456789abcdef").error(), "That is no longer on the list.");
}

TEST_F(Jobs, NeedsLinkSettlesAListedLinkAgainButNotAForgottenOne) {
    const auto link_id = open(kJobsToken);
    const auto id = list_download(link_id, kJobsToken, true);
    const auto before = portal_calls("link-assets");

    core_->after_run(id, ended(download::Outcome::Kind::needs_link));
    // The new settle runs in the background, so the count is polled instead of read once.
    EXPECT_TRUE(eventually([&] { return portal_calls("link-assets") == before + 1; }));

    core_->forget_link(link_id);
    // Set by hand so that the second after_run also meets a job marked as running.
    core_->st()->transfer(id)->running = true;
    core_->after_run(id, ended(download::Outcome::Kind::needs_link));
    // An unchanged count proves nothing while a settle could still be under way, so the background
    // work has to finish first.
    EXPECT_TRUE(core_->tasks()->wait_idle(30s));
    EXPECT_EQ(portal_calls("link-assets"), before + 1);
}

TEST_F(Jobs, StartingAJobClearsItsPauseEvenWhenItRuns) {
    const auto link_id = open(kJobsToken);
    const auto id = list_download(link_id, kJobsToken, true);
    ASSERT_TRUE(core_->pause(id));
    EXPECT_TRUE(rows_->lock()->paused.contains(id));

    core_->spawn_run(id);  // already running: starts nothing
    EXPECT_FALSE(core_->st()->paused.contains(id));
    // The job is only marked as running and has no task behind it, so a single task here would
    // mean that spawn_run had started a second run.
    EXPECT_EQ(core_->tasks()->running(), 0u);

    core_->spawn_run("not-listed");  // nothing happens
    EXPECT_EQ(core_->tasks()->running(), 0u);
    // No run stands behind the flag, so none will clear it; the test does so itself.
    core_->st()->transfer(id)->running = false;
}

TEST_F(Jobs, TransferViewsShowUploadsAndProjectDownloads) {
    list_upload();
    const auto rows = core_->transfer_views();
    // An assertion and not an expectation, because the lines below index the first row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].upload);
    EXPECT_EQ(rows[0].project_name, "Feature");
    EXPECT_FALSE(rows[0].project_download);
}

}  // namespace
}  // namespace tundro::core::testing
