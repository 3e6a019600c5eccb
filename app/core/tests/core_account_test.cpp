// The account read from the session and the service, and the ids that go into its queries.
#include <gtest/gtest.h>

#include "app/core/tests/core_fixture.h"

namespace tundro::core::testing {
namespace {

constexpr const char* kOther = "1a2b3c4d-8d3a-4e7f-a9b0-1c2d3e4f5a6b";

// Counts the calls, so the tests can tell an account that became ready from one that went away.
struct Hooks final : AccountHooks {
    void account_ready() override { ++ready; }
    void account_gone() override { ++gone; }
    std::atomic<int> ready{0};
    std::atomic<int> gone{0};
};

class AccountTest : public CoreTest {
  protected:
    // The memberships list kOther before kOrg and the organizations the reverse, so a test can
    // tell which order the account follows. The id between them would close an in.(...) list and
    // add a filter if it were put into a query as it is.
    json tables() const override {
        return {
            {"organization_members",
             {{{"organization_id", kOther}, {"user_id", testkit::kUser}, {"is_active", true}},
              {{"organization_id", "x),id.neq.(0"},
               {"user_id", testkit::kUser},
               {"is_active", true}},
              {{"organization_id", testkit::kOrg},
               {"user_id", testkit::kUser},
               {"is_active", true}}}},
            {"organizations",
             {{{"id", testkit::kOrg}, {"name", "Studio"}}, {{"id", kOther}, {"name", "Other"}}}}};
    }
    // The hooks are part of the config given to Core::create, so the fixture's first core is shut
    // down and replaced by one that has them.
    void SetUp() override {
        CoreTest::SetUp();
        auto c = config();
        c.account_hooks = hooks_;
        shut_down(core_);
        core_ = Core::create(std::move(c));
    }
    // Puts a session straight into the core without a sign-in. The account doesn't change until
    // refresh_account is called.
    void session_of(std::optional<std::string> first, std::optional<std::string> last) {
        core_->session()->session = Session::with_access(
            Stored{"rt",
                   {testkit::kUser, "ana@example.com", std::move(first), std::move(last)},
                   Flow::Browser,
                   1,
                   0},
            session_token());
    }
    void answer_user_id(json id) {
        standin().state().write([&](json& m) { m["free"]["rpc_answers"]["auth_user_uuid"] = id; });
    }
    // Returns the query strings of the logged GET requests for one table; an empty list shows that
    // the table was never asked for.
    std::vector<std::string> queries(const char* table) {
        std::vector<std::string> out;
        for (const auto& e : standin().log().find("GET", fmt::format("/rest/v1/{}", table)))
            out.push_back(e.query);
        return out;
    }
    std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
};

// Covers the whole path from session to account: three memberships go in, one has a bad id, and
// two workspaces come out.
TEST_F(AccountTest, WorkspacesOfTheMembershipsWithUsableIds) {
    session_of("Ana", "Lind");
    ::testing::internal::CaptureStderr();
    core_->refresh_account();
    const std::string log = ::testing::internal::GetCapturedStderr();

    const auto account = core_->st()->account.value();
    EXPECT_EQ(account.name, "Ana Lind");
    EXPECT_EQ(account.email, "ana@example.com");
    // In the order of the organizations' answer; the membership with a bad id is left out.
    EXPECT_EQ(account.workspaces,
              (std::vector<Workspace>{{testkit::kOrg, "Studio"}, {kOther, "Other"}}));
    EXPECT_NE(
        log.find("workspaces: a membership was left out: Unexpected answer from ORVEL: an id"),
        std::string::npos)
        << log;
    // The two good ids appear in membership order and in a single request, which shows that the
    // bad one was dropped before the query was built.
    EXPECT_EQ(queries("organizations"),
              std::vector<std::string>{
                  fmt::format("select=id,name&id=in.({},{})", kOther, testkit::kOrg)});
    EXPECT_EQ(hooks_->ready, 1);
    EXPECT_TRUE(core_->workspace_known(testkit::kOrg));
    EXPECT_FALSE(core_->workspace_known("0F6B2C1E-8D3A-4E7F-A9B0-1C2D3E4F5A6B"));
    EXPECT_EQ(core_->account_email(), "ana@example.com");
}

// A bad user id costs the workspaces but not the account: the name is still set and the ready hook
// still runs.
TEST_F(AccountTest, AnUnusableUserIdGivesAnAccountWithoutWorkspaces) {
    struct Case {
        json user_id;
        const char* logged;
    };
    // The first answer has the wrong type. The second has the 36 characters of a UUID but ends in
    // "&", so a check of length alone would let it into the query.
    for (const auto& c : {Case{42, "workspaces: auth_user_uuid returned no user"},
                          Case{"8c1e4d7a-2f4b-4c55-9b1e-3d2a6f0e9a1&",
                               "workspaces: Unexpected answer from ORVEL: an id"}}) {
        SCOPED_TRACE(c.logged);
        // Both rounds use one log, so it is emptied for the check on queries below to see only
        // this round's requests.
        standin().log().clear();
        answer_user_id(c.user_id);
        session_of("Ana", std::nullopt);
        ::testing::internal::CaptureStderr();
        core_->refresh_account();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        const auto account = core_->st()->account.value();
        EXPECT_EQ(account.name, "Ana");
        EXPECT_TRUE(account.workspaces.empty());
        // The run must stop before the memberships are read, as that query would carry the user's
        // id.
        EXPECT_TRUE(queries("organization_members").empty());
    }
    // One call for each round of the loop.
    EXPECT_EQ(hooks_->ready, 2);
}

TEST_F(AccountTest, NamesAndSignedOut) {
    // A first name of only a space counts as no name, so the e-mail address is shown instead.
    session_of(" ", std::nullopt);
    core_->refresh_account();
    EXPECT_EQ(core_->st()->account->name, "ana@example.com");

    // With the session gone, the next refresh must clear the account set above and report it once
    // through the gone hook.
    core_->session()->session.reset();
    core_->refresh_account();
    EXPECT_FALSE(core_->st()->account.has_value());
    EXPECT_FALSE(core_->workspace_known(testkit::kOrg));
    EXPECT_EQ(hooks_->gone, 1);
}

}  // namespace
}  // namespace tundro::core::testing
