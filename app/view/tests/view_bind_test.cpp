// The commands bound to the core's sends, review-link gates, watch folders, sign-in and
// sign-out, through the dispatcher against the stand-in: their binding, their answers and
// whether they wake the View.
#include <gtest/gtest.h>

#include <set>

#include "app/view/tests/view_fixture.h"

namespace tundro::view::testing {
namespace {

using core::testing::fault;
using core::testing::kProject;
using core::testing::link_seed;
using core::testing::objects_of;

// The workspace's second active member, whose e-mail address comes from the seeded users table.
constexpr const char* kBob = "2b3c4d5e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
// A link that accepts sends; the send and watch folder fixtures both seed it as "Cut 1".
constexpr const char* kOpenLink = "a1a1a1a1-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
// Seeded with transfer_on false, so it is listed as a target but sends to it are refused.
constexpr const char* kOffLink = "b2b2b2b2-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
// No fixture here makes the account a member of this workspace.
constexpr const char* kOtherWorkspace = "0f6b2c1e-0000-4e7f-a9b0-1c2d3e4f5a6b";
// The shared answer of four watch folder commands once the folder has been removed.
constexpr const char* kNotOnList = "That watch folder is no longer on the list.";

const Command& table_row(std::string_view name) {
    for (const auto& c : command_table()) {
        if (c.name == name) return c;
    }
    // Throws on an unknown name, so a misspelled command fails its test instead of going
    // unchecked.
    throw std::out_of_range(std::string(name));
}

TEST(BoundCommands, BindingErrors) {
    struct Case {
        const char* command;
        json args;
        // Holds the exact refusal, or nullopt when the arguments must bind.
        std::optional<std::string> error;
    };
    // Several rules show in these rows. Null for a required argument reads as missing, a wrong
    // type is reported with the value found, and reviewLinkId does not count as review_link_id.
    // One bad element spoils a whole list, and unknown keys are ignored, also inside a recipient.
    const std::vector<Case> cases = {
        {"retry_emails", json::object(),
         "invalid args `transfer_id` for command `retry_emails`: command retry_emails missing "
         "required key transfer_id"},
        {"link_passphrase",
         {{"link_id", "l"}, {"passphrase", nullptr}},
         "invalid args `passphrase` for command `link_passphrase`: command link_passphrase "
         "missing required key passphrase"},
        {"link_identify",
         {{"link_id", "l"}, {"name", "Ana Lind"}},
         "invalid args `email` for command `link_identify`: command link_identify missing "
         "required key email"},
        {"link_verify_code",
         {{"link_id", "l"}, {"code", 123456}},
         "invalid args `code` for command `link_verify_code`: invalid type: integer `123456`, "
         "expected a string"},
        {"add_watch_folder",
         {{"path", "/tmp/x"}, {"reviewLinkId", "l"}},
         "invalid args `review_link_id` for command `add_watch_folder`: command add_watch_folder "
         "missing required key review_link_id"},
        {"remove_watch_folder",
         {{"id", 7}},
         "invalid args `id` for command `remove_watch_folder`: invalid type: integer `7`, "
         "expected a string"},
        {"pause_watch_folder",
         {{"id", nullptr}},
         "invalid args `id` for command `pause_watch_folder`: command pause_watch_folder missing "
         "required key id"},
        {"send_targets",
         {{"workspace_id", true}},
         "invalid args `workspace_id` for command `send_targets`: invalid type: boolean `true`, "
         "expected a string"},
        {"send_people", json::object(),
         "invalid args `workspace_id` for command `send_people`: command send_people missing "
         "required key workspace_id"},
        {"send_status",
         {{"workspace_id", nullptr}},
         "invalid args `workspace_id` for command `send_status`: command send_status missing "
         "required key workspace_id"},
        {"send",
         {{"link_id", "l"}},
         "invalid args `paths` for command `send`: command send missing required key paths"},
        {"send",
         {{"paths", {"/a", 1}}},
         "invalid args `paths` for command `send`: invalid type: integer `1`, expected a "
         "sequence of strings"},
        {"send",
         {{"paths", {"/a"}}, {"link_id", 5}},
         "invalid args `link_id` for command `send`: invalid type: integer `5`, expected a "
         "string"},
        {"send",
         {{"paths", {"/a"}}, {"new_link_title", false}},
         "invalid args `new_link_title` for command `send`: invalid type: boolean `false`, "
         "expected a string"},
        {"send",
         {{"paths", {"/a"}}, {"to", "bob@example.com"}},
         "invalid args `to` for command `send`: invalid type: string \"bob@example.com\", "
         "expected a sequence of recipients"},
        {"send",
         {{"paths", {"/a"}}, {"to", {{{"email", "a@b.c"}}, "bob@example.com"}}},
         "invalid args `to` for command `send`: data did not match any variant of untagged enum "
         "To"},
        {"send",
         {{"paths", {"/a"}}, {"to", {{{"email", 1}}}}},
         "invalid args `to` for command `send`: data did not match any variant of untagged enum "
         "To"},
        // Null counts as absent for every optional argument.
        {"send",
         {{"paths", json::array()},
          {"link_id", nullptr},
          {"project_id", nullptr},
          {"new_link_title", nullptr},
          {"to", nullptr}},
         std::nullopt},
        {"send",
         {{"paths", {"/a"}}, {"to", {{{"user_id", kBob}}, {{"email", "a@b.c"}, {"x", 1}}}}},
         std::nullopt},
        {"sign_in", json::object(), std::nullopt},
        {"sign_in_with_code", {{"anything", 1}}, std::nullopt},
        {"cancel_sign_in", json::object(), std::nullopt},
        {"sign_out", json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, c.args.dump()));
        const auto& row = table_row(c.command);
        ASSERT_NE(row.body, nullptr);
        const auto bound = bind(row, c.args);
        if (c.error) {
            ASSERT_FALSE(bound.has_value());
            EXPECT_EQ(bound.error(), *c.error);
        } else {
            // error() is evaluated only if the expectation fails; reading it from a successful
            // result would be undefined.
            EXPECT_TRUE(bound.has_value()) << bound.error();
        }
    }
}

// ---- sends

class SendCommands : public ViewTest {
  protected:
    // One workspace with two members and one project with two links, one of them switched off. The
    // link made by link_seed is for the download in the retry test and does not appear among the
    // project's targets. The remaining allowance is 2^40 bytes, so the small test file fits.
    json tables() const override {
        return {
            {"projects",
             {{{"id", kProject},
               {"title", "Feature"},
               {"organization_id", testkit::kOrg},
               {"is_archived", false},
               {"updated_at", "2026-12-01T00:00:00Z"}}}},
            {"review_links",
             {{{"id", kOpenLink}, {"project_id", kProject}, {"name", "Cut 1"}},
              {{"id", kOffLink}, {"project_id", kProject}, {"name", "Off"}, {"transfer_on", false}},
              link_seed("SendsLink_001")}},
            {"organizations",
             {{{"id", testkit::kOrg}, {"name", "Studio"}, {"outside_allowed", true}}}},
            {"organization_members",
             {{{"organization_id", testkit::kOrg},
               {"user_id", testkit::kUser},
               {"is_active", true}},
              {{"organization_id", testkit::kOrg}, {"user_id", kBob}, {"is_active", true}}}},
            {"users",
             {{{"id", testkit::kUser}, {"email", "ana@example.com"}, {"first_name", "Ana"}},
              {{"id", kBob}, {"email", "bob@example.com"}, {"first_name", "Bob"}}}},
            // Room to send: the workspace's monthly cap is far away.
            {"send_status",
             {{{"organization_id", testkit::kOrg}, {"remaining_bytes", 1ull << 40}}}}};
    }
    // Signing in needs the base fixture's set-up first. Reading woken() afterwards clears the wake
    // this caused, so a test sees its own wakes only.
    void SetUp() override {
        ViewTest::SetUp();
        sign_in();
        (void)woken();
    }
    std::string file() {
        const auto path = dir_.path() / "out" / "clip.mov";
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the six bytes are in the
        // file before a send reads it. Repeated calls rewrite the same path.
        std::ofstream(path) << "frames";
        return path.string();
    }
    // Counts requests made, refused ones included. Tests that need the messages accepted read the
    // notifications table instead.
    std::size_t emails() {
        return standin().log().find("POST", "/functions/v1/process-notification").size();
    }
    void refuse(const char* path) {
        auto f = fault(testkit::FaultKind::Status, "POST", path);
        f.status = 503;
        f.times = 0;
        standin().add_fault(f);
    }
};

TEST_F(SendCommands, ReadsAnswerTheirRecordsWithoutWaking) {
    const auto targets = call("send_targets", {{"workspace_id", testkit::kOrg}});
    ASSERT_TRUE(targets.ok) << targets.value.dump();
    ASSERT_EQ(targets.value["projects"].size(), 1u);
    EXPECT_EQ(targets.value["projects"][0]["id"], kProject);
    EXPECT_EQ(targets.value["projects"][0]["name"], "Feature");
    // The open link and the switched-off one are both listed; being off matters when sending, not
    // when listing.
    EXPECT_EQ(targets.value["projects"][0]["links"].size(), 2u);

    const auto people = call("send_people", {{"workspace_id", testkit::kOrg}});
    ASSERT_TRUE(people.ok) << people.value.dump();
    // The signed-in user and Bob: the account's own row is part of the list.
    EXPECT_EQ(people.value["people"].size(), 2u);
    EXPECT_EQ(people.value["outside_allowed"], true);
    EXPECT_EQ(people.value["org_name"], "Studio");

    // Replaces the seeded status row. used_bytes is the sum of the month and what is in flight: 3
    // + 4 = 7 of 100.
    standin().state().write([](json& m) {
        m["send_status"] = json::array({{{"organization_id", testkit::kOrg},
                                         {"month_bytes", 3},
                                         {"in_flight_bytes", 4},
                                         {"cap_bytes", 100}}});
    });
    const auto status = call("send_status", {{"workspace_id", testkit::kOrg}});
    ASSERT_TRUE(status.ok) << status.value.dump();
    // Converted to plain json, which sorts its keys, so the comparison does not depend on their
    // order.
    EXPECT_EQ(json(status.value),
              json({{"used_bytes", 7}, {"cap_bytes", 100}, {"reason", nullptr}}));
    // Nothing has cleared the wake since set-up, so this one check covers the three reads.
    EXPECT_FALSE(woken());
}

TEST_F(SendCommands, FailedReadsAnswerTheirSentences) {
    // Two sentences tell the causes apart: this one for a server failure, the next for a workspace
    // the account cannot use.
    const std::string trouble = "Something went wrong on ORVEL's side. Try again in a minute.";
    const std::string sign_in = "Sign in to ORVEL Tundro to keep going.";
    // A workspace the account lacks is refused before any request.
    for (const auto* name : {"send_targets", "send_people", "send_status"}) {
        const auto a = call(name, {{"workspace_id", kOtherWorkspace}});
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.value, sign_in) << name;
    }
    // One fault for the request behind each command. The workspace is now one the account belongs
    // to, so the calls get past the local check and meet the 503.
    refuse("/rest/v1/rpc/list_project_review_links");
    refuse("/rest/v1/rpc/send_people");
    refuse("/rest/v1/rpc/transfer_send_status");
    for (const auto* name : {"send_targets", "send_people", "send_status"}) {
        const auto a = call(name, {{"workspace_id", testkit::kOrg}});
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.value, trouble) << name;
    }
    EXPECT_FALSE(woken());
}

