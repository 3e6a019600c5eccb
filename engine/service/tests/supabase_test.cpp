#include "engine/service/supabase.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::supabase {
namespace {

using nlohmann::json;
using testkit::endpoints_of;
using testkit::kOrg;
using testkit::kToken;
using testkit::kUser;
using testkit::seed_with;

// Comes first among the memberships but second among the organizations, so the two orders can be
// told apart.
constexpr const char* kOrgB = "a1b2c3d4-0000-4000-8000-000000000002";

class Workspaces : public testkit::StandinTest {
  protected:
    // Two memberships should count. The other two each fail one filter: one is inactive and one
    // belongs to another user. The inactive one has an organization row, so "Old" would turn up if
    // is_active were ignored.
    json seed() const override {
        return seed_with({{"organization_members",
                           {{{"organization_id", kOrgB}, {"user_id", kUser}, {"is_active", true}},
                            {{"organization_id", kOrg}, {"user_id", kUser}, {"is_active", true}},
                            {{"organization_id", "c0000000-0000-4000-8000-000000000003"},
                             {"user_id", kUser},
                             {"is_active", false}},
                            {{"organization_id", "d0000000-0000-4000-8000-000000000004"},
                             {"user_id", "someone-else"},
                             {"is_active", true}}}},
                          {"organizations",
                           {{{"id", kOrg}, {"name", "Northlight"}},
                            {{"id", kOrgB}, {"name", "Harbour"}},
                            {{"id", "c0000000-0000-4000-8000-000000000003"}, {"name", "Old"}}}}});
    }
    Endpoints endpoints() { return endpoints_of(standin()); }
    std::vector<testkit::LogEntry> calls() { return standin().log().entries(); }

    // Replaces the next answer of a path.
    void answer(const std::string& path, int status, std::string body) {
        testkit::Fault fault;
        fault.kind = testkit::FaultKind::Status;
        // Give the path without its query: the callers name /rest/v1/organizations, not the select
        // part behind it.
        fault.path = path;
        fault.status = status;
        fault.body = std::move(body);
        standin().add_fault(fault);
    }
};

TEST_F(Workspaces, WorkspacesOfTheUser) {
    const auto orgs = workspaces(endpoints(), kToken);
    ASSERT_TRUE(orgs.has_value()) << orgs.error().message();
    // The stand-in answers organizations in table order, and so does the engine.
    EXPECT_EQ(*orgs, (std::vector<Org>{{kOrg, "Northlight"}, {kOrgB, "Harbour"}}));

    const auto log = calls();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/rest/v1/rpc/auth_user_uuid");
    // The function takes no arguments, yet the call still posts an empty JSON object.
    EXPECT_EQ(json::parse(log[0].body), json::object());
    EXPECT_EQ(log[1].path, "/rest/v1/organization_members");
    EXPECT_EQ(log[1].query,
              fmt::format("select=organization_id&user_id=eq.{}&is_active=eq.true", kUser));
    EXPECT_EQ(log[2].path, "/rest/v1/organizations");
    // The ids keep the order of the memberships, kOrgB first, although the result above lists kOrg
    // first.
    EXPECT_EQ(log[2].query, fmt::format("select=id,name&id=in.({},{})", kOrgB, kOrg));
}

TEST_F(Workspaces, NoMembershipAsksTwice) {
    // With no ids there is nothing to put in the in.() filter, so the lookup stops after the
    // memberships request and returns an empty list, not an error.
    standin().state().write([](json& model) { model["organization_members"] = json::array(); });
    const auto orgs = workspaces(endpoints(), kToken);
    ASSERT_TRUE(orgs.has_value()) << orgs.error().message();
    EXPECT_TRUE(orgs->empty());
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(Workspaces, RepeatedMembershipRepeatsTheId) {
    standin().state().insert("organization_members",
                             {{"organization_id", kOrg}, {"user_id", kUser}, {"is_active", true}});
    ASSERT_TRUE(workspaces(endpoints(), kToken).has_value());
    // Ids are passed on as they come, without removing duplicates, so kOrg appears twice in the
    // filter.
    EXPECT_EQ(calls().back().query,
              fmt::format("select=id,name&id=in.({},{},{})", kOrgB, kOrg, kOrg));
}

TEST_F(Workspaces, UnreadableRows) {
    // All of these arrive with status 200, so only their shape is wrong. One bad row spoils the
    // whole answer, as in the third case where the first row is fine, and a single object in place
    // of an array is refused too.
    const struct {
        const char* path;
        const char* body;
    } cases[] = {
        {"/rest/v1/organizations", R"([{"id":"x"}])"},
        {"/rest/v1/organizations", R"([{"id":"x","name":null}])"},
        {"/rest/v1/organizations", R"([{"id":"x","name":"A"},{"name":"B"}])"},
        {"/rest/v1/organizations", R"({"id":"x","name":"A"})"},
        {"/rest/v1/organizations", "not json"},
        {"/rest/v1/organization_members", R"([{"organization_id":5}])"},
        {"/rest/v1/organization_members", "not json"},
    };
    for (const auto& c : cases) {
        // Each queued answer is used up by the lookup that follows, so the cases do not affect one
        // another.
        answer(c.path, 200, c.body);
        const auto orgs = workspaces(endpoints(), kToken);
        ASSERT_FALSE(orgs.has_value()) << c.body;
        EXPECT_TRUE(orgs.error().is<Error::Json>()) << c.body << ": " << orgs.error().message();
    }
}

// Ids from one answer go into the next query's filters: only UUIDs may, so that an answer can
// never change what a filter selects.
TEST_F(Workspaces, IdsMustBeUuidsBeforeTheyReachAFilter) {
    // requests tells where the lookup must stop: 1 when the user id is refused, 2 when a
    // membership id is. A value like "<kOrg>),id.neq.(0" would close the in.( list and begin
    // another condition. In the last case a proper UUID beside "org-0001" does not save the
    // answer.
    const struct {
        const char* path;
        json body;
        std::size_t requests;
        bool json_error;
    } cases[] = {
        {"/rest/v1/rpc/auth_user_uuid", "u-1&is_active=eq.false", 1, false},
        {"/rest/v1/rpc/auth_user_uuid", fmt::format("{}&x=y", kUser), 1, false},
        {"/rest/v1/rpc/auth_user_uuid", 42, 1, false},
        {"/rest/v1/organization_members",
         json::array({{{"organization_id", fmt::format("{}),id.neq.(0", kOrg)}}}), 2, true},
        {"/rest/v1/organization_members",
         json::array({{{"organization_id", kOrg}}, {{"organization_id", "org-0001"}}}), 2, true},
    };
    for (const auto& c : cases) {
        // The log grows over the whole test, so it is emptied for the request count of each case.
        standin().log().clear();
        answer(c.path, 200, c.body.dump());
        const auto orgs = workspaces(endpoints(), kToken);
        ASSERT_FALSE(orgs.has_value()) << c.body.dump();
        if (c.json_error) {
            EXPECT_TRUE(orgs.error().is<Error::Json>()) << orgs.error().message();
        } else {
            // A bad user id gives this fixed message, while a bad membership id counts as
            // unreadable JSON.
            EXPECT_EQ(orgs.error(), Error(Error::Message{"auth_user_uuid returned no user"}));
        }
        EXPECT_EQ(calls().size(), c.requests) << c.body.dump();
    }
}

TEST_F(Workspaces, UserAnswerThatIsNotJson) {
    answer("/rest/v1/rpc/auth_user_uuid", 200, "plain text");
    // A body that is not JSON ends in the same error as a JSON value that is not a UUID.
    EXPECT_EQ(workspaces(endpoints(), kToken),
              std::unexpected(Error(Error::Message{"auth_user_uuid returned no user"})));
}

TEST_F(Workspaces, RefusalBodies) {
    // code and message are read independently: a missing or wrongly typed one becomes empty text
    // and the other is kept, so {"code":5,"message":"m"} gives "" and "m". The status survives
    // even when the body is HTML.
    const struct {
        int status;
        const char* body;
        Error::Service error;
        const char* text;
    } cases[] = {
        {400,
         R"({"code":"42P01","message":"no such table"})",
         {400, "42P01", "no such table"},
         "ORVEL refused (400 42P01): no such table"},
        {502, "<html>bad gateway</html>", {502, "", ""}, "ORVEL refused (502 ): "},
        {403, R"({"code":5,"message":"m"})", {403, "", "m"}, "ORVEL refused (403 ): m"},
        {404, R"({"code":"c","message":null})", {404, "c", ""}, "ORVEL refused (404 c): "},
    };
    for (const auto& c : cases) {
        answer("/rest/v1/organizations", c.status, c.body);
        const auto result = select(endpoints(), kToken, "organizations?select=id,name");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), Error(c.error));
        EXPECT_EQ(result.error().message(), c.text);
    }
}

