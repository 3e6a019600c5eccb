// Review links: opening, the settle state machine over the link's gate facts and refusals,
// the setters' companion fields, forgetting, and download_all's checks.
#include <gtest/gtest.h>

#include "app/core/tests/core_fixture.h"

namespace tundro::core::testing {
namespace {

// One link's gate facts and where opening it must lead. The defaults let a row stop early; the one
// row with no studio name has to write out an empty reason to reach the last field.
struct Gate {
    const char* token;
    json seed;
    bool signed_in = false;
    LinkState state;
    std::optional<BrowserOnlyReason> reason = {};
    std::string studio = kStudio;
};

// Both tables() and the settle test walk these rows, so a new row is seeded and checked at once.
// Rows with several facts pin down which one wins: the passphrase comes before the identity, the
// identity before the e-mailed code, DownloadsOff before Watermarked, and Watermarked before
// CopiesOnly. A null requires_identity counts as required, since that link also stops at
// needs_identity.
const std::vector<Gate>& gates() {
    static const std::vector<Gate> table = {
        {"Gate_none_000001", json::object(), false, LinkState::ready},
        {"Gate_pass_000001",
         {{"requires_passphrase", true}, {"passphrase", "pw"}},
         false,
         LinkState::needs_passphrase},
        {"Gate_ident_00001", {{"requires_identity", nullptr}}, false, LinkState::needs_identity},
        {"Gate_ident_00002", {{"requires_identity", true}}, false, LinkState::needs_identity},
        {"Gate_idpass_0001",
         {{"requires_identity", true}, {"requires_passphrase", true}, {"passphrase", "pw"}},
         false,
         LinkState::needs_passphrase},
        {"Gate_code_000001",
         {{"requires_identity", true}, {"requires_email_proof", true}},
         false,
         LinkState::needs_identity},
        {"Gate_off_0000001",
         {{"allow_downloads", false}, {"watermark", {{"text", "x"}}}},
         false,
         LinkState::browser_only,
         BrowserOnlyReason::DownloadsOff},
        {"Gate_mark_000001",
         {{"watermark", {{"text", "x"}}}, {"download_files", "copies"}},
         false,
         LinkState::browser_only,
         BrowserOnlyReason::Watermarked},
        {"Gate_copy_000001",
         {{"download_files", "copies"}},
         false,
         LinkState::browser_only,
         BrowserOnlyReason::CopiesOnly},
        {"Gate_gone_000001", {{"state", "expired"}}, false, LinkState::gone},
        {"Gate_gone_000002",
         {{"state", "retired"}, {"organization_name", ""}},
         false,
         LinkState::gone,
         {},
         ""},
        {"Gate_memb_000001", {{"members_only", true}}, false, LinkState::needs_sign_in},
        {"Gate_memb_000002",
         {{"members_only", true}, {"members", json::array()}},
         true,
         LinkState::members_only},
        {"Gate_memb_000003",
         {{"members_only", true}, {"members", {testkit::kUser}}},
         true,
         LinkState::ready},
        // A stored session the service no longer takes makes settle fall back to link-open.
    };
    return table;
}

class Links : public CoreTest {
  protected:
    json tables() const override {
        json links = json::array();
        for (const auto& g : gates())
            links.push_back(link_seed(g.token, g.seed));
        // The refuse entry names a portal action and the answer it gets, so this link fails at its
        // very first request.
        links.push_back(
            link_seed("Refused_open_001", {{"refuse", {{"link-open", {{"status", 503}}}}}}));
        // This one is refused with a body as well as a status, and leads to a different message
        // from the plain 503.
        links.push_back(link_seed(
            "Refused_open_002",
            {{"refuse",
              {{"link-open", {{"status", 429}, {"body", {{"error", "rate_limited"}}}}}}}}));
        links.push_back(
            link_seed("Wrong_pass_00001", {{"requires_passphrase", true}, {"passphrase", "pw"}}));
        // The only link here seeded with file rows, which makes it the plain ready link for the
        // tests on forgetting, ordering and download_all.
        links.push_back(link_seed("Plain_link_00001", json::object(), {100}));
        return {{"review_links", links}, {"files", objects_of("Plain_link_00001", {100})}};
    }
};

TEST_F(Links, SettleByGateFactsAndRefusals) {
    for (const auto& g : gates()) {
        SCOPED_TRACE(g.token);
        // The loop never signs out again, so rows that expect no session must stand before the
        // first signed-in one. Gate_memb_000001 would not end at needs_sign_in if it came after
        // Gate_memb_000002.
        if (g.signed_in) sign_in();
        const auto id = open(g.token);
        const auto view = link_view(id);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->state, g.state) << word(view->state);
        EXPECT_EQ(view->browser_only_reason, g.reason);
        // Checked in both directions: the identity must be there at needs_identity and absent in
        // every other state.
        EXPECT_EQ(view->identity.has_value(), g.state == LinkState::needs_identity);
        EXPECT_EQ(view->studio, g.studio);
        if (g.state == LinkState::ready) {
            EXPECT_EQ(view->title, "Dailies");
        }
        const auto stored = stored_link(id);
        ASSERT_TRUE(stored);
        // Settling has to save what it shows; a change made to the entry alone would be lost at
        // the next launch.
        EXPECT_EQ(stored->view, *view);
        EXPECT_FALSE(stored->forgotten);
        EXPECT_EQ(stored->opened_at, clock_->unix_now());
    }
}

TEST_F(Links, AFirstOpeningThatFailsLeavesNoEntryAndAForgottenRow) {
    struct Case {
        const char* token;
        const char* answer;
    };
    for (const auto& c :
         {Case{"Refused_open_001", "Something went wrong on ORVEL's side. Try again in a minute."},
          Case{"Refused_open_002", "Too many tries. Wait a few minutes and try again."}}) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(core_->open_link(share_url(c.token)).error(), c.answer);
        // The failed opening returns only an error, so the id is worked out from the token to look
        // for what was left behind.
        const auto id = reviewlink::link_id(c.token);
        EXPECT_FALSE(link_view(id));
        ASSERT_TRUE(stored_link(id));
        EXPECT_TRUE(stored_link(id)->forgotten);
    }
    EXPECT_EQ(core_->open_link("hello").error(), "That isn't an ORVEL review link.");

