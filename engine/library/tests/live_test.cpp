/*
 * Checks how a workspace's storage summary is read, written and fetched, and which sentence a
 * failure turns into. The first tests hand fixed input straight to read_live_summary, to_json,
 * is_live and live_error_text, with no server involved. The later ones put rows or faults on a
 * test server, call live_summary, and look at the result and at the logged request. A missing
 * remote procedure counts as an empty summary, while an answer that can't be read is an error.
 */
#include "engine/library/live.h"

#include <gtest/gtest.h>

#include "engine/library/tests/library_fixture.h"

namespace tundro::library {
namespace {

using json = nlohmann::json;
using testing::uuid;

// The reading is stricter than a plain JSON parse. An array stands for its last element, so caps
// of 1 and then 2 give 2, and [] has nothing to give. A repeated key refuses the whole answer,
// even inside an element that would not be used. Numbers must be unsigned integers, so 1.0 fails
// just as 1.5 does. An absent field keeps its default, but a null one is refused.
TEST(LiveSummaryReader, ReadsStrictly) {
    struct Case {
        const char* answer;
        std::optional<LiveSummary> want;
    };
    const LiveSummary empty{};
    // The long case near the end holds the top of 64 unsigned bits, and the case after it, one
    // higher, must be refused rather than rounded or wrapped. The long case also passes over
    // unknown keys (updated_at, colour) and lets project p leave out title and bytes, which become
    // an empty string and 0.
    const std::vector<Case> cases = {
        {"[]", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"[{}]", empty},
        {"{}", empty},
        {R"([{"cap_bytes": 1}, {"cap_bytes": 2}])", LiveSummary{.cap_bytes = 2}},
        {R"([{"cap_bytes": 1, "cap_bytes": 1}, {"cap_bytes": 2}])", std::nullopt},
        {R"({"cap_bytes": 1, "cap_bytes": 2})", std::nullopt},
        {R"({"projects": [{"project_id": "a", "project_id": "a"}]})", std::nullopt},
        {R"({"cap_bytes": 1.5})", std::nullopt},
        {R"({"cap_bytes": 1.0})", std::nullopt},
        {R"({"used_bytes": -1})", std::nullopt},
        {R"({"sent_bytes_this_month": "5"})", std::nullopt},
        {R"({"sent_included_bytes": null})", std::nullopt},
        {R"({"projects": null})", std::nullopt},
        {R"({"projects": {}})", std::nullopt},
        {R"({"projects": [{"title": "A"}]})", std::nullopt},
        {R"({"projects": [{"project_id": "p", "bytes": 2.5}]})", std::nullopt},
        {R"({"cap_bytes": 18446744073709551615, "updated_at": "today",
             "projects": [{"project_id": "p"}, {"project_id": "q", "title": "Q", "bytes": 7,
                           "colour": 1}]})",
         LiveSummary{.cap_bytes = 18446744073709551615ULL,
                     .projects = {{"p", "", 0}, {"q", "Q", 7}}}},
        {R"({"cap_bytes": 18446744073709551616})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto got = read_live_summary(c.answer);
        if (c.want) {
            // Has to come before the dereference below, which needs a value. It also ends the
            // whole test at the first bad case.
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(),
                      "Unexpected answer from ORVEL: org_tundro_live_summary");
        }
    }
}

// The comparison is on the dumped text, so the order of the keys counts as much as the values. A
// default nlohmann object would sort its keys by name and put bytes before project_id.
TEST(LiveSummaryRecord, WritesItsKeysInOrderAndMatchesIdsExactly) {
    const LiveSummary s{1, 2, 3, 4, {{"p", "P", 5}}};
    EXPECT_EQ(to_json(s).dump(),
              R"({"cap_bytes":1,"used_bytes":2,"sent_bytes_this_month":3,)"
              R"("sent_included_bytes":4,"projects":[{"project_id":"p","title":"P","bytes":5}]})");
    const LiveSummary live{.projects = {{"ab-1", "", 0}}};
    EXPECT_TRUE(live.is_live("ab-1"));
    EXPECT_FALSE(live.is_live("AB-1"));
    EXPECT_FALSE(live.is_live(""));
}

