#include <gtest/gtest.h>

#include "engine/send/people.h"
#include "engine/send/tests/send_standin.h"

namespace tundro::send {
namespace {

using nlohmann::json;
using namespace testing;

// A row is read only if id is a string and email is a string with more than white space in it;
// otherwise the result is nullopt. The email is trimmed and lower-cased, and stands in for a name
// that is missing, blank or not a string. A missing or null role becomes "member", but an empty
// role is kept as it is.
TEST(PersonRecord, Reading) {
    const struct {
        const char* row;
        std::optional<Person> read;
    } cases[] = {
        {R"({"id":"1","email":"  Ann@Example.COM ","role":"manager"})",
         Person{"1", "ann@example.com", "ann@example.com", "manager"}},
        {R"({"id":"1","email":"a@b.c","name":"  Ann Lee \n"})",
         Person{"1", "Ann Lee", "a@b.c", "member"}},
        {R"({"id":"1","email":"a@b.c","name":"   ","role":""})", Person{"1", "a@b.c", "a@b.c", ""}},
        {R"({"id":"1","email":"a@b.c","name":7,"role":null})",
         Person{"1", "a@b.c", "a@b.c", "member"}},
        {R"({"id":"1","email":" \t "})", std::nullopt},
        {R"({"id":"1","email":null})", std::nullopt},
        {R"({"id":"1"})", std::nullopt},
        {R"({"id":1,"email":"a@b.c"})", std::nullopt},
        {R"({"email":"a@b.c"})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(person(json::parse(c.row)), c.read) << c.row;
}

// Unreadable rows are dropped without failing the answer: of the four here, {"id":"2"} has no
// email and "x" is no object, so two people remain.
TEST(PeopleRecord, FromAnswer) {
    const auto people = People::from_answer(json::parse(R"({
        "people": [{"id":"1","email":"Ann@X.io"}, {"id":"2"}, "x", {"id":"3","email":"bo@x.io"}],
        "outside_allowed": false, "org_name": "Northlight"})"));
    ASSERT_EQ(people.people.size(), 2u);
    EXPECT_FALSE(people.outside_allowed);
    EXPECT_EQ(people.org_name, "Northlight");
    // Comparing the dumped text pins the member order as well. The order is not alphabetical, so
    // to_json must keep insertion order, which nlohmann's plain json does not.
    EXPECT_EQ(people.to_json().dump(),
              R"({"people":[{"id":"1","name":"ann@x.io","email":"ann@x.io","role":"member"},)"
              R"({"id":"3","name":"bo@x.io","email":"bo@x.io","role":"member"}],)"
              R"("outside_allowed":false,"org_name":"Northlight"})");

    // Only a real boolean changes outside_allowed, so the string "false" still reads as true. A
    // blank or non-string org_name gets the default, while " X " keeps its spaces. When the answer
    // is an array its last element is read, which is why the fourth case gives false and not true.
    const struct {
        const char* answer;
        bool outside;
        const char* org;
    } defaults[] = {
        {R"({})", true, "This workspace"},
        {R"({"outside_allowed":null,"org_name":"  "})", true, "This workspace"},
        {R"({"outside_allowed":"false","org_name":7})", true, "This workspace"},
        {R"([{"outside_allowed":true},{"outside_allowed":false,"org_name":" X "}])", false, " X "},
        {R"([])", true, "This workspace"},
        {R"(null)", true, "This workspace"},
    };
    for (const auto& c : defaults) {
        const auto read = People::from_answer(json::parse(c.answer));
        EXPECT_EQ(read.outside_allowed, c.outside) << c.answer;
        EXPECT_EQ(read.org_name, c.org) << c.answer;
        // None of these answers has a "people" member, and its absence reads as an empty list, not
        // as an error.
        EXPECT_TRUE(read.people.empty());
    }
}

// Ids are matched exactly, so a leading space finds nothing, whereas by_email trims and
// lower-cases what it is asked for. Both return null when there is no match.
TEST(PeopleRecord, Lookups) {
    const People people{
        {Person{"1", "Ann", "ann@x.io", "member"}, Person{"2", "Ann again", "ann@x.io", "member"},
         Person{"3", "\xC3\x89lo", "\xC3\xA9lo@x.fr", "member"}},
        true,
        "W"};
    EXPECT_EQ(people.by_id("2")->name, "Ann again");
    EXPECT_EQ(people.by_id(" 2"), nullptr);
    // Two people share this address; the first in the list wins.
    EXPECT_EQ(people.by_email(" ANN@x.io")->id, "1");
    // Case folding goes beyond ASCII: the bytes C3 89 (capital E acute) must match the stored C3
    // A9, and the trailing C2 A0, a no-break space, is trimmed as white space.
    EXPECT_EQ(people.by_email("\xC3\x89LO@X.FR\xC2\xA0")->id, "3");
    EXPECT_EQ(people.by_email("bo@x.io"), nullptr);
}

// A recipient without an error still gets an "error" member, written as null and not left out.
TEST(RecipientViewRecord, WrittenInOrder) {
    EXPECT_EQ((RecipientView{"Ann", "ann@x.io", true, std::nullopt}).to_json().dump(),
              R"({"name":"Ann","email":"ann@x.io","emailed":true,"error":null})");
    EXPECT_EQ((RecipientView{"Bo", "bo@x.io", false, "Already emailed."}).to_json().dump(),
              R"({"name":"Bo","email":"bo@x.io","emailed":false,"error":"Already emailed."})");
}

class RecipientCalls : public testkit::StandinTest {
  protected:
    // The user's mixed-case email and separate first and last names are there for
    // PeopleOfTheStandIn, which expects them lower-cased and joined.
    json seed() const override {
        return seed_with({{"review_links", {{{"id", "rl-1"}, {"project_id", "p-1"}}}},
                          {"organizations", {{{"id", kOrg}, {"name", "Northlight"}}}},
                          {"organization_members",
                           {{{"organization_id", kOrg},
                             {"user_id", kUser},
                             {"is_active", true},
                             {"role", "manager"}}}},
                          {"users",
                           {{{"id", kUser},
                             {"email", "Ada@Example.com"},
                             {"first_name", "Ada"},
                             {"last_name", "Lovelace"}}}}});
    }
};

TEST_F(RecipientCalls, RegistersAddressesAsGiven) {
    const auto registered = send_review_link(api_of(standin()), "rl-1", {" Ann@X.io", "bo@x.io"});
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    EXPECT_EQ(*registered, (std::vector<std::string>{"ann@x.io", "bo@x.io"}));
    const auto log = standin().log().find("POST", "/rest/v1/rpc/send_review_link");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(json::parse(log[0].body),
              json({{"p_link_id", "rl-1"}, {"p_emails", {" Ann@X.io", "bo@x.io"}}}));
}

TEST_F(RecipientCalls, RegisteredAnswerShapes) {
    const struct {
        json answer;
        std::vector<std::string> registered;
    } cases[] = {
        {json::parse(R"({"recipients":["ANN@X.IO", 5, "   "]})"), {"ann@x.io"}},
        {json::parse(R"([{"recipients":["a@x.io"]},{"recipients":["b@x.io"]}])"), {"b@x.io"}},
        {json::parse(R"({"recipients":"a@x.io"})"), {}},
        {json::parse(R"([])"), {}},
        {json(nullptr), {}},
    };
    for (const auto& c : cases) {
        standin().state().write(
            [&](json& model) { model["free"]["rpc_answers"]["send_review_link"] = c.answer; });
        // An expected equals a plain vector only when it holds a value, so a call that failed is
        // caught here too.
        EXPECT_EQ(send_review_link(api_of(standin()), "rl-1", {"a@x.io"}), c.registered)
            << c.answer.dump();
    }
}

TEST_F(RecipientCalls, RegisterRefusalIsPassedOn) {
    const auto refused = send_review_link(api_of(standin()), "rl-404", {"a@x.io"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<SendError::LinkNotFound>()) << refused.error().message();
}

TEST_F(RecipientCalls, EmailSendsExactlyTheSevenMembers) {
    ASSERT_TRUE(email_link(api_of(standin()), "rl-1", "p-1", "ann@x.io").has_value());
    const auto log = standin().log().find("POST", "/functions/v1/process-notification");
    ASSERT_EQ(log.size(), 1u);
    // Whole objects are compared, so an extra member fails the test just as a missing one does.
    EXPECT_EQ(json::parse(log[0].body), json({{"recipientEmail", "ann@x.io"},
                                              {"type", "review_link_shared"},
                                              {"title", "Review link"},
                                              {"message", "Shared for review"},
                                              {"relatedProjectId", "p-1"},
                                              {"relatedId", "rl-1"},
                                              {"link", ""}}));
    EXPECT_EQ(log[0].header("Prefer"), "");
}

// A success status is enough: the 204 carries a body that is not JSON, and the call must not fail
// on it.
TEST_F(RecipientCalls, EmailAnswers) {
    testkit::Fault fault;
    fault.path = "/functions/v1/process-notification";
    fault.kind = testkit::FaultKind::Status;
    fault.status = 204;
    fault.body = "not json";
    standin().add_fault(fault);
    EXPECT_TRUE(email_link(api_of(standin()), "rl-1", "p-1", "ann@x.io").has_value());

    // A 409 with this error code has its own error kind, which lets a send count the address as
    // already emailed instead of failed.
    fault.status = 409;
    fault.body = R"({"error":"already_emailed"})";
    standin().add_fault(fault);
    EXPECT_EQ(email_link(api_of(standin()), "rl-1", "p-1", "ann@x.io"),
              std::unexpected(SendError(SendError::AlreadyEmailed{})));
}

TEST_F(RecipientCalls, PeopleOfTheStandIn) {
    const auto answer = api_of(standin()).rpc("send_people", {{"p_organization_id", kOrg}});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    const auto people = People::from_answer(*answer);
    EXPECT_EQ(people.org_name, "Northlight");
    ASSERT_EQ(people.people.size(), 1u);
    // The role comes from the membership row and the rest from the user row.
    EXPECT_EQ(people.people[0], (Person{kUser, "Ada Lovelace", "ada@example.com", "manager"}));
}

}  // namespace
}  // namespace tundro::send