TEST_F(SendCommands, SendRefusalsAnswerTheirSentences) {
    // The targets are read before sending, and the wake is cleared after it, so the last checks
    // speak for the refused sends alone.
    ASSERT_TRUE(call("send_targets", {{"workspace_id", testkit::kOrg}}).ok);
    (void)woken();

    struct Case {
        json args;
        const char* sentence;
    };
    // Each row breaks one thing and keeps the rest usable: no link, no files, a link that is off,
    // and a user id that belongs to nobody. The sentence therefore points to one cause.
    const std::vector<Case> refused = {
        {{{"paths", {file()}}}, "Pick a link to send to."},
        {{{"paths", json::array()}, {"link_id", kOpenLink}}, "Add files or a folder first."},
        {{{"paths", {file()}}, {"link_id", kOffLink}},
         "Tundro is off on this link. Turn it on in the share sheet in ORVEL."},
        {{{"paths", {file()}}, {"link_id", kOpenLink}, {"to", {{{"user_id", "nobody"}}}}},
         "Pick the people again."},
    };
    for (const auto& c : refused) {
        const auto a = call("send", c.args);
        EXPECT_FALSE(a.ok) << c.args.dump();
        EXPECT_EQ(a.value, c.sentence) << c.args.dump();
    }
    EXPECT_FALSE(woken());
    // A refused send leaves no row behind, so the user has nothing to clear away.
    EXPECT_EQ(listed(), 0u);
}

