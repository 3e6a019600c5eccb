#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/send/targets.h"
#include "engine/send/tests/send_standin.h"

namespace tundro::send {
namespace {

using nlohmann::json;
using namespace testing;

// A status that is text decides alone: "live" keeps the link even with enabled false, and
// "disabled" drops it even with enabled true. Without such a status only a literal false in
// enabled drops it. A missing or blank name becomes "Review link", other names keep their spaces,
// and flags that are not booleans fall back to transfer_on true and members_only false.
TEST(TargetLinkRecord, Reading) {
    const struct {
        const char* link;
        std::optional<TargetLink> read;
    } cases[] = {
        {R"({"id":"a","status":"live","enabled":false,"name":"Cut 1"})",
         TargetLink{"a", "Cut 1", true, false}},
        {R"({"id":"a","status":"disabled","enabled":true})", std::nullopt},
        {R"({"id":"a","status":"Live"})", std::nullopt},
        {R"({"id":"a"})", TargetLink{"a", "Review link", true, false}},
        {R"({"id":"a","enabled":false})", std::nullopt},
        {R"({"id":"a","status":7,"enabled":false})", std::nullopt},
        {R"({"id":"a","status":null,"enabled":"no"})", TargetLink{"a", "Review link", true, false}},
        {R"({"id":"a","name":" \t ","transfer_on":false,"members_only":true})",
         TargetLink{"a", "Review link", false, true}},
        {R"({"id":"a","name":" Cut ","transfer_on":"yes","members_only":1})",
         TargetLink{"a", " Cut ", true, false}},
        {R"({"id":7})", std::nullopt},
        {R"({"name":"x"})", std::nullopt},
        {R"("a")", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(target_link(json::parse(c.link)), c.read) << c.link;
}

// The ids p1 and l1 each appear twice, and both lookups return the first match. Ids are compared
// by case.
TEST(TargetsRecord, LookupsAndJson) {
    const Targets targets{{
        TargetProject{"p1", "One", {TargetLink{"l1", "A", true, false}}},
        TargetProject{"p2", "Two", {TargetLink{"l2", "B", false, true}}},
        TargetProject{"p1", "Again", {TargetLink{"l1", "C", true, true}}},
    }};
    ASSERT_NE(targets.project("p1"), nullptr);
    EXPECT_EQ(targets.project("p1")->name, "One");
    EXPECT_EQ(targets.project("P1"), nullptr);
    const auto link = targets.link("l1");
    ASSERT_TRUE(link.has_value());
    // A link is found together with the project that holds it: first is the project, second the
    // link.
    EXPECT_EQ(link->first->name, "One");
    EXPECT_EQ(link->second->title, "A");
    EXPECT_EQ(targets.link("l2")->first->id, "p2");
    EXPECT_FALSE(targets.link("l3").has_value());
    EXPECT_EQ(Targets{{targets.projects[1]}}.to_json().dump(),
              R"({"projects":[{"id":"p2","name":"Two","links":[{"id":"l2","title":"B",)"
              R"("transfer_on":false,"members_only":true}]}]})");
}

// A workspace with `count` projects, each with one live link; project i was updated at i, so
// the newest comes first.
json workspace(int count) {
    json projects = json::array();
    json links = json::array();
    for (int i = 0; i < count; ++i) {
        // Two digits keep text order equal to number order, for the ids and for the dates below.
        // Unpadded, "2026-01-9" would sort after "2026-01-10".
        const auto id = fmt::format("p{:02}", i);
        projects.push_back({{"id", id},
                            {"title", fmt::format("Project {}", i)},
                            {"organization_id", kOrg},
                            {"is_archived", false},
                            {"updated_at", fmt::format("2026-01-{:02}", i + 1)}});
        // The link has no name, so its title comes from the default "Review link".
        links.push_back({{"id", "l" + id}, {"project_id", id}, {"status", "live"}});
    }
    return seed_with({{"projects", projects}, {"review_links", links}});
}

class TargetsCalls : public testkit::StandinTest {
  protected:
    json seed() const override { return workspace(20); }

    // Gives a fault aimed at the link calls; the caller fills in what its kind needs, such as the
    // status or the delay.
    testkit::Fault on_links(testkit::FaultKind kind) {
        testkit::Fault fault;
        fault.kind = kind;
        fault.path = "/rest/v1/rpc/list_project_review_links";
        return fault;
    }
    void slow_links(std::int64_t ms) {
        auto fault = on_links(testkit::FaultKind::Latency);
        fault.ms = ms;
        fault.times = 0;
        standin().add_fault(fault);
    }
    std::size_t link_calls() {
        return standin().log().find("POST", "/rest/v1/rpc/list_project_review_links").size();
    }
};

TEST_F(TargetsCalls, ListsProjectsNewestFirstWithTheirLinks) {
    // This project and the next are dated later than all the seeded ones. If either slipped past
    // the filter it would come first in the list, not just change the count.
    standin().state().insert("projects", {{"id", "archived"},
                                          {"organization_id", kOrg},
                                          {"is_archived", true},
                                          {"updated_at", "2027-01-01"}});
    standin().state().insert("projects", {{"id", "elsewhere"},
                                          {"organization_id", "another"},
                                          {"is_archived", false},
                                          {"updated_at", "2027-01-01"}});
    // The qualified name is needed: the variable being declared already hides the function of the
    // same name within its own initializer.
    const auto targets = send::targets(api_of(standin()), kOrg);
    ASSERT_TRUE(targets.has_value()) << targets.error().message();
    ASSERT_EQ(targets->projects.size(), 20u);
    EXPECT_EQ(targets->projects.front().id, "p19");
    EXPECT_EQ(targets->projects.back().id, "p00");
    EXPECT_EQ(targets->projects.back().name, "Project 0");
    EXPECT_EQ(targets->projects.back().links,
              (std::vector{TargetLink{"lp00", "Review link", true, false}}));

    const auto select = standin().log().find("GET", "/rest/v1/projects");
    ASSERT_EQ(select.size(), 1u);
    // The whole query is compared, so the filters, the order and the limit of 200 projects are
    // fixed. updated_at is used for sorting but is not among the selected columns.
    EXPECT_EQ(select[0].query,
              fmt::format("select=id,title,organization_id,is_archived&organization_id=eq.{}"
                          "&is_archived=eq.false&order=updated_at.desc&limit=200",
                          kOrg));
}

TEST_F(TargetsCalls, NeverMoreThanEightLinkCallsAtOnce) {
    // The delay keeps each call open long enough for others to start. Without it, calls could end
    // before the next began and the overlap checked below might not occur.
    slow_links(40);
    const auto targets = send::targets(api_of(standin()), kOrg);
    ASSERT_TRUE(targets.has_value()) << targets.error().message();
    EXPECT_EQ(targets->projects.size(), 20u);
    EXPECT_EQ(link_calls(), 20u);
    const auto most = standin().log().max_in_flight("POST /rest/v1/rpc/list_project_review_links");
    EXPECT_LE(most, kTargetCallsInFlight);
    EXPECT_GT(most, 1u);  // the calls do overlap
}

TEST_F(TargetsCalls, ProjectRefusedForGoodIsLeftOut) {
    auto forbidden = on_links(testkit::FaultKind::Status);
    forbidden.status = 403;
    forbidden.body = R"({"code":"forbidden"})";
    // The third link call is refused. The calls overlap, so which project that hits is not
    // certain, and only the count of 19 is checked.
    forbidden.nth = 3;
    standin().add_fault(forbidden);
    const auto targets = send::targets(api_of(standin()), kOrg);
    ASSERT_TRUE(targets.has_value()) << targets.error().message();
    EXPECT_EQ(targets->projects.size(), 19u);
}

TEST_F(TargetsCalls, TransientRefusalFailsOnlyAfterEveryCallEnded) {
    const struct {
        testkit::FaultKind kind;
        int status;
        const char* body;
        SendError error;
    } cases[] = {
        // Cut mid-body: a connection closed before any answer is tried again by the HTTP client.
        {testkit::FaultKind::CloseAfterBytes, 0, "", SendError::NoConnection{}},
        {testkit::FaultKind::Status, 503, "", SendError::ServiceTrouble{}},
        {testkit::FaultKind::Status, 429, "", SendError::Busy{}},
        {testkit::FaultKind::Status, 401, R"({"code":"PGRST301"})", SendError::SignInNeeded{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        standin().clear_faults();
        // link_calls counts from the log, so the calls of the case before have to be removed as
        // well as its faults.
        standin().log().clear();
        // The first call fails at once while every other call is still under way.
        slow_links(60);
        auto fault = on_links(c.kind);
        fault.status = c.status;
        fault.body = c.body;
        fault.bytes = 1;
        // The client repeats once after a 401, so that one is answered to every call.
        fault.times = c.status == 401 ? 0 : 1;
        standin().add_fault(fault);

        const auto targets = send::targets(api_of(standin()), kOrg);
        ASSERT_FALSE(targets.has_value());
        // Only the kind of error is compared, not any details it carries.
        EXPECT_EQ(targets.error().kind().index(), c.error.kind().index());
        // All 20 projects are asked although one call failed early, which shows that the rest were
        // not abandoned. With a 401 each of them is asked twice: 20 x 2 = 40.
        EXPECT_EQ(link_calls(), c.status == 401 ? 40u : 20u);
    }
}

// A blank or null title becomes "Untitled project", while " Cut " keeps its spaces. A link answer
// that is not a list of links leaves the project in place with no links.
TEST_F(TargetsCalls, NamesAndLinkAnswers) {
    standin().state().write([](json& model) {
        model["projects"] = json::array({
            {{"id", "blank"},
             {"title", "   "},
             {"organization_id", kOrg},
             {"is_archived", false},
             {"updated_at", "3"}},
            {{"id", "null"},
             {"title", nullptr},
             {"organization_id", kOrg},
             {"is_archived", false},
             {"updated_at", "2"}},
            {{"id", "spaced"},
             {"title", " Cut "},
             {"organization_id", kOrg},
             {"is_archived", false},
             {"updated_at", "1"}},
        });
        model["free"]["rpc_answers"]["list_project_review_links"] = {{"other", 1}};
    });
    const auto targets = send::targets(api_of(standin()), kOrg);
    ASSERT_TRUE(targets.has_value()) << targets.error().message();
    ASSERT_EQ(targets->projects.size(), 3u);
    EXPECT_EQ(targets->projects[0].name, "Untitled project");
    EXPECT_EQ(targets->projects[1].name, "Untitled project");
    EXPECT_EQ(targets->projects[2].name, " Cut ");
    for (const auto& p : targets->projects)
        EXPECT_TRUE(p.links.empty());
}

// One row without a text id, or with a title that is neither text nor null, fails the whole list
// instead of being skipped.
TEST_F(TargetsCalls, UnreadableProjectRows) {
    const json shapes[] = {
        json::object(),
        json::parse(R"([{"title":"no id"}])"),
        json::parse(R"([{"id":5}])"),
        json::parse(R"([{"id":"a","title":7}])"),
    };
    for (const auto& shape : shapes) {
        auto fault = on_links(testkit::FaultKind::Status);
        // The fault is turned from the link calls to the project query. With status 200 its body
        // arrives as an ordinary answer, so it is the reading that fails, not the request.
        fault.path = "/rest/v1/projects";
        fault.status = 200;
        fault.body = shape.dump();
        standin().add_fault(fault);
        EXPECT_EQ(send::targets(api_of(standin()), kOrg),
                  std::unexpected(SendError(SendError::Unexpected{"projects"})))
            << shape.dump();
    }
}

// An organization without projects is a success with an empty list, and no link call is made.
TEST_F(TargetsCalls, NoProjectsNoLinkCalls) {
    standin().state().write([](json& model) { model["projects"] = json::array(); });
    const auto targets = send::targets(api_of(standin()), kOrg);
    ASSERT_TRUE(targets.has_value());
    EXPECT_TRUE(targets->projects.empty());
    EXPECT_EQ(link_calls(), 0u);
}

}  // namespace
}  // namespace tundro::send