    // A link already listed keeps its entry and last state when a settle fails.
    const auto id = open("Plain_link_00001");
    // The refusal is added only after a good first opening, so the entry is already at ready when
    // the next settle fails on link-assets.
    standin().state().update("review_links", "token", "Plain_link_00001",
                             {{"refuse", {{"link-assets", {{"status", 500}}}}}});
    core_->forget_link(id);
    // The caller still gets the error, but the entry outlives it, unlike the first openings above,
    // which leave none.
    EXPECT_FALSE(core_->open_link(share_url("Plain_link_00001")).has_value());
    ASSERT_TRUE(link_view(id));
    EXPECT_EQ(link_view(id)->state, LinkState::ready);
}

TEST_F(Links, AWrongRememberedPassphraseIsForgotten) {
    const auto id = open("Wrong_pass_00001");
    ASSERT_EQ(link_view(id)->state, LinkState::needs_passphrase);
    // Written straight into the entry, without link_passphrase, so that settle itself is the one
    // to try a remembered passphrase.
    core_->update_link(id, [](LinkEntry& e) { e.passphrase = "nope"; });
    // A refused passphrase is not a failed settle: the call succeeds, the link goes back to its
    // gate and the bad value is dropped, so it isn't tried again.
    ASSERT_TRUE(core_->settle(id));
    EXPECT_EQ(link_view(id)->state, LinkState::needs_passphrase);
    EXPECT_FALSE(core_->st()->link(id)->passphrase.has_value());

    core_->update_link(id, [](LinkEntry& e) { e.passphrase = "pw"; });
    ASSERT_TRUE(core_->settle(id));
    EXPECT_EQ(link_view(id)->state, LinkState::ready);
    EXPECT_FALSE(core_->st()->link(id)->passphrase.has_value());  // dropped once in
}

