/*
 * Drives ReviewLink against a test service and checks what it sends, how it reads refusals, and
 * when it keeps or forgets a session. A test seeds one link with start(), then builds the client
 * with open(); the service's log shows the requests as they arrived. A session can sit in two
 * places, the client's memory and an in-memory keychain, and several tests look at both after a
 * call. Member tokens come from a separate source given to with_member() and decide the bearer.
 * The seeded row can be changed through the service's state, so one client can meet different
 * answers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time.h"
#include "engine/reviewlink/client.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro {
namespace {

using json = nlohmann::json;

// Used as the seeded row's key, in the pasted link and for the keychain account. All three must
// agree, or the client would ask for a link the service does not have.
const std::string kToken = "LinkToken_0001";
const std::string kMemberToken = "at_member_user";
constexpr const char* kMember = "5d1c3b2a-0000-4000-8000-000000000001";
constexpr const char* kKey = "sb_publishable_standin";

using testkit::CountingToken;

// A link with no gates, plus whatever the test adds. update() overwrites keys that are already
// there, so passing {"requires_identity", true} replaces the false set here; a nested object is
// replaced whole, not merged.
json link_row(json extra = json::object()) {
    json row{{"token", kToken}, {"organization_name", "Studio"}, {"requires_identity", false}};
    row.update(extra);
    return row;
}

// Holds the service, the keychain and the session store for one test. gtest builds a new fixture
// for each test, so no session or log entry carries over.
class ReviewLinkTest : public ::testing::Test {
  protected:
    // Must run before open(), portal_calls() or any use of standin_, which is null until then.
    void start(json link) {
        // Besides the link, the seed knows one member token, valid for 3600 seconds. Any other
        // member token, such as "at_stale", is unknown to the service.
        json seed{
            {"review_links", json::array({std::move(link)})},
            {"tokens", {{{"token", kMemberToken}, {"user_id", kMember}, {"expires_in", 3600}}}}};
        standin_ = testkit::start_standin(std::move(seed));
        ASSERT_NE(standin_, nullptr);
    }

    // Each call builds a new client over the same session store, so a session put into the
    // keychain beforehand is found by the new client. Tests that seed the keychain therefore do so
    // before calling this.
    std::unique_ptr<ReviewLink> open() {
        const Endpoints endpoints{standin_->base_url(), kKey, true};
        return std::make_unique<ReviewLink>(
            endpoints, PastedLink{kToken, "https://share.orvel.io/" + kToken}, sessions_);
    }

    // Returns the matching entries logged up to now, over the whole test. Ask again after further
    // calls; an earlier result does not grow.
    std::vector<testkit::LogEntry> portal_calls() const {
        return standin_->log().find("POST", "/functions/v1/client-portal");
    }

    // The keychain entry the client uses for this link. It comes from the token's id, so tests can
    // seed or inspect the entry without going through the client.
    std::string account() const { return KeychainSessions::account(reviewlink::link_id(kToken)); }

    // Must be declared before sessions_, whose initialiser uses it: members are initialised in the
    // order of declaration.
    std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
    std::shared_ptr<KeychainSessions> sessions_ = std::make_shared<KeychainSessions>(keychain_);
    std::unique_ptr<testkit::Standin> standin_;
};

TEST_F(ReviewLinkTest, OpenWithoutSessionSendsOnlyActionAndTokenWithTheKeyAsBearer) {
    start(link_row({{"requires_passphrase", true}}));
    const auto link = open();
    const auto answer = link->call("link-open");
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    const auto opened = ReviewLink::parse<LinkOpen>(*answer);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->link.requires_passphrase);
    // Comparing the optional with false passes only if the field was sent and is false; an absent
    // value would fail.
    EXPECT_EQ(opened->link.requires_identity, false);
    EXPECT_EQ(opened->organization->name, "Studio");

    const auto calls = portal_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The whole body is compared, so an extra member, even a null "session", would fail the test.
    EXPECT_EQ(json::parse(calls[0].body), (json{{"action", "link-open"}, {"token", kToken}}));
    // The log gives fingerprints of the credential headers, so the expected value goes through the
    // same function. The client header below is compared as plain text.
    EXPECT_EQ(calls[0].header("Authorization"),
              testkit::fingerprint(std::string("Bearer ") + kKey));
    EXPECT_EQ(calls[0].header("apikey"), testkit::fingerprint(kKey));
    EXPECT_EQ(calls[0].header("X-Orvel-Client"), "transfer-mac/0.1.0");
}

TEST_F(ReviewLinkTest, MemberTokenIsTheBearerAndAFailingMemberFallsBackWithoutRetry) {
    start(link_row());
    const auto link = open();
    link->with_member(std::make_shared<CountingToken>(std::vector<std::string>{kMemberToken}));
    ASSERT_TRUE(link->call("link-open").has_value());
    auto calls = portal_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].header("Authorization"), testkit::fingerprint("Bearer " + kMemberToken));
    // The member token replaces the bearer only; the apikey header still carries the key.
    EXPECT_EQ(calls[0].header("apikey"), testkit::fingerprint(kKey));

    // No token from the member source: the key is the bearer; a refusal is not retried.
    standin_->state().update("review_links", "token", kToken, {{"members_only", true}});
    // An empty list makes a source that has no token to give.
    const auto failing = std::make_shared<CountingToken>(std::vector<std::string>{});
    link->with_member(failing);
    const auto answer = link->call("link-open");
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().is<LinkError::SignInRequired>());
    // The refused bearer was the key, not a member token, so the source must not be told of a
    // refusal.
    EXPECT_EQ(failing->refusals, 0);
    calls = portal_calls();
    // One request from each of the two calls. A retry after the refusal would make it three.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].header("Authorization"),
              testkit::fingerprint(std::string("Bearer ") + kKey));
}

TEST_F(ReviewLinkTest, RefusedMemberTokenIsRefreshedOnceThenTheSessionIsForgotten) {
    start(link_row({{"members_only", true}, {"members", json::array()}}));
    // A kept session, and a member token the service no longer takes.
    keychain_->set(account(), R"({"session":"ls_old","expires_at":null})").value();
    const auto link = open();
    // Shows that the session was read from the keychain, so the later checks prove a removal and
    // not that it was never there.
    ASSERT_TRUE(link->has_session());
    const auto member = std::make_shared<CountingToken>(std::vector<std::string>{"at_stale"});
    link->with_member(member);

    // The first attempt is refused, the source is told so once, and a second attempt goes out.
    // When that is refused too, the call ends with SignInRequired and the session is dropped.
    const auto answer = link->call("link-assets");
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().is<LinkError::SignInRequired>());
    EXPECT_EQ(answer.error().get<LinkError::SignInRequired>()->organization, "Studio");
    EXPECT_EQ(member->refusals, 1);
    const auto calls = portal_calls();
    // The first attempt and a single retry. More would mean the client keeps trying with a token
    // it knows was refused.
    ASSERT_EQ(calls.size(), 2u);
    // The second attempt still carried the session; then it was dropped everywhere.
    EXPECT_EQ(json::parse(calls[1].body).value("session", ""), "ls_old");
    EXPECT_FALSE(link->has_session());
    EXPECT_FALSE(keychain_->contains(account()));
}

// Sorts refusals by whether the kept session survives them. The error code matters and not only
// the status: a 401 with "passphrase_wrong" keeps the session, a 401 with "session_expired" drops
// it. A 500 or 429 says nothing about the session, so it stays.
TEST_F(ReviewLinkTest, WhichRefusalsForgetTheSession) {
    struct Case {
        json refusal;
        bool forgets;
    };
    const Case cases[] = {
        {{{"status", 500}, {"body", {{"error", "boom"}}}}, false},
        {{{"status", 429}, {"body", json::object()}}, false},
        {{{"status", 401}, {"body", {{"error", "passphrase_wrong"}}}}, false},
        {{{"status", 404}, {"body", {{"error", "not_found"}}}}, false},
        {{{"status", 401}, {"body", {{"error", "session_expired"}}}}, true},
        {{{"status", 403}, {"body", {{"error", "verification_required"}}}}, true},
        {{{"status", 403}, {"body", {{"error", "identification_required"}}}}, true},
        {{{"status", 403}, {"body", {{"error", "members_only"}}}}, true},
        {{{"status", 410}, {"body", {{"error", "link_expired"}}}}, true},
        {{{"status", 401}, {"body", {{"error", "sign_in_required"}}}}, true},
    };
    start(link_row());
    for (const auto& c : cases) {
        // Replaces the refusal set by the previous round; each later call of "link-assets" gets
        // this answer.
        standin_->state().update("review_links", "token", kToken,
                                 {{"refuse", {{"link-assets", c.refusal}}}});
        // Has to be set again in each round, since a forgetting case removes the entry. The new
        // client below likewise starts without a session left in memory.
        keychain_->set(account(), R"({"session":"ls_x","expires_at":null})").value();
        const auto link = open();
        const auto answer = link->assets();
        ASSERT_FALSE(answer.has_value());
        // Memory and keychain must agree, so the same expectation is checked on both. The streamed
        // refusal tells which row failed.
        EXPECT_EQ(link->has_session(), !c.forgets) << c.refusal.dump();
        EXPECT_EQ(keychain_->contains(account()), !c.forgets) << c.refusal.dump();
    }
}

// Keeps a newer session for the link while a call that carries the older one is under way.
class KeepsNewerSession : public AccessToken {
  public:
    // Keeps a plain reference, so the link must outlive this object. The link itself holds the
    // shared pointer to it, and an owning pointer back would form a cycle.
    explicit KeepsNewerSession(const ReviewLink& link) : link_(link) {}
    // Asking for the bearer is the hook: it happens while a call is being prepared, after the
    // older session has been taken for the request. Storing "ls_new" here puts the change in the
    // middle of that call. The error then makes the call go on with the key as bearer.
    std::expected<std::string, SendError> token() override {
        EXPECT_TRUE(link_.keep_session(json{{"session", "ls_new"}}).has_value());
        return std::unexpected(SendError::SignInNeeded{});
    }
    // No token is ever handed out, so there is nothing to withdraw.
    void refused(std::string_view) override {}

  private:
    const ReviewLink& link_;
};

TEST_F(ReviewLinkTest, AStaleRefusalKeepsTheNewerSession) {
    start(link_row());
    standin_->state().update(
        "review_links", "token", kToken,
        {{"refuse",
          {{"link-assets", {{"status", 401}, {"body", {{"error", "session_expired"}}}}}}}});
    keychain_->set(account(), R"({"session":"ls_old","expires_at":null})").value();
    const auto link = open();
    link->with_member(std::make_shared<KeepsNewerSession>(*link));

    const auto answer = link->assets();
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().is<LinkError::SessionExpired>());
    // Proves the order the test depends on: the request carried the old session although the newer
    // one was already stored by the time it was sent.
    EXPECT_EQ(json::parse(portal_calls().back().body).value("session", ""), "ls_old");
    // A refusal may forget only the session its own request carried. "session_expired" was about
    // "ls_old", so dropping whatever is held at that moment would lose "ls_new" and send the user
    // through the gates again.
    EXPECT_TRUE(link->has_session());
    const auto stored = keychain_->get(account());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(LinkSession::read(*stored)->session, "ls_new");
}

// What a client makes of an entry already in the keychain. Only an entry that reads well and has
// expired is deleted. An expiry that is not a date, such as "next week", counts as none, and
// unknown keys do no harm. An entry without a session text, or one that is not JSON, is not used
// but stays where it is.
TEST_F(ReviewLinkTest, StoredSessionLifecycle) {
    start(link_row());
    // Ten seconds back and an hour ahead leave enough room that a slow run cannot move either time
    // across the present.
    const std::string past = *base::format_rfc3339(base::from_unix(base::unix_now() - 10));
    const std::string future = *base::format_rfc3339(base::from_unix(base::unix_now() + 3600));
    struct Case {
        std::string stored;
        bool held;
        bool kept_in_store;
    };
    const Case cases[] = {
        {R"({"session":"s","expires_at":")" + past + "\"}", false, false},
        {R"({"session":"s","expires_at":")" + future + "\"}", true, true},
        {R"({"session":"s","expires_at":"next week"})", true, true},
        {R"({"session":"s","expires_at":null,"other":1})", true, true},
        {R"({"session":"s"})", true, true},
        {R"({"expires_at":null})", false, true},  // unreadable: not ours to delete
        {"not json", false, true},
    };
    for (const auto& c : cases) {
        // Overwrites what the previous round left, so the rows do not depend on their order.
        keychain_->set(account(), c.stored).value();
        const auto link = open();
        EXPECT_EQ(link->has_session(), c.held) << c.stored;
        EXPECT_EQ(keychain_->contains(account()), c.kept_in_store) << c.stored;
    }
}

TEST_F(ReviewLinkTest, ExpiredHeldSessionIsStillSentButNotCounted) {
    start(link_row());
    const auto link = open();
    const std::string past = *base::format_rfc3339(base::from_unix(base::unix_now() - 1));
    // An expiry in the past is no reason for keep_session to refuse the answer.
    ASSERT_TRUE(link->keep_session({{"session", "ls_gone"}, {"expires_at", past}}).has_value());
    // has_session() goes by the expiry, while call() sends whatever session is held, as the last
    // check shows. Do not use one to predict the other.
    EXPECT_FALSE(link->has_session());
    (void)link->call("link-open");
    EXPECT_EQ(json::parse(portal_calls().back().body).value("session", ""), "ls_gone");
}

TEST_F(ReviewLinkTest, KeepSessionNeedsASessionText) {
    start(link_row());
    const auto link = open();
    // No object at all, an object without the key, and a value of the wrong type. All must come
    // back as an error; a null answer must not throw.
    for (const json& answer : {json(nullptr), json::object(), json{{"session", 5}}}) {
        const auto kept = link->keep_session(answer);
        ASSERT_FALSE(kept.has_value());
        EXPECT_EQ(kept.error(), LinkError(LinkError::BadAnswer{"no session"}));
    }
    EXPECT_FALSE(link->has_session());
    // An expiry that is not text is treated as none; unlike a bad session value, it does not make
    // the answer unusable.
    ASSERT_TRUE(link->keep_session({{"session", "ls_1"}, {"expires_at", 5}}).has_value());
    EXPECT_TRUE(link->has_session());
    // The stored text is compared exactly, including the order of its keys. A plain nlohmann::json
    // object sorts its keys and would write "expires_at" first.
    EXPECT_EQ(keychain_->get(account()).value(), R"({"session":"ls_1","expires_at":null})");
}

TEST_F(ReviewLinkTest, KeychainFailuresLeaveTheSessionInMemory) {
    start(link_row({{"requires_passphrase", true}, {"passphrase", "open sesame"}}));
    // Set before open(), so both the first look for a session and the later save fail.
    keychain_->fail_writes(true);
    keychain_->fail_reads(true);
    const auto link = open();
    ASSERT_TRUE(link->enter("open sesame").has_value());
    EXPECT_TRUE(link->has_session());
    // The link asks for a passphrase, so this succeeds only if the session in memory was sent.
    EXPECT_TRUE(link->assets().has_value());
}

TEST_F(ReviewLinkTest, EnterWithPassphraseGates) {
    start(link_row({{"requires_passphrase", true}, {"passphrase", "open sesame"}}));
    const auto link = open();
    EXPECT_EQ(link->assets().error(), LinkError(LinkError::PassphraseRequired{}));
    EXPECT_EQ(link->enter("").error(), LinkError(LinkError::PassphraseRequired{}));
    // An empty passphrase is left out of the request, not sent as an empty text.
    EXPECT_FALSE(json::parse(portal_calls().back().body).contains("passphrase"));
    // A wrong passphrase is an error of its own, so a caller can tell "none given" from "not
    // accepted".
    EXPECT_EQ(link->enter("wrong").error(), LinkError(LinkError::PassphraseWrong{}));
    ASSERT_TRUE(link->enter("open sesame").has_value());
    EXPECT_TRUE(link->has_session());
    EXPECT_TRUE(keychain_->contains(account()));
    const auto assets = link->assets();
    ASSERT_TRUE(assets.has_value()) << assets.error().message();
    EXPECT_EQ(assets->organization->name, "Studio");
}

// Walks through both gates in order: identify, ask for a code, verify it. Sessions from plain
// call() answers are not kept by themselves; each must be handed to keep_session() before the next
// step.
TEST_F(ReviewLinkTest, IdentityAndEmailedCodeGates) {
    start(link_row({{"requires_identity", true},
                    {"requires_email_proof", true},
                    {"email_code", "424242"},
                    {"name", "Dailies"}}));
    const auto link = open();
    const auto first = link->assets();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), LinkError(LinkError::IdentityRequired{false, true}));

    const json who{{"firstName", "Ada"}, {"lastName", "Lovelace"}, {"email", "ada@example.com"}};
    auto identified = link->call("link-identify", who);
    ASSERT_TRUE(identified.has_value()) << identified.error().message();
    EXPECT_EQ(identified->value("requires_email_proof", false), true);
    ASSERT_TRUE(link->keep_session(*identified).has_value());
    ASSERT_TRUE(link->call("link-request-code", {{"email", "ada@example.com"}}).has_value());

    // Not yet proven: the service ends the session.
    EXPECT_EQ(link->assets().error(), LinkError(LinkError::SessionExpired{}));
    EXPECT_FALSE(link->has_session());

    // The early assets() call ended the first session, so the visitor has to identify again before
    // a code can be checked.
    ASSERT_TRUE(link->keep_session(*link->call("link-identify", who)).has_value());
    const auto wrong =
        link->call("link-verify-code", {{"email", "ada@example.com"}, {"code", "1"}});
    // A wrong code does not end the session: the right code follows below without another
    // "link-identify".
    EXPECT_EQ(wrong.error(), LinkError(LinkError::InvalidCode{}));
    const auto verified =
        link->call("link-verify-code", {{"email", "ada@example.com"}, {"code", "424242"}});
    ASSERT_TRUE(verified.has_value());
    // The verified answer brings a session of its own, and assets() is let through once that is
    // kept.
    ASSERT_TRUE(link->keep_session(*verified).has_value());
    const auto assets = link->assets();
    ASSERT_TRUE(assets.has_value()) << assets.error().message();
    EXPECT_EQ(assets->title(), "Dailies");
}

TEST_F(ReviewLinkTest, SessionExpiresOnTheServiceClock) {
    start(link_row({{"requires_passphrase", true}, {"passphrase", "pw"}, {"session_ttl", 60}}));
    const auto link = open();
    ASSERT_TRUE(link->enter("pw").has_value());
    ASSERT_TRUE(link->assets().has_value());
    // Moves the service's clock one second past the 60-second lifetime, while the client's clock
    // stays put. The refusal thus comes from the service, and the client must act on it by
    // clearing the keychain.
    standin_->state().advance(std::chrono::seconds(61));
    EXPECT_EQ(link->assets().error(), LinkError(LinkError::SessionExpired{}));
    EXPECT_FALSE(keychain_->contains(account()));
}

TEST_F(ReviewLinkTest, AnswersThatAreNotRecords) {
    // Both answers have status 200, so only their content can fail them: a null body, and a file
    // list that holds a number where a record belongs.
    start(link_row({{"refuse",
                     {{"link-assets", {{"status", 200}, {"body", nullptr}}},
                      {"link-download-batch", {{"status", 200}, {"body", {{"files", {1}}}}}}}}}));
    const auto link = open();
    EXPECT_TRUE(link->assets().error().is<LinkError::BadAnswer>());
    EXPECT_TRUE(link->download_batch({BatchRequest::All{}}).error().is<LinkError::BadAnswer>());
}

TEST_F(ReviewLinkTest, NoConnectionKeepsTheSession) {
    start(link_row());
    keychain_->set(account(), R"({"session":"s","expires_at":null})").value();
    const auto link = open();
    // Cuts the connection before any answer. The client learns nothing about the session from
    // that, so the session must stay.
    testkit::Fault cut;
    cut.kind = testkit::FaultKind::CloseBeforeHeaders;
    cut.path = "/functions/v1/client-portal";
    standin_->add_fault(cut);
    EXPECT_EQ(link->assets().error(), LinkError(LinkError::Network{}));
    EXPECT_TRUE(link->has_session());
}

TEST_F(ReviewLinkTest, UnknownActionGoesToTheBrowserOnTheFastPath) {
    start(link_row());
    const auto link = open();
    const auto answer = link->call("link-something-new");
    ASSERT_FALSE(answer.has_value());
    // fast_path turns the service's code into "open it in the browser" and keeps the code's text,
    // with no reason attached. Compare the last test, where "downloads_off" does have one.
    EXPECT_EQ(LinkError::fast_path(answer.error()),
              LinkError(LinkError::BrowserOnly{std::nullopt, "unknown_action"}));
}

TEST_F(ReviewLinkTest, DownloadBatchesFollowTheServicesPages) {
    json files = json::array();
    for (int i = 1; i <= 3; ++i) {
        files.push_back({{"revision_id", "r" + std::to_string(i)},
                         {"path", "Shots/clip" + std::to_string(i) + ".mov"},
                         {"size", 100 * i},
                         {"object", "obj" + std::to_string(i)},
                         {"md5", "0123456789abcdef0123456789abcdef"}});
    }
    files.push_back({{"document_id", "d1"}, {"path", "notes.pdf"}, {"skip", "slow_path"}});
    // Four entries at two per page: r1 and r2 come first with a cursor, then r3 and the skipped
    // document without one. A skipped entry takes up a place on its page.
    start(link_row({{"files", files}, {"page_size", 2}, {"max_ranges", 6}}));
    const auto link = open();

    const auto first = link->download_batch({BatchRequest::All{}});
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_EQ(first->files.size(), 2u);
    EXPECT_EQ(first->files[0].file_ref(), fileref::FileRef(fileref::FileRef::Revision{"r1"}));
    // The second file's size: 100 * 2.
    EXPECT_EQ(first->files[1].size, 200u);
    EXPECT_EQ(first->max_ranges, 6u);
    ASSERT_TRUE(first->next_cursor().has_value());

    // Later pages are asked for by cursor alone; the form holds either a cursor, items or all,
    // never two of them.
    const auto second = link->download_batch({BatchRequest::Cursor{*first->next_cursor()}});
    ASSERT_TRUE(second.has_value()) << second.error().message();
    ASSERT_EQ(second->files.size(), 1u);
    ASSERT_EQ(second->skipped.size(), 1u);
    EXPECT_EQ(second->skipped[0].reason, "slow_path");
    EXPECT_EQ(second->skipped[0].file_ref(), fileref::FileRef(fileref::FileRef::Document{"d1"}));
    EXPECT_EQ(second->next_cursor(), std::nullopt);
    EXPECT_EQ(json::parse(portal_calls().back().body).value("cursor", ""), *first->next_cursor());

    // Named items: one the link no longer has is neither a file nor skipped.
    const auto named = link->download_batch({BatchRequest::Items{
        {fileref::FileRef::Revision{"r3"}, fileref::FileRef::Revision{"r-gone"}}}});
    ASSERT_TRUE(named.has_value());
    ASSERT_EQ(named->files.size(), 1u);
    EXPECT_EQ(named->files[0].file_ref(), fileref::FileRef(fileref::FileRef::Revision{"r3"}));
    EXPECT_TRUE(named->skipped.empty());
    // Requests spell the key "revisionId", while the service's records use "revision_id".
    EXPECT_EQ(json::parse(portal_calls().back().body)["items"],
              (json{{{"revisionId", "r3"}}, {{"revisionId", "r-gone"}}}));

    // A listing cut short without a cursor.
    standin_->state().update("review_links", "token", kToken, {{"paging", "truncate"}});
    const auto cut = link->download_batch({BatchRequest::All{}});
    ASSERT_TRUE(cut.has_value());
    // No cursor does not prove that the listing is complete. Here next_cursor() is empty just as
    // on a true last page, and only truncated tells the two apart.
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->next_cursor(), std::nullopt);

    // A fresh address for one file, and its report.
    json grant_body = fileref::FileRef(fileref::FileRef::Revision{"r1"}).json();
    // The grant must belong to the file named in the same body; files[0] of the first page is r1.
    grant_body["grant"] = first->files[0].grant;
    const auto renewed = link->call("link-download-grant", grant_body);
    ASSERT_TRUE(renewed.has_value());
    EXPECT_TRUE(ReviewLink::parse<fileref::FastFile>((*renewed)["file"]).has_value());
    const auto done = link->call("link-download-done", grant_body);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->value("recorded", false), true);
    // Same file, unknown grant: the error is GrantExpired, so a caller sees a bad grant and an
    // outdated one alike.
    grant_body["grant"] = "forged";
    EXPECT_EQ(link->call("link-download-grant", grant_body).error(),
              LinkError(LinkError::GrantExpired{}));
}

TEST_F(ReviewLinkTest, DownloadsTurnedOffIsBrowserOnly) {
    start(link_row({{"allow_downloads", false}}));
    const auto batch = open()->download_batch({BatchRequest::All{}});
    ASSERT_FALSE(batch.has_value());
    // The refusal arrives as BrowserOnly directly from download_batch, without the caller applying
    // fast_path as in the unknown action test.
    EXPECT_EQ(batch.error(),
              LinkError(LinkError::BrowserOnly{BrowserOnlyReason::DownloadsOff, "downloads_off"}));
}

}  // namespace
}  // namespace tundro