TEST_F(Workspaces, WrongTokenIsRefusedByTheService) {
    const auto result = rpc(endpoints(), "not-a-token", "auth_user_uuid", json::object());
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<Error::Service>());
    EXPECT_EQ(result.error().get<Error::Service>()->status, 401);
}

TEST_F(Workspaces, WithoutPublishableKeyNothingIsSent) {
    // The key is checked before anything is sent, so all three entry points give the same error
    // and the log stays empty.
    auto keyless = endpoints();
    keyless.publishable_key.clear();
    const Error expected =
        Error::Message{"ORVEL_SUPABASE_PUBLISHABLE_KEY was not set at build time (desktop/.env)"};
    EXPECT_EQ(select(keyless, kToken, "organizations?select=id"), std::unexpected(expected));
    EXPECT_EQ(rpc(keyless, kToken, "auth_user_uuid", json::object()), std::unexpected(expected));
    EXPECT_EQ(workspaces(keyless, kToken), std::unexpected(expected));
    EXPECT_TRUE(calls().empty());
}

TEST_F(Workspaces, UnreachableServiceIsANetworkError) {
    auto gone = endpoints();
    const auto port = standin().port();
    standin_.reset();
    gone.base_url = fmt::format("http://127.0.0.1:{}", port);
    const auto result = workspaces(gone, kToken);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<Error::Network>()) << result.error().message();
}

TEST(FilterValue, Encoding) {
    EXPECT_EQ(encode_filter_value(kOrg), kOrg);
    // Letters, digits and - . _ ~ pass unchanged and other bytes become %XX, with a space as %20
    // and not "+". A UUID therefore comes out as it went in, and the two bytes of one accented
    // letter are encoded separately.
    EXPECT_EQ(encode_filter_value("a&b=c,d(e)f.g~h_i-j k"), "a%26b%3Dc%2Cd%28e%29f.g~h_i-j%20k");
    EXPECT_EQ(encode_filter_value(""), "");
    EXPECT_EQ(encode_filter_value("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace tundro::supabase
