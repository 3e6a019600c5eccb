#include "engine/library/share.h"

#include <gtest/gtest.h>

#include "engine/library/records.h"
#include "engine/library/tests/library_fixture.h"

namespace tundro::library {
namespace {

using json = nlohmann::json;
using testing::kProject;
using testing::uuid;

TEST(ShareUrl, ProductionUsesTheShareSiteAndOthersTheirOwnOrigin) {
    const ShareSites sites{"https://app.orvel.io", "https://share.orvel.io"};
    struct Case {
        const char* origin;
        const char* want;
    };
    // An origin equal to the first site gets the token directly under the share site. The second
    // row differs by its trailing slash alone, so it counts as another origin: the slash is
    // dropped and "/review/" goes before the token.
    const std::vector<Case> cases = {
        {"https://app.orvel.io", "https://share.orvel.io/tok_1"},
        {"https://app.orvel.io/", "https://app.orvel.io/review/tok_1"},
        {"http://127.0.0.1:5173", "http://127.0.0.1:5173/review/tok_1"},
        {"http://127.0.0.1:5173///", "http://127.0.0.1:5173/review/tok_1"},
        {"https://staging.orvel.io", "https://staging.orvel.io/review/tok_1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(share_url(c.origin, "tok_1", sites), c.want) << c.origin;
    }
    EXPECT_EQ(share_url("https://app.orvel.io", "t", {"https://app.orvel.io", "https://s.io/"}),
              "https://s.io/t");
}

TEST(Origins, OfAnAddress) {
    EXPECT_EQ(origin_of("https://app.orvel.io/assets?x=1"), "https://app.orvel.io");
    // The scheme's default port is dropped while 8080 below is kept, so two spellings of one
    // origin compare equal as text.
    EXPECT_EQ(origin_of("https://app.orvel.io:443/"), "https://app.orvel.io");
    EXPECT_EQ(origin_of("http://127.0.0.1:8080/a"), "http://127.0.0.1:8080");
    EXPECT_EQ(origin_of("HTTPS://App.Orvel.IO"), "https://app.orvel.io");
    EXPECT_EQ(origin_of("not an address"), std::nullopt);
}

using ShareStandin = testing::LibraryStandin;

TEST_F(ShareStandin, SendsTheSelectionAndAnswersTheToken) {
    // The lists are filled in the order assets, folders, documents, which is not the key order of
    // the body below.
    const ShareItems items{{uuid('a', 1), uuid('a', 2)}, {uuid('f', 1)}, {uuid('d', 1)}};
    const auto token = create_share_link(api(), kProject, items, "Dailies");
    ASSERT_TRUE(token) << token.error().message();
    const auto sent = standin().log().find("POST", "/rest/v1/rpc/create_share_link").at(0);
    // Comparing text works because nlohmann::json keeps object keys sorted, so dump() has one
    // fixed order.
    EXPECT_EQ(sent.body, json({{"p_items",
                                {{"asset_ids", {uuid('a', 1), uuid('a', 2)}},
                                 {"document_ids", {uuid('d', 1)}},
                                 {"folder_ids", {uuid('f', 1)}}}},
                               {"p_project_id", kProject},
                               {"p_settings", {{"name", "Dailies"}}}})
                             .dump());
    const auto link = standin().state().row("share_links", "token", *token);
    ASSERT_TRUE(link);
    EXPECT_EQ((*link)["project_id"], kProject);
}

TEST_F(ShareStandin, RefusesBadIdsBeforeCallingAndOddTokensAfter) {
    // One bad id in each of the three lists in turn, so a check left out for one list shows up.
    for (const ShareItems& items :
         {ShareItems{{"doc:"}, {}, {}}, ShareItems{{}, {"x"}, {}}, ShareItems{{}, {}, {""}}}) {
        const auto got = create_share_link(api(), kProject, items, "n");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "Unexpected answer from ORVEL: an id");
    }
    EXPECT_FALSE(create_share_link(api(), "p", {}, "n"));
    // Must stay ahead of the loop below, which does send requests.
    EXPECT_TRUE(standin().requests().empty());

    // The status is 200 throughout, so the refusal rests on the body: a token with a dot or slash,
    // an empty one, a number, none, and an array instead of an object.
    for (const char* body : {R"({"token":"a.b"})", R"({"token":"a/b"})", R"({"token":""})",
                             R"({"token":7})", R"({"id":"x"})", "[]"}) {
        SCOPED_TRACE(body);
        standin().clear_faults();
        standin().add_fault(testkit::Fault{.kind = testkit::FaultKind::Status,
                                           .path = "/rest/v1/rpc/create_share_link",
                                           .status = 200,
                                           .body = body});
        const auto got = create_share_link(api(), kProject, {{uuid('a', 1)}, {}, {}}, "n");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "Unexpected answer from ORVEL: create_share_link");
    }
}

}  // namespace
}  // namespace tundro::library