// Three ids fail for three reasons: one is unknown, one is a download, and one is an upload that
// has not finished. The middle case shows that the kind of transfer is checked and not just its
// presence.
TEST_F(SendCommands, RetryEmailsNeedsAFinishedSend) {
    const auto upload = list_upload();
    const auto link_id = open("SendsLink_001");
    const auto download = list_download(link_id, "SendsLink_001");
    (void)woken();
    struct Case {
        std::string id;
        const char* sentence;
    };
    for (const auto& c : {Case{"ffffffffffffffff", "That is no longer on the list."},
                          Case{download, "Only a send emails people."},
                          Case{upload, "Wait for the send to finish."}}) {
        const auto a = call("retry_emails", {{"transfer_id", c.id}});
        EXPECT_FALSE(a.ok) << c.id;
        EXPECT_EQ(a.value, c.sentence) << c.id;
    }
    EXPECT_FALSE(woken());
    // The refusals come before any e-mail request is made.
    EXPECT_EQ(emails(), 0u);
}

// A send's recipients as the View shows them.
std::vector<send::RecipientView> recipients_of(core::Core& core, const std::string& id) {
    for (const auto& row : core.transfer_views()) {
        // A row without recipients gives an empty list, and so does an unknown id. A caller that
        // must tell them apart has to check the id itself.
        if (row.transfer.id == id) return row.to.value_or(std::vector<send::RecipientView>{});
    }
    return {};
}