TEST_F(Links, AStaleSessionFallsBackToLinkOpen) {
    const auto id = open("Wrong_pass_00001");
    core_->update_link(id, [](LinkEntry& e) { e.passphrase = "pw"; });
    ASSERT_TRUE(core_->settle(id));
    ASSERT_TRUE(core_->link(id).value()->has_session());
    // Only the service loses its sessions; the core still holds its own and finds out when it uses
    // it.
    standin().state().write([](json& m) { m["portal_sessions"] = json::array(); });

    const auto opens = portal_calls("link-open");
    ASSERT_TRUE(core_->settle(id));
    // Exactly one more link-open: the refused session leads to a single fresh opening and not to a
    // loop.
    EXPECT_EQ(portal_calls("link-open"), opens + 1);
    // The passphrase was dropped once it had let the link in, so the fresh opening has nothing to
    // send and stops at the gate again.
    EXPECT_EQ(link_view(id)->state, LinkState::needs_passphrase);
}

TEST_F(Links, SetStateKeepsOnlyTheCompanionFieldsOfItsState) {
    const auto id = open("Plain_link_00001");
    // Sets both companion fields whatever the state, and runs before each case. Without it, a
    // field cleared by one case would look correctly absent in the next.
    const auto fill = [&] {
        core_->update_link(id, [](LinkEntry& e) {
            e.view.code_sent_to = "ana@example.com";
            e.view.browser_only_reason = BrowserOnlyReason::Watermarked;
        });
    };
    struct Case {
        LinkState state;
        bool code_kept;
        bool reason_kept;
    };
    for (const auto& c :
         {Case{LinkState::needs_code, true, false}, Case{LinkState::browser_only, false, true},
          Case{LinkState::ready, false, false}, Case{LinkState::needs_identity, false, false}}) {
        SCOPED_TRACE(word(c.state));
        fill();
        // For example, going to needs_code keeps the address but drops the Watermarked reason,
        // while browser_only does the reverse.
        core_->set_state(id, c.state);
        const auto view = link_view(id).value();
        EXPECT_EQ(view.code_sent_to.has_value(), c.code_kept);
        EXPECT_EQ(view.browser_only_reason.has_value(), c.reason_kept);
        // fill() never sets the identity, so set_state has to supply it when the link goes to
        // needs_identity.
        EXPECT_EQ(view.identity.has_value(), c.state == LinkState::needs_identity);
        // The stored row must follow each change, the cleared fields included.
        EXPECT_EQ(stored_link(id)->view, view);
    }
    core_->set_state("0000000000000000", LinkState::ready);  // no entry: nothing happens
    EXPECT_FALSE(stored_link("0000000000000000"));
}

TEST_F(Links, AForgottenLinkStaysForgottenUntilOpenedAgain) {
    const auto id = open("Plain_link_00001");
    // Listed as running before the link is forgotten, so that its end can arrive afterwards.
    const auto download = list_download(id, "Plain_link_00001", true);
    core_->forget_link(id);
    // Forgetting hides the link from the list and refuses its address, yet the entry itself stays,
    // and link_view still finds it below.
    EXPECT_TRUE(core_->link_views().empty());
    EXPECT_EQ(core_->link_url(id).error(), "Open the link again.");
    EXPECT_TRUE(stored_link(id)->forgotten);

    // A late end of its download, and a late settle, change the entry...
    core_->after_run(download, ended(download::Outcome::Kind::browser_only));
    core_->set_state(id, LinkState::ready);
    EXPECT_EQ(link_view(id)->state, LinkState::ready);
    // ...but the stored row stays forgotten, also for the next launch.
    EXPECT_TRUE(stored_link(id)->forgotten);
    relaunch();
    EXPECT_TRUE(stored_link(id)->forgotten);
    // Reads the rows through a store of its own, past the core, to show that there is one row for
    // the link and that it is the forgotten one.
    const auto stored = MemoryStore(rows_).links().value();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].forgotten);

    // Opening is what lifts the flag; neither the late set_state nor the relaunch above did.
    open("Plain_link_00001");
    EXPECT_FALSE(stored_link(id)->forgotten);
    EXPECT_EQ(core_->link_views().size(), 1u);
}

