// Sends from the app: the order of Core::send's checks, its recipients and the members-only
// rule; the workspace reads behind the send screens (targets, people, status).
#include <gtest/gtest.h>

#include "app/core/tests/core_fixture.h"

namespace tundro::core::testing {
namespace {

constexpr const char* kBob = "2b3c4d5e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
// The row for this link sets neither transfer_on nor members_only, and the tests count on what
// that gives: a link that takes transfers and is open to anyone.
constexpr const char* kOpenLink = "a1a1a1a1-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
constexpr const char* kSendOff = "b2b2b2b2-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
constexpr const char* kTeamLink = "c3c3c3c3-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
// With kProject this makes 31 projects, and the targets read asks for the links of each one, so a
// single read makes at least 31 calls to the link route.
constexpr int kProjects = 30;

std::string target_project(int i) {
    // The index is added to the base and printed as eight hex digits, so target_project(10) starts
    // with 1000000a. Only 0 to 29 are seeded, which leaves target_project(99), starting with
    // 10000063, well formed but unknown.
    return fmt::format("{:08x}-8d3a-4e7f-a9b0-1c2d3e4f5a6b", 0x10000000 + i);
}

class SendTest : public CoreTest {
  protected:
    // The workspace starts with outside_allowed off, so a test that needs outside addresses has to
    // call allow_outside or change a copy of the people. Bob's address is stored in mixed case to
    // show that matching and results don't depend on case.
    json tables() const override {
        json projects = json::array();
        json links = json::array();
        // The December date is later than every generated November date, which is what puts
        // kProject first in the targets.
        projects.push_back({{"id", kProject},
                            {"title", "Feature"},
                            {"organization_id", testkit::kOrg},
                            {"is_archived", false},
                            {"updated_at", "2026-12-01T00:00:00Z"}});
        links.push_back({{"id", kOpenLink}, {"project_id", kProject}, {"name", "Cut 1"}});
        links.push_back(
            {{"id", kSendOff}, {"project_id", kProject}, {"name", "Off"}, {"transfer_on", false}});
        links.push_back({{"id", kTeamLink},
                         {"project_id", kProject},
                         {"name", "Team"},
                         {"members_only", true}});
        // The generated projects get no links. The day is 1 + i % 28, so it stays valid in
        // November: project 27 gets the 28th and project 28 starts again at the 1st. Project 0 has
        // a title of spaces only, for the untitled case.
        for (int i = 0; i < kProjects; ++i) {
            projects.push_back(
                {{"id", target_project(i)},
                 {"title", i == 0 ? "   " : fmt::format("P{}", i)},
                 {"organization_id", testkit::kOrg},
                 {"is_archived", false},
                 {"updated_at", fmt::format("2026-11-{:02}T00:00:00Z", 1 + i % 28)}});
        }
        return {{"projects", projects},
                {"review_links", links},
                {"organizations",
                 {{{"id", testkit::kOrg}, {"name", "Studio"}, {"outside_allowed", false}}}},
                {"organization_members",
                 {{{"organization_id", testkit::kOrg},
                   {"user_id", testkit::kUser},
                   {"is_active", true}},
                  {{"organization_id", testkit::kOrg}, {"user_id", kBob}, {"is_active", true}}}},
                {"users",
                 {{{"id", testkit::kUser}, {"email", "ana@example.com"}, {"first_name", "Ana"}},
                  {{"id", kBob}, {"email", "Bob@Example.com"}, {"first_name", "Bob"}}}}};
    }
    // The sends below look up their link or project in the targets cached here, so this read has
    // to come after the sign-in and before any send. If it fails, the fatal assertion keeps the
    // test body from running.
    void SetUp() override {
        CoreTest::SetUp();
        sign_in();
        const auto targets = core_->send_targets(testkit::kOrg);
        ASSERT_TRUE(targets.has_value()) << targets.error();
    }
    // Each call writes the same path again, so a test can call it more than once. The temporary
    // stream closes at the end of its statement, so the content is written out before the path is
    // returned.
    std::string file() {
        const auto path = dir_.path() / "out" / "clip.mov";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "frames";
        return path.string();
    }
    void allow_outside(bool on) {
        standin().state().write([&](json& m) {
            for (auto& o : m["organizations"])
                o["outside_allowed"] = on;
        });
        core_->st()->people.clear();
    }
};

// Most cases would fail more than one check, so the text that comes back shows which check ran
// first. The signed-out case also has no files and no destination, yet it is told to sign in.
TEST_F(SendTest, ChecksComeInTheirOrder) {
    const std::string good = file();
    const auto emails = [](int n) {
        std::vector<To> to;
        for (int i = 0; i < n; ++i)
            to.push_back({std::nullopt, fmt::format("p{}@example.com", i)});
        return to;
    };
    struct Case {
        const char* name;
        bool signed_in;
        std::vector<std::string> paths;
        std::optional<std::string> link;
        std::optional<std::string> project;
        std::optional<std::string> title;
        std::vector<To> to;
        std::string text;
    };
    using P = std::vector<std::string>;
    // The cases follow the order of the checks: account, paths, destination, title, recipients,
    // then the outside rule. One bad path refuses the whole send even beside a good one. An
    // unknown link is refused even when a known project and a title come with it, so the send
    // doesn't fall back to making a new link. Eleven entries for Bob are over the limit of ten,
    // since entries are counted and not distinct people. The last case has no recipients at all:
    // an open link is itself outside sending in this workspace.
    const std::vector<Case> cases{
        {"signed out, nothing dropped",
         false,
         {},
         {},
         {},
         {},
         {},
         "Sign in to ORVEL Tundro to keep going."},
        {"a path of the drive",
         true,
         P{good, "orvel:x/y"},
         kOpenLink,
         {},
         {},
         {},
         "Pick files on this computer to send."},
        {"no paths", true, {}, kOpenLink, {}, {}, {}, "Add files or a folder first."},
        {"tilde",
         true,
         P{"~/clip.mov"},
         kOpenLink,
         {},
         {},
         {},
         "ORVEL Tundro can't read one of those files."},
        {"relative",
         true,
         P{"clip.mov"},
         kOpenLink,
         {},
         {},
         {},
         "ORVEL Tundro can't read one of those files."},
        {"parent",
         true,
         P{good + "/../clip.mov"},
         kOpenLink,
         {},
         {},
         {},
         "ORVEL Tundro can't read one of those files."},
        {"gone",
         true,
         P{good + ".gone"},
         kOpenLink,
         {},
         {},
         {},
         "ORVEL Tundro can't read one of those files."},
        {"unknown link with a known project",
         true,
         P{good},
         "d4d4d4d4-8d3a-4e7f-a9b0-1c2d3e4f5a6b",
         kProject,
         "New",
         {},
         "Pick the link again."},
        {"transfers off",
         true,
         P{good},
         kSendOff,
         {},
         {},
         {},
         "Tundro is off on this link. Turn it on in the share sheet in ORVEL."},
        {"no destination", true, P{good}, {}, {}, {}, {}, "Pick a link to send to."},
        {"unknown project",
         true,
         P{good},
         {},
         target_project(99),
         "New",
         {},
         "Pick the project again."},
        {"blank title", true, P{good}, {}, kProject, "   ", {}, "Name the new link."},
        {"eleven members",
         true,
         P{good},
         kTeamLink,
         {},
         {},
         std::vector<To>(11, To{kBob, {}}),
         "Up to 10 people."},
        {"unknown person",
         true,
         P{good},
         kTeamLink,
         {},
         {},
         {To{"nobody", {}}},
         "Pick the people again."},
        {"bad address",
         true,
         P{good},
         kTeamLink,
         {},
         {},
         {To{std::nullopt, "not-an-address"}},
         "Enter a valid email address."},
        {"outside address",
         true,
         P{good},
         kTeamLink,
         {},
         {},
         emails(1),
         "Studio doesn't send outside the team."},
        {"a link open to anyone",
         true,
         P{good},
         kOpenLink,
         {},
         {},
         {},
         "Studio doesn't send outside the team."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The core is shared by all cases. The first one drops the account, so the next has to
        // sign in again; after that the account stays.
        if (!c.signed_in) {
            core_->st()->account.reset();
        } else if (!core_->st()->account) {
            sign_in();
        }
        const auto sent = core_->send(c.paths, c.link, c.project, c.title, c.to);
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error(), c.text);
        // A refused send must leave no transfer in the list. The count covers every case so far,
        // so a transfer listed by mistake would also fail the cases after it.
        EXPECT_EQ(listed(), 0u);
    }
    // The entry from SetUp is still the only one: neither the refusals nor dropping the account
    // and signing in again removed it or added another.
    EXPECT_EQ(core_->st()->targets.size(), 1u);
}

// Core::recipients is called directly with a People value, so the member list and the outside flag
// can be changed on copies without asking the service again.
TEST_F(SendTest, Recipients) {
    const auto people = core_->send_people(testkit::kOrg);
    ASSERT_TRUE(people.has_value()) << people.error();
    EXPECT_FALSE(people->outside_allowed);
    EXPECT_EQ(people->org_name, "Studio");
    const Sender ana{"  Ana Lind ", "Ana@Example.com"};

    // The user's own address needs no member record and no outside sending.
    send::People others = *people;
    // With Ana gone from the members and outside sending off, only the match with the sender can
    // let her address through.
    std::erase_if(others.people, [](const auto& p) { return p.id == testkit::kUser; });
    auto own = Core::recipients(others, ana, {{std::nullopt, " ANA@example.com "}});
    ASSERT_TRUE(own.has_value()) << own.error();
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ((*own)[0].name, "Ana Lind");
    EXPECT_EQ((*own)[0].email, "ana@example.com");
    // The recipient was built from the sender and not from a member record, so there is no user id
    // to give.
    EXPECT_FALSE((*own)[0].user_id);

    // A typed address of a member takes the member; the same one twice stays twice.
    auto bob = Core::recipients(*people, ana, {{std::nullopt, "  BOB@example.com"}, {kBob, {}}});
    ASSERT_TRUE(bob.has_value()) << bob.error();
    ASSERT_EQ(bob->size(), 2u);
    // The typed address and the user id lead to the same recipient, with Bob's stored address in
    // lower case. Both entries are kept, so the size above is 2 and not 1.
    for (const auto& r : *bob) {
        EXPECT_EQ(r.email, "bob@example.com");
        EXPECT_EQ(r.user_id, std::optional<std::string>(kBob));
    }

    // Outside addresses only where the workspace allows them.
    EXPECT_EQ(Core::recipients(*people, ana, {{std::nullopt, "eve@else.org"}}).error(),
              "Studio doesn't send outside the team.");
    send::People open = *people;
    open.outside_allowed = true;
    auto eve = Core::recipients(open, std::nullopt, {{std::nullopt, " Eve@Else.org"}});
    ASSERT_TRUE(eve.has_value());
    // A typed outside address brings no name, so the trimmed, lower-case address stands in for it.
    EXPECT_EQ((*eve)[0].name, "eve@else.org");
    EXPECT_EQ((*eve)[0].email, "eve@else.org");
    // Without a sender the user's own address is an address like any other.
    EXPECT_FALSE(Core::recipients(others, std::nullopt, {{std::nullopt, "ana@example.com"}}));

    // The page's "to" entries.
    const std::string mismatch = "data did not match any variant of untagged enum To";
    // Each of these fails to give a usable user_id or email: the wrong JSON type, a number as the
    // address, no keys, or a null id. They share one error text.
    for (const auto& bad : {json::array(), json("a@b.c"), json{{"email", 1}}, json::object(),
                            json{{"user_id", nullptr}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_EQ(read_to(bad).error(), mismatch);
    }
    // An entry with both keys is accepted, and its user_id is read.
    const auto both = read_to({{"user_id", kBob}, {"email", "x@y.z"}});
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->user_id, std::optional<std::string>(kBob));
    // Keys that aren't known are ignored and don't make the entry fail.
    EXPECT_EQ(read_to({{"email", "x@y.z"}, {"n", 1}})->email, "x@y.z");
}

// A send without a link but with a project and a title makes a new link. Its members_only flag
// comes from the workspace's outside_allowed, as the caller has no argument for it.
TEST_F(SendTest, NewLinkInATeamOnlyWorkspaceIsMembersOnly) {
    const std::string path = file();
    ASSERT_TRUE(
        core_->send({path}, std::nullopt, kProject, "  Dailies  ", {{kBob, {}}}).has_value());
    ASSERT_EQ(listed(), 1u);
    const auto job = core_->st()->transfers[0].job;
    ASSERT_NE(job.send(), nullptr);
    EXPECT_TRUE(job.send()->members_only());
    // The title was given with spaces around it and is trimmed before it becomes the link's name.
    EXPECT_EQ(job.send()->link_title(), "Dailies");

    // Where outside addresses are allowed, a new link is open and takes them.
    allow_outside(true);
    ASSERT_TRUE(
        core_->send({path}, std::nullopt, kProject, "Open", {{std::nullopt, "eve@else.org"}})
            .has_value());
    ASSERT_EQ(listed(), 2u);
    // New transfers go to the end of the list, so index 1 is the second send and index 2 the
    // third.
    EXPECT_FALSE(core_->st()->transfers[1].job.send()->members_only());
    // A members-only link takes an outside address when the workspace allows them.
    ASSERT_TRUE(
        core_->send({path}, kTeamLink, std::nullopt, std::nullopt, {{std::nullopt, "eve@else.org"}})
            .has_value());
    EXPECT_TRUE(core_->st()->transfers[2].job.send()->members_only());
}

// With readable people this same send is refused, as the workspace doesn't send outside the team.
// Here outside_allowed can't be learned, and a send that names nobody goes ahead.
TEST_F(SendTest, ALinkOpenToAnyoneGoesAheadWhenPeopleCannotBeRead) {
    auto refuse = fault(testkit::FaultKind::Status, "POST", "/rest/v1/rpc/send_people");
    refuse.status = 503;
    // Zero keeps the fault on for every later call, so the second send below meets it as well.
    refuse.times = 0;
    standin().add_fault(refuse);
    EXPECT_TRUE(core_->send({file()}, kOpenLink, std::nullopt, std::nullopt, {}).has_value());
    EXPECT_EQ(listed(), 1u);
    // With recipients the people are needed, and their failure is the answer.
    const auto named = core_->send({file()}, kOpenLink, std::nullopt, std::nullopt, {{kBob, {}}});
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error(), "Something went wrong on ORVEL's side. Try again in a minute.");
}

TEST_F(SendTest, TargetsKeepEightCallsInFlight) {
    // This copy of what SetUp cached is compared with the cache again at the end, after a read
    // that fails.
    const auto targets = core_->st()->targets.at(testkit::kOrg);
    ASSERT_EQ(targets.projects.size(), static_cast<std::size_t>(kProjects + 1));
    EXPECT_EQ(targets.projects[0].id, kProject);  // most recently updated first
    // The link with transfers off is among the three: it stays in the targets and is refused only
    // when a send picks it.
    EXPECT_EQ(targets.projects[0].links.size(), 3u);
    const auto untitled = std::ranges::find_if(
        targets.projects, [](const auto& p) { return p.id == target_project(0); });
    ASSERT_NE(untitled, targets.projects.end());
    EXPECT_EQ(untitled->name, "Untitled project");
    // A project without links is still listed, as a new link can be made in it.
    EXPECT_TRUE(untitled->links.empty());

    const std::string route = "POST /rest/v1/rpc/list_project_review_links";
    auto slow =
        fault(testkit::FaultKind::Latency, "POST", "/rest/v1/rpc/list_project_review_links");
    // The delay makes the calls overlap. If each were answered at once, few would be open together
    // and the limit would hardly be tested.
    slow.ms = 30;
    slow.times = 0;
    standin().add_fault(slow);
    // SetUp has already made these calls once, so the counts start again here and cover only the
    // slowed read.
    standin().log().reset_in_flight();
    ASSERT_TRUE(core_->send_targets(testkit::kOrg).has_value());
    EXPECT_LE(standin().log().max_in_flight(route), send::kTargetCallsInFlight);

    // One call without a connection fails the answer once every call has ended; the cache
    // keeps what it had.
    standin().log().clear();
    auto cut = fault(testkit::FaultKind::CloseBeforeHeaders, "POST",
                     "/rest/v1/rpc/list_project_review_links");
    cut.nth = 3;
    cut.times = 0;
    standin().add_fault(cut);
    const auto failed = core_->send_targets(testkit::kOrg);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Can't reach ORVEL. Check the connection and try again.");
    // The failure didn't stop the other calls from going out: at least one per project, 31 in all,
    // was logged. The check is a lower bound, so repeated calls are fine.
    EXPECT_GE(standin().log().find("POST", "/rest/v1/rpc/list_project_review_links").size(),
              static_cast<std::size_t>(kProjects + 1));
    // No call outlives the answer, so nothing is left running that could still write to the cache.
    EXPECT_EQ(standin().log().in_flight().at(route).now, 0u);
    // The whole value is compared, so a half-filled or emptied entry would fail here.
    EXPECT_EQ(core_->st()->targets.at(testkit::kOrg), targets);
}

TEST_F(SendTest, ReadsOfAWorkspaceTheAccountLacks) {
    // This puts the malformed id among the account's own workspaces. It then passes the membership
    // check, and the error shows the separate check on the form of the id.
    core_->st()->account->workspaces.push_back({"not-a-uuid", "Odd"});
    standin().log().clear();
    // This id is well formed but is not one of the account's workspaces, and the answer is the
    // sign-in text.
    EXPECT_EQ(core_->send_targets("0f6b2c1e-0000-4e7f-a9b0-1c2d3e4f5a6b").error(),
              "Sign in to ORVEL Tundro to keep going.");
    EXPECT_EQ(core_->send_people("not-a-uuid").error(),
              "Something went wrong on ORVEL's side. Try again in a minute.");
    EXPECT_EQ(core_->send_targets("not-a-uuid").error(),
              "Something went wrong on ORVEL's side. Try again in a minute.");
    // All three were refused before any request went out. The log was cleared above because SetUp
    // had already made calls.
    EXPECT_TRUE(standin().log().entries().empty());
}

TEST_F(SendTest, StatusSaturatesAndGivesItsReason) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // A null quota means that no quota row is seeded. storage_calls is how often the status read
    // must ask for the storage quota.
    struct Case {
        const char* name;
        json status;
        json quota;
        send::StatusView view;
        std::size_t storage_calls;
    };
    // In the first case max - 10 + 100 would wrap round to 89, so the sum stops at max. That is
    // far over the cap of 5, yet no reason is given: the reason follows the cap_reached flag, not
    // the numbers. When the flag is set, the storage quota isn't asked for at all. In the last
    // case 1 + 2 gives 3 used of 10, and the reason comes from storage, where 5 of 5 bytes are
    // taken.
    const std::vector<Case> cases{
        {"used bytes saturate",
         {{"month_bytes", max - 10}, {"in_flight_bytes", 100}, {"cap_bytes", 5}},
         nullptr,
         {max, 5, std::nullopt},
         1},
        {"cap reached",
         {{"cap_reached", true}, {"month_bytes", 7}, {"cap_bytes", 7}},
         nullptr,
         {7, 7, "transfer_cap_reached"},
         0},
        {"storage full",
         {{"month_bytes", 1}, {"in_flight_bytes", 2}, {"cap_bytes", 10}},
         {{"organization_id", testkit::kOrg}, {"quota_bytes", 5}, {"used_bytes", 5}},
         {3, 10, "storage_full"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are replaced for each case, so a quota row from one case can't reach the
        // next.
        standin().state().write([&](json& m) {
            json row = c.status;
            row["organization_id"] = testkit::kOrg;
            m["send_status"] = json::array({row});
            m["storage_quota"] = c.quota.is_null() ? json::array() : json::array({c.quota});
        });
        // Cleared for each case, so the storage calls counted below belong to this read alone.
        standin().log().clear();
        const auto view = core_->send_status(testkit::kOrg);
        ASSERT_TRUE(view.has_value()) << view.error();
        EXPECT_EQ(*view, c.view);
        EXPECT_EQ(standin().log().find("POST", "/rest/v1/rpc/check_storage_quota").size(),
                  c.storage_calls);
    }
}

}  // namespace
}  // namespace tundro::core::testing