// Runs two sends in one fixture, so the second also shows that an earlier transfer does not
// disturb a later one. The checks compare differences and look for new ids, because rows and
// requests pile up.
TEST_F(SendCommands, SendsGoToTheLinkAndEmailTheirPeople) {
    ASSERT_TRUE(call("send_targets", {{"workspace_id", testkit::kOrg}}).ok);
    (void)woken();
    struct Case {
        const char* name;
        json to;
        std::vector<std::string> emailed;  // in the order given
    };
    const std::vector<Case> cases = {
        {"a link open to anyone, nobody to e-mail", nullptr, {}},
        {"a person of the workspace and an outside address",
         {{{"user_id", kBob}}, {{"email", " Eve@Else.org "}}},
         {"bob@example.com", "eve@else.org"}},
    };
    // Ids of the sends made so far, used to pick out the new row in the answered View.
    std::set<std::string> sent;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto notes_before = emails();
        const auto stored_before = standin().state().rows("review_link_recipients").size();

        json args = {{"paths", {file()}}, {"link_id", kOpenLink}};
        // With nobody to e-mail, the argument is left out altogether; passing null is covered by
        // the binding test.
        if (!c.to.is_null()) args["to"] = c.to;
        const auto a = call("send", args);
        ASSERT_TRUE(a.ok) << a.value.dump();
        EXPECT_TRUE(woken());
        EXPECT_TRUE(schema_.faults(a.value).empty()) << a.value.dump();
        // The first answer holds one transfer and the second two, so a finished send stays listed.
        ASSERT_EQ(a.value["transfers"].size(), sent.size() + 1);
        // The new row: the one whose id the earlier sends do not have.
        nlohmann::ordered_json row;
        for (const auto& r : a.value["transfers"]) {
            if (!sent.contains(r["id"].get<std::string>())) row = r;
        }
        // `row` is still null if no new id was found; stopping here keeps the next line from
        // reading an id out of null.
        ASSERT_TRUE(row.is_object());
        const std::string id = row["id"];
        sent.insert(id);
        EXPECT_EQ(row["link_title"], "Cut 1");
        EXPECT_EQ(row["members_only"], false);

        // The answer comes back while the upload may still be running, so its end is awaited. Both
        // conditions are needed: the state is done and nothing is running for this id.
        ASSERT_TRUE(eventually([&] {
            return !running(id) &&
                   core_->transfer(id)->progress().state == transfer::TransferState::done;
        })) << core_->transfer(id)->progress().error.value_or("");
        // E-mails are awaited separately from the upload. all_of holds for an empty list, so the
        // case without recipients passes at once.
        ASSERT_TRUE(eventually([&] {
            const auto to = recipients_of(*core_, id);
            return std::ranges::all_of(to, [](const auto& r) { return r.emailed; });
        }));
        std::vector<std::string> shown;
        for (const auto& r : recipients_of(*core_, id))
            shown.push_back(r.email);
        // Compares order as well as content: people are shown in the order they were given.
        EXPECT_EQ(shown, c.emailed);
        // One request per person, so an address e-mailed twice would fail here. The second case
        // adds two requests and two stored recipients.
        EXPECT_EQ(emails() - notes_before, c.emailed.size());
        EXPECT_EQ(standin().state().rows("review_link_recipients").size() - stored_before,
                  c.emailed.size());
    }
}