TEST_F(Links, OpeningAgainMovesTheLinkToTheFrontAndKeepsWhatItRemembers) {
    const auto first = open("Wrong_pass_00001");
    core_->update_link(first, [](LinkEntry& e) { e.passphrase = "remembered"; });
    const auto second = open("Plain_link_00001");
    // The list runs from the latest opening to the earliest.
    ASSERT_EQ(core_->link_views().front().id, second);
    // The remembered passphrase is wrong, so the settle drops it; the entry stays one.
    clock_->advance(10s);
    open("Wrong_pass_00001");
    const auto views = core_->link_views();
    // Two entries and not three: opening a listed link again moves its entry instead of adding
    // another.
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views.front().id, first);
    EXPECT_EQ(stored_link(first)->opened_at, clock_->unix_now());
}

TEST_F(Links, SettleAllSkipsGoneAndForgottenLinks) {
    const auto ready = open("Plain_link_00001");
    const auto gone = open("Gate_gone_000001");
    const auto forgotten = open("Gate_ident_00001");
    const auto passphrase = open("Gate_pass_000001");
    core_->forget_link(forgotten);
    // The result names the links that were settled, latest opening first. Of the four opened, the
    // second was gone and the third forgotten, which leaves the fourth and then the first. A link
    // still waiting at its passphrase gate is settled too.
    EXPECT_EQ(core_->settle_all(), (std::vector<std::string>{passphrase, ready}));
    (void)gone;
}

TEST_F(Links, DownloadAllChecks) {
    const auto ready = open("Plain_link_00001");
    const auto pass = open("Gate_pass_000001");
    const auto gone = open("Gate_gone_000001");
    const auto copies = open("Gate_copy_000001");
    const auto folder = dir_.path();
    struct Case {
        std::string id;
        std::filesystem::path folder;
        std::string answer;
    };
    // Each case breaks one thing only: a ready link with a bad folder, or a good folder with a
    // link that can't be downloaded. That way each answer can be traced to one check.
    const std::vector<Case> cases = {
        {ready, "relative/folder", "ORVEL Tundro can't save to that folder. Pick another."},
        {ready, folder / "missing", "ORVEL Tundro can't save to that folder. Pick another."},
        {"0000000000000000", folder, "Open the link again."},
        {pass, folder, "Open the link first."},
        {gone, folder, "This link was removed or has expired."},
        {copies, folder, "This link opens in the browser."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(core_->download_all(c.id, c.folder).error(), c.answer);
    }
    // A refused call must not leave a job behind; the counts below also rely on starting from
    // zero.
    EXPECT_EQ(listed(), 0u);

    // The same link into the same folder twice is one job.
    ASSERT_TRUE(core_->download_all(ready, folder));
    // The repeat succeeds instead of reporting an error, and the job already listed serves for
    // both calls.
    ASSERT_TRUE(core_->download_all(ready, folder));
    EXPECT_EQ(listed(), 1u);
    // The folder is part of what makes a job distinct, so the same link gets a second job here.
    // This folder must already exist, since a missing one is refused above.
    ASSERT_TRUE(core_->download_all(ready, folder / "data"));
    EXPECT_EQ(listed(), 2u);
}

}  // namespace
}  // namespace tundro::core::testing