// For Refused the code decides and not the status, since all four cases carry 400. The code is
// matched whole: with one space at its end, does_not_fit falls through to the same general
// sentence as the unknown live:other. The title passed in shows up only in the storage sentence.
TEST(LiveErrorText, OneSentencePerRefusal) {
    struct Case {
        SendError error;
        const char* want;
    };
    const std::vector<Case> cases = {
        {SendError::Forbidden{}, "Only an owner or admin can turn Live on or off."},
        {SendError::NotOnServer{}, "Live isn't on this server yet."},
        {SendError::SignInNeeded{}, "Sign in to ORVEL Tundro first."},
        {SendError::NoConnection{"timed out"}, "No connection. Try again once you're back online."},
        {SendError::Refused{400, "live:does_not_fit"},
         "Rushes doesn't fit in the Live storage left."},
        {SendError::Refused{400, "live:not_allowed"},
         "Only an owner or admin can turn Live on or off."},
        {SendError::Refused{400, "live:other"},
         "ORVEL is having trouble right now. Try again in a few minutes."},
        {SendError::Refused{400, "live:does_not_fit "},
         "ORVEL is having trouble right now. Try again in a few minutes."},
        {SendError::ServiceTrouble{503, ""},
         "ORVEL is having trouble right now. Try again in a few minutes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        EXPECT_EQ(live_error_text(c.error, "Rushes"), c.want);
    }
}

using LiveStandin = testing::LibraryStandin;

TEST_F(LiveStandin, ReadsTheWorkspacesSummary) {
    add("live_summaries",
        {{"organization_id", testkit::kOrg},
         {"cap_bytes", 100},
         {"used_bytes", 40},
         {"projects", {{{"project_id", testing::kProject}, {"title", "Feature"}, {"bytes", 40}}}}});
    const auto got = live_summary(api(), testkit::kOrg);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->cap_bytes, 100u);
    EXPECT_TRUE(got->is_live(testing::kProject));
    const auto sent = standin().log().find("POST", "/rest/v1/rpc/org_tundro_live_summary").at(0);
    // Comparing parsed JSON ignores spacing and key order but still catches an extra argument,
    // which matters because PostgREST picks a function by its argument names.
    EXPECT_EQ(json::parse(sent.body), json({{"p_organization_id", testkit::kOrg}}));

    // A workspace without a row: the service answers [] and that is unreadable.
    const auto none = live_summary(api(), uuid('c', 2));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Unexpected answer from ORVEL: org_tundro_live_summary");
}

// PGRST202 is PostgREST's code for a function it can't find, and that failure alone becomes a
// successful, empty summary. A 200 with a repeated key still fails, because the body goes through
// the strict reading.
TEST_F(LiveStandin, RefusalsAndAMissingProcedure) {
    struct Case {
        int status;
        const char* body;
        std::optional<std::string> error;  // none: the empty summary
    };
    const std::vector<Case> cases = {
        {404, R"({"code":"PGRST202","message":"Could not find the function"})", std::nullopt},
        {200, R"({"cap_bytes":1,"cap_bytes":2})",
         "Unexpected answer from ORVEL: org_tundro_live_summary"},
        {403, R"({"code":"42501","message":"denied"})",
         "Only a manager of this project can send to it."},
        {503, "", "ORVEL is having trouble right now. Try again in a few minutes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Clears what the previous case set up, so that a leftover fault can't answer in place of
        // the new one.
        standin().clear_faults();
        standin().add_fault(testkit::Fault{.kind = testkit::FaultKind::Status,
                                           .path = "/rest/v1/rpc/org_tundro_live_summary",
                                           .status = c.status,
                                           .body = c.body});
        const auto got = live_summary(api(), testkit::kOrg);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), *c.error);
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, LiveSummary{});
        }
    }
    const auto bad = live_summary(api(), "x");
    ASSERT_FALSE(bad);
    // The message names an id and not the procedure, which tells a bad argument apart from an
    // unreadable answer.
    EXPECT_EQ(bad.error().message(), "Unexpected answer from ORVEL: an id");
}

// The first token is refused and the second one works, so the caller sees only the summary and the
// token source counts one refusal.
TEST_F(LiveStandin, ARefusedTokenIsReplacedOnce) {
    const auto token = std::make_shared<testkit::CountingToken>(
        std::vector<std::string>{"at_dead", testkit::kToken});
    const SendApi refreshed(testkit::endpoints_of(standin()), token);
    add("live_summaries", {{"organization_id", testkit::kOrg}, {"cap_bytes", 9}});
    const auto got = live_summary(refreshed, testkit::kOrg);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->cap_bytes, 9u);
    EXPECT_EQ(token->refusals, 1);

    // With no other token to offer, the call ends as SignInNeeded after a single counted refusal
    // instead of trying on without end.
    const auto dead = std::make_shared<testkit::CountingToken>(std::vector<std::string>{"at_dead"});
    const auto refused =
        live_summary(SendApi(testkit::endpoints_of(standin()), dead), testkit::kOrg);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<SendError::SignInNeeded>());
    EXPECT_EQ(dead->refusals, 1);
}

}  // namespace
}  // namespace tundro::library