// Follows one address through a refused e-mail and a successful retry, and shows that the file is
// not sent again to get there.
TEST_F(SendCommands, RetryEmailsSendsAFailedAddressAgain) {
    ASSERT_TRUE(call("send_targets", {{"workspace_id", testkit::kOrg}}).ok);
    // Refuses the e-mail request alone; the upload and the registration of the recipient still
    // work.
    auto refused = fault(testkit::FaultKind::Status, "POST", "/functions/v1/process-notification");
    refused.status = 400;
    refused.times = 0;
    standin().add_fault(refused);

    const auto a =
        call("send",
             {{"paths", {file()}}, {"link_id", kOpenLink}, {"to", {{{"email", "eve@else.org"}}}}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    const std::string id = a.value["transfers"][0]["id"];
    // Waits for the recipient's error as well as the end of the run, because the answer to "send"
    // comes before either.
    ASSERT_TRUE(eventually([&] {
        const auto to = recipients_of(*core_, id);
        return !running(id) && to.size() == 1 && to[0].error.has_value();
    }));
    EXPECT_EQ(recipients_of(*core_, id)[0].error, "ORVEL didn't send this email.");
    // A failed e-mail does not fail the send: the file has arrived, so the transfer counts as
    // done.
    EXPECT_EQ(core_->transfer(id)->progress().state, transfer::TransferState::done);
    EXPECT_EQ(emails(), 1u);  // the refused one
    // The refused request was logged but stored nothing, so the single row found after the retry
    // must come from the retry.
    EXPECT_TRUE(standin().state().rows("notifications").empty());

    // Lifts the refusal before retrying. The wake left by the send is cleared next, so the one
    // seen later belongs to the retry.
    standin().clear_faults();
    (void)woken();
    const auto retried = call("retry_emails", {{"transfer_id", id}});
    ASSERT_TRUE(retried.ok) << retried.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_TRUE(schema_.faults(retried.value).empty()) << retried.value.dump();
    ASSERT_TRUE(eventually([&] {
        const auto to = recipients_of(*core_, id);
        return to.size() == 1 && to[0].emailed;
    }));
    // Success also removes the earlier error, so the row does not show both.
    EXPECT_EQ(recipients_of(*core_, id)[0].error, std::nullopt);
    // One refused request and one accepted one: the retry asks once for this address.
    EXPECT_EQ(emails(), 2u);
    const auto notified = standin().state().rows("notifications");
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0]["recipientEmail"], "eve@else.org");
    // The address was registered with the link once per pass.
    EXPECT_EQ(standin().log().find("POST", "/rest/v1/rpc/send_review_link").size(), 2u);
}

// ---- review-link gates

class GateCommands : public ViewTest {
  protected:
    // The first link wants a passphrase and no identity; its passphrase has a space at each end,
    // so trimming anywhere on the way would make it wrong. The second wants a name and an e-mail
    // address, then proof of that address by code.
    json tables() const override {
        return {{"review_links",
                 {link_seed("Gate_pass_only01",
                            {{"requires_passphrase", true},
                             {"passphrase", " pw "},
                             {"requires_identity", false}},
                            {10}),
                  link_seed("Gate_code_000001",
                            {{"requires_identity", true}, {"requires_email_proof", true}}, {10})}},
                {"files", objects_of("Gate_pass_only01", {10})}};
    }
    void SetUp() override {
        ViewTest::SetUp();
        (void)woken();
    }
    // The link's row in an answered View.
    static nlohmann::ordered_json row_of(const nlohmann::ordered_json& view,
                                         const std::string& id) {
        for (const auto& l : view["links"]) {
            if (l["id"] == id) return l;
        }
        // Gives null for a missing link. Reading "state" from that yields null, so the caller's
        // comparison fails without a crash.
        return nullptr;
    }
};

