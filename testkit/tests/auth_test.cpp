#include <gtest/gtest.h>
#include <httplib.h>

#include "testkit/support.h"

namespace testkit {
namespace {

using nlohmann::json;

const RouteGroup auth_routes{"test-auth", [](Routes& r) {
                                 r.get("/test/user/rest", [](Call& c) {
                                     // On refusal the handler writes nothing, because the guard
                                     // has already filled in the 401 and its body that the table
                                     // below expects.
                                     if (const auto p = require_user(c, Api::Rest)) {
                                         c.json(200, {{"user", p->user_id}});
                                     }
                                 });
                                 r.get("/test/bearer/fn", [](Call& c) {
                                     // Here the publishable key also passes as a bearer, giving a
                                     // caller with anon set; the REST guard above refuses the same
                                     // header.
                                     if (const auto p = require_bearer(c, Api::Functions)) {
                                         c.json(200, {{"user", p->user_id}, {"anon", p->anon}});
                                     }
                                 });
                                 r.get("/test/key", [](Call& c) {
                                     if (require_apikey(c)) {
                                         c.json(200, {{"client", client_header(c).value_or("")}});
                                     }
                                 });
                             }};

class AuthTest : public StandinTest {
  protected:
    // Called from the base SetUp, before the server starts. Only tok-old is given a lifetime, 60
    // seconds, which the expiry test steps past.
    json seed() const override {
        return {{"publishable_key", "pk"},
                {"tokens",
                 json::array({{{"token", "tok-ada"}, {"user_id", "u1"}},
                              {{"token", "tok-old"}, {"user_id", "u2"}, {"expires_in", 60}}})}};
    }
    httplib::Result get(const std::string& path, const httplib::Headers& h) {
        httplib::Client cli(standin().base_url());
        return cli.Get(path, h);
    }
};

TEST_F(AuthTest, HeadersAreCheckedAsTheServiceDoes) {
    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
        json expect;  // members the answer must have
    };
    // The key is checked before the bearer: a good token without an apikey still gets the key's
    // message. The same unknown token gives the string code PGRST301 on the REST route but the
    // number 401 on the functions route.
    const std::vector<Case> cases{
        {"/test/key", {}, 401, {{"message", "No API key found in request"}}},
        {"/test/key", {{"apikey", "wrong"}}, 401, {{"message", "Invalid API key"}}},
        {"/test/key",
         {{"apikey", "pk"}, {"X-Orvel-Client", "transfer-mac/0.1.0"}},
         200,
         {{"client", "transfer-mac/0.1.0"}}},
        {"/test/user/rest",
         {{"Authorization", "Bearer tok-ada"}},
         401,
         {{"message", "No API key found in request"}}},
        {"/test/user/rest", {{"apikey", "pk"}}, 401, {{"code", "PGRST302"}}},
        {"/test/user/rest",
         {{"apikey", "pk"}, {"Authorization", "Bearer nope"}},
         401,
         {{"code", "PGRST301"}}},
        {"/test/user/rest",
         {{"apikey", "pk"}, {"Authorization", "tok-ada"}},
         401,
         {{"code", "PGRST301"}}},
        {"/test/user/rest",
         {{"apikey", "pk"}, {"Authorization", "Bearer pk"}},
         401,
         {{"code", "PGRST301"}}},
        {"/test/user/rest",
         {{"apikey", "pk"}, {"Authorization", "Bearer tok-ada"}},
         200,
         {{"user", "u1"}}},
        {"/test/bearer/fn",
         {{"apikey", "pk"}, {"Authorization", "Bearer nope"}},
         401,
         {{"code", 401}, {"message", "Invalid JWT"}}},
        {"/test/bearer/fn",
         {{"apikey", "pk"}, {"Authorization", "Bearer pk"}},
         200,
         {{"anon", true}}},
        {"/test/bearer/fn",
         {{"apikey", "pk"}, {"Authorization", "Bearer tok-ada"}},
         200,
         {{"anon", false}, {"user", "u1"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Indexes count from zero, so "case 7 /test/user/rest" is the publishable key sent as a
        // bearer.
        SCOPED_TRACE("case " + std::to_string(i) + " " + c.path);
        const auto res = get(c.path, c.headers);
        // Must stop the test here, since the lines below dereference the result.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        const auto body = json::parse(res->body, nullptr, false);
        // A missing member reads as null, so it fails the comparison under its own name; members
        // not listed are ignored.
        for (const auto& [k, v] : c.expect.items())
            EXPECT_EQ(body.value(k, json()), v) << k;
    }
}

TEST_F(AuthTest, TokensExpireAndCanBeIssuedAndRevoked) {
    const httplib::Headers old{{"apikey", "pk"}, {"Authorization", "Bearer tok-old"}};
    EXPECT_EQ(get("/test/user/rest", old)->status, 200);
    // Moves the state's clock instead of sleeping; 61 seconds is just past the token's 60.
    standin().state().advance(std::chrono::seconds(61));
    EXPECT_EQ(get("/test/user/rest", old)->status, 401);

    // The 30 seconds count from the moved clock, so the token is accepted although 61 have already
    // been skipped.
    const auto fresh = standin().state().issue_token("u9", std::chrono::seconds(30));
    const httplib::Headers h{{"apikey", "pk"}, {"Authorization", "Bearer " + fresh}};
    const auto res = get("/test/user/rest", h);
    EXPECT_EQ(json::parse(res->body)["user"], "u9");
    // The clock has not moved since the token was accepted, so the 401 that follows comes from the
    // revocation and not from expiry.
    standin().state().revoke(fresh);
    EXPECT_EQ(get("/test/user/rest", h)->status, 401);
}

TEST(StateRows, InsertFindUpdateRemove) {
    State s;
    s.seed({{"projects", json::array({{{"id", "p1"}, {"name", "A"}}, {{"id", "p2"}}})},
            {"publishable_key", "k"}});
    EXPECT_EQ(s.publishable_key(), "k");
    EXPECT_EQ(s.rows("projects").size(), 2u);
    EXPECT_TRUE(s.rows("nothing").empty());
    EXPECT_EQ(s.row("projects", "id", "p1")->value("name", ""), "A");
    EXPECT_FALSE(s.row("projects", "id", "p3"));
    // The result is the number of rows changed. Row p2 was seeded with only an id, so the update
    // adds members as well as replacing them.
    EXPECT_EQ(s.update("projects", "id", "p2", {{"name", "B"}, {"extra", 1}}), 1u);
    EXPECT_EQ(s.row("projects", "id", "p2")->value("name", ""), "B");
    // The seed has no such table; the first insert creates it.
    s.insert("folders", {{"id", "f1"}});
    EXPECT_EQ(s.rows("folders").size(), 1u);
    EXPECT_EQ(s.remove("projects", "id", "p1"), 1u);
    // Removing a row that is already gone reports 0 and is no error.
    EXPECT_EQ(s.remove("projects", "id", "p1"), 0u);
    EXPECT_TRUE(s.snapshot()["free"].is_object()) << "a free area is always there";
    s.write([](json& m) { m["free"]["n"] = 3; });
    // The write must come first: indexing a const json by an absent key is undefined, not null.
    EXPECT_EQ(s.read([](const json& m) { return m["free"]["n"].get<int>(); }), 3);
}

}  // namespace
}  // namespace testkit