TEST_F(GateCommands, PassphraseOpensTheLink) {
    const auto id = open("Gate_pass_only01");
    (void)woken();
    // Differs from the right passphrase only in the spaces around it, and must be refused.
    const auto wrong = call("link_passphrase", {{"link_id", id}, {"passphrase", "pw"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value, "That passphrase isn't right.");
    // A refusal changes nothing the View shows, so it is not woken.
    EXPECT_FALSE(woken());

    const auto right = call("link_passphrase", {{"link_id", id}, {"passphrase", " pw "}});
    ASSERT_TRUE(right.ok) << right.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_TRUE(schema_.faults(right.value).empty()) << right.value.dump();
    // No identity is asked for on this link, so the passphrase alone makes it ready.
    EXPECT_EQ(row_of(right.value, id)["state"], "ready");
}

TEST_F(GateCommands, IdentityThenCode) {
    const auto id = open("Gate_code_000001");
    (void)woken();
    // The same code is accepted at the end of this test, so this refusal is about the order: a
    // code needs a name and an address first.
    const auto early = call("link_verify_code", {{"link_id", id}, {"code", "123456"}});
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.value, "Enter your name and email again.");

    const auto named = call("link_identify",
                            {{"link_id", id}, {"name", "Ana Lind"}, {"email", "ana@example.com"}});
    ASSERT_TRUE(named.ok) << named.value.dump();
    EXPECT_TRUE(woken());
    // Naming oneself does not open the link yet. It moves to the code step, and the View shows
    // where the code went.
    EXPECT_EQ(row_of(named.value, id)["state"], "needs_code");
    EXPECT_EQ(row_of(named.value, id)["code_sent_to"], "ana@example.com");

    // A wrong code does not undo the identity given before: the right one is accepted next without
    // link_identify being called again.
    const auto bad = call("link_verify_code", {{"link_id", id}, {"code", "000000"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "That code isn't right, or it has expired.");
    EXPECT_FALSE(woken());

    const auto verified = call("link_verify_code", {{"link_id", id}, {"code", "123456"}});
    ASSERT_TRUE(verified.ok) << verified.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_EQ(row_of(verified.value, id)["state"], "ready");
}

// The three gate commands get complete arguments and an id no opened link has, so they pass
// binding and fail at finding the link.
TEST_F(GateCommands, AnUnknownLinkIsOpenedAgain) {
    for (const auto& [name, args] :
         {std::pair{"link_passphrase", json{{"link_id", "0000000000000000"}, {"passphrase", "x"}}},
          std::pair{"link_identify",
                    json{{"link_id", "0000000000000000"}, {"name", "A B"}, {"email", "a@b.c"}}},
          std::pair{"link_verify_code", json{{"link_id", "0000000000000000"}, {"code", "1"}}}}) {
        const auto a = call(name, args);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.value, "Open the link again.") << name;
    }
    EXPECT_FALSE(woken());
}

// ---- watch folders

class WatchCommands : public ViewTest {
  protected:
    // One project with one link is enough: a watch folder needs a link to send to.
    json tables() const override {
        return {
            {"projects",
             {{{"id", kProject},
               {"title", "Feature"},
               {"organization_id", testkit::kOrg},
               {"is_archived", false},
               {"updated_at", "2026-12-01T00:00:00Z"}}}},
            {"review_links", {{{"id", kOpenLink}, {"project_id", kProject}, {"name", "Cut 1"}}}}};
    }
    void SetUp() override {
        ViewTest::SetUp();
        sign_in();
        // Goes straight to the core instead of through a command. The link's title is expected in
        // the View after a folder is added.
        ASSERT_TRUE(core_->send_targets(testkit::kOrg).has_value());
        (void)woken();
    }
    // Creates the folder on disk, because adding a path that cannot be watched is refused.
    std::string folder(const std::string& name) {
        const auto path = dir_.path() / name;
        std::filesystem::create_directories(path);
        return path.string();
    }
};

// Takes one folder through its whole life. The steps depend on each other: the id comes from the
// first answer, resuming needs the pause before it, and the last loop needs the folder gone.
TEST_F(WatchCommands, AddPauseResumeConfirmRemove) {
    const auto shots = folder("shots");
    const auto added = call("add_watch_folder", {{"path", shots}, {"review_link_id", kOpenLink}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_TRUE(schema_.faults(added.value).empty()) << added.value.dump();
    ASSERT_EQ(added.value["watch_folders"].size(), 1u);
    EXPECT_EQ(added.value["watch_folders"][0]["path"], shots);
    // The command was given the link's id alone; the title is looked up for the View.
    EXPECT_EQ(added.value["watch_folders"][0]["link_title"], "Cut 1");
    const std::string id = added.value["watch_folders"][0]["id"];

    const auto paused = call("pause_watch_folder", {{"id", id}});
    ASSERT_TRUE(paused.ok) << paused.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_EQ(paused.value["watch_folders"][0]["state"], "paused");

    const auto resumed = call("resume_watch_folder", {{"id", id}});
    ASSERT_TRUE(resumed.ok) << resumed.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_EQ(resumed.value["watch_folders"][0]["state"], "watching");

    // Confirming a folder that is already being watched is accepted and still wakes the View.
    const auto confirmed = call("confirm_watch_folder", {{"id", id}});
    ASSERT_TRUE(confirmed.ok) << confirmed.value.dump();
    EXPECT_TRUE(woken());

    const auto removed = call("remove_watch_folder", {{"id", id}});
    ASSERT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_TRUE(removed.value["watch_folders"].empty());

    // Removing it a second time is refused like the other commands, unlike deletes that accept a
    // missing row. The wake is checked inside the loop, so a failure names its command.
    for (const auto* name : {"pause_watch_folder", "resume_watch_folder", "confirm_watch_folder",
                             "remove_watch_folder"}) {
        const auto a = call(name, {{"id", id}});
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.value, kNotOnList) << name;
        EXPECT_FALSE(woken()) << name;
    }
}

TEST_F(WatchCommands, AddRefusalsAnswerTheirSentences) {
    struct Case {
        std::string path;
        std::string link;
        const char* sentence;
    };
    // The first row has a good link but a relative path that this test has not created. The second
    // has a real folder and a link id that is not seeded.
    const std::vector<Case> cases = {
        {"shots", kOpenLink, "ORVEL Tundro can't watch that folder. Pick another."},
        {folder("other"), "d4d4d4d4-8d3a-4e7f-a9b0-1c2d3e4f5a6b", "Pick the link again."},
    };
    for (const auto& c : cases) {
        const auto a = call("add_watch_folder", {{"path", c.path}, {"review_link_id", c.link}});
        EXPECT_FALSE(a.ok) << c.path;
        EXPECT_EQ(a.value, c.sentence) << c.path;
    }
    EXPECT_FALSE(woken());
    // A refused folder is not kept, so nothing starts watching later.
    EXPECT_TRUE(core_->watches().empty());
}

// ---- sign-in and sign-out

class SignInCommands : public ViewTest {
  protected:
    void SetUp() override {
        ViewTest::SetUp();
        standin().state().write([](json& m) {
            m["free"]["workos"] = {{"user",
                                    {{"id", testkit::kUser},
                                     {"email", "ana@example.com"},
                                     {"first_name", "Ana"},
                                     {"last_name", "Lind"}}},
                                   {"device",
                                    {{"interval", 1},
                                     {"expires_in", 600},
                                     {"script", json::array({"authorization_pending"})}}}};
        });
        (void)woken();
    }
};

TEST_F(SignInCommands, BrowserSignInOpensAuthKit) {
    const auto a = call("sign_in");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_TRUE(schema_.faults(a.value).empty()) << a.value.dump();
    // The whole object is compared: a browser sign-in carries its flow and nothing else, such as a
    // code to show.
    EXPECT_EQ(json(a.value["signing_in"]), json({{"flow", "browser"}}));
    // Copied out in one statement, so the lock is not held while the checks run.
    const auto opened = *desktop_->opened.lock();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened[0].find("/user_management/authorize?"), std::string::npos) << opened[0];
    // The PKCE data has to last until the browser comes back with an answer; cancelling below must
    // drop it together with the shown attempt.
    EXPECT_TRUE(core_->st()->pkce.has_value());

    const auto cancelled = call("cancel_sign_in");
    ASSERT_TRUE(cancelled.ok);
    EXPECT_TRUE(woken());
    EXPECT_TRUE(cancelled.value["signing_in"].is_null());
    EXPECT_FALSE(core_->st()->pkce.has_value());
}

// When no browser opens, nobody can finish this attempt, so it must leave neither a sign-in in
// progress nor PKCE data behind.
TEST_F(SignInCommands, ABrowserThatDoesNotOpenEndsTheAttempt) {
    desktop_->refuse_uris = true;
    const auto a = call("sign_in");
    EXPECT_FALSE(a.ok);
    // Trying again cannot help: the answer points to the code.
    EXPECT_EQ(a.value, "The browser didn't open. Use a code instead.");
    EXPECT_FALSE(woken());
    EXPECT_FALSE(core_->st()->signing_in.has_value());
    EXPECT_FALSE(core_->st()->pkce.has_value());
}

// Two attempts must not run side by side. Starting the browser flow has to end the device flow's
// polling task as well as change what is shown.
TEST_F(SignInCommands, DeviceCodeShowsTheCodeAndABrowserSignInReplacesIt) {
    const auto device = call("sign_in_with_code");
    ASSERT_TRUE(device.ok) << device.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_TRUE(schema_.faults(device.value).empty()) << device.value.dump();
    EXPECT_EQ(device.value["signing_in"]["flow"], "device");
    EXPECT_FALSE(device.value["signing_in"]["user_code"].get<std::string>().empty());

    // A browser sign-in ends the device one still polling.
    const auto browser = call("sign_in");
    ASSERT_TRUE(browser.ok) << browser.value.dump();
    EXPECT_EQ(browser.value["signing_in"]["flow"], "browser");
    // Without this the old task could go on polling and finish a sign-in the user had left.
    EXPECT_FALSE(core_->st()->sign_in_task.has_value());
    // Ends the browser attempt before the fixture is taken down.
    EXPECT_TRUE(call("cancel_sign_in").ok);
}

TEST_F(SignInCommands, TheCodeScreenKnowsWhetherItsPageOpened) {
    for (const bool opens : {true, false}) {
        SCOPED_TRACE(opens ? "the browser opened" : "no browser to open");
        // This is the shell's switch and not the desktop's: the device page is opened through
        // shell_, while the browser sign-in above goes through desktop_.
        shell_->refuse_uris = !opens;
        const auto a = call("sign_in_with_code");
        // Succeeds even when no page opens, because the code and address are shown and can be used
        // on another device. browser_opened tells the page which case it is.
        ASSERT_TRUE(a.ok) << a.value.dump();
        EXPECT_TRUE(woken());
        EXPECT_TRUE(schema_.faults(a.value).empty()) << a.value.dump();
        const auto& s = a.value["signing_in"];
        EXPECT_EQ(s["flow"], "device");
        EXPECT_EQ(s["verification_uri"], standin().base_url() + "/device");
        EXPECT_EQ(s["browser_opened"], opens);
        // Cancelled so that the second round starts without an attempt in progress.
        EXPECT_TRUE(call("cancel_sign_in").ok);
    }
}

TEST_F(SignInCommands, ADeviceCodeWorkOsRefusesIsASentence) {
    // Fails the very first request of the device flow, before there is a code to show, so no
    // attempt may be left behind.
    auto refused = fault(testkit::FaultKind::Status, "POST", "/user_management/authorize/device");
    refused.status = 500;
    refused.times = 0;
    standin().add_fault(refused);
    const auto a = call("sign_in_with_code");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Sign-in didn't finish. Try again.");
    EXPECT_FALSE(woken());
    EXPECT_FALSE(core_->st()->signing_in.has_value());
}

// The keychain goes first: if the stored credentials cannot be removed, the account stays signed
// in, and the same command works once the keychain does.
TEST_F(SignInCommands, SignOutClearsTheAccountUnlessTheKeychainRefuses) {
    sign_in();
    keychain_->fail_removes(true);
    const auto refused = call("sign_out");
    EXPECT_FALSE(refused.ok);
    // Only the prefix is compared, since the rest is the keychain's own message.
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("Keychain: ")) << refused.value;
    EXPECT_FALSE(woken());
    // Clearing the account here would show the user as signed out while the credentials were still
    // stored.
    EXPECT_TRUE(core_->st()->account.has_value());

    keychain_->fail_removes(false);
    const auto out = call("sign_out");
    ASSERT_TRUE(out.ok) << out.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_TRUE(schema_.faults(out.value).empty()) << out.value.dump();
    EXPECT_TRUE(out.value["account"].is_null());
    EXPECT_FALSE(core_->st()->account.has_value());
}

}  // namespace
}  // namespace tundro::view::testing
