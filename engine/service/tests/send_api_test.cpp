#include "engine/service/send_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "engine/service/config.h"
#include "engine/service/http.h"
#include "engine/service/supabase.h"
#include "testkit/http_server.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro {
namespace {

using json = nlohmann::json;

TEST(CheckDownloadUrl, AcceptsAndRefuses) {
    struct Case {
        const char* url;
        bool link_path;
        bool local_http;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"https://cdn.orvel.io/d1/abc-DEF_1.2", true, false, true},
        {"https://cdn.orvel.io/d1/abc/", true, false, true},
        {"https://cdn.orvel.io/d1/abc?sig=1#frag", true, false, true},
        {"https://cdn.orvel.io/d1/", true, false, false},
        {"https://cdn.orvel.io/d1/a/b", true, false, false},
        {"https://cdn.orvel.io/d1/a//", true, false, false},
        {"https://cdn.orvel.io/d1/a%20b", true, false, false},
        {"https://cdn.orvel.io/d2/abc", true, false, false},
        {"https://cdn.orvel.io/any/path/at/all", false, false, true},
        {"https://user@cdn.orvel.io/d1/abc", true, false, false},
        {"https://user@cdn.orvel.io/x", false, false, false},
        {"https://user:pw@cdn.orvel.io/x", false, false, false},
        {"https://:pw@cdn.orvel.io/x", false, false, false},
        {"http://127.0.0.1:8080/d1/abc", true, true, true},
        {"http://localhost/x", false, true, true},
        {"http://[::1]:9/x", false, true, true},
        {"http://127.0.0.1:8080/d1/abc", true, false, false},
        {"http://cdn.orvel.io/x", false, true, false},
        {"http://127.0.0.2/x", false, true, false},
        {"ftp://cdn.orvel.io/d1/abc", true, true, false},
        {"file:///etc/passwd", false, true, false},
        {"javascript:alert(1)", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const Endpoints e{"https://svc", "key", c.local_http};
        const auto got = e.check_download_url(c.url, c.link_path);
        EXPECT_EQ(got.has_value(), c.ok);
        if (!got) {
            EXPECT_EQ(
                got.error(),
                LinkError(LinkError::BadAnswer{"a download address ORVEL Tundro won't follow"}));
        }
    }
    // Text that doesn't parse as an absolute URL gets its own message, even with the loosest
    // settings. The file: and javascript: addresses do parse, which is why they sit in the table
    // above with the other refusal.
    for (const char* text : {"", "not a url", "/d1/relative"}) {
        const auto got = Endpoints{"https://svc", "key", true}.check_download_url(text, false);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().message(),
                  "Unexpected answer from ORVEL: a download address that isn't a URL");
    }
    const Endpoints service{"https://svc", "k", false};
    EXPECT_EQ(service.client_portal(), "https://svc/functions/v1/client-portal");
}

using testkit::CountingToken;

class SendApiStandin : public testkit::StandinTest {
  protected:
    void SetUp() override {
        StandinTest::SetUp();
        good_ = standin().state().issue_token("user_1", std::chrono::hours(1));
        endpoints_ = {standin().base_url(), standin().state().publishable_key(), true};
    }
    // Each call replaces token_, so the counters a test reads belong to the client made last.
    SendApi api(std::vector<std::string> tokens) {
        token_ = std::make_shared<CountingToken>(std::move(tokens));
        return SendApi(endpoints_, token_);
    }
    void answer(const std::string& action, int status, json body) {
        standin().state().write([&](json& m) {
            m["free"]["media_answers"][action] = {{"status", status}, {"body", std::move(body)}};
        });
    }
    // Counts the whole log, over all clients of the test, so checks after a second client must add
    // the earlier requests.
    std::size_t media_calls() { return standin().log().find("POST", "/functions/v1/media").size(); }

    std::string good_;
    Endpoints endpoints_;
    std::shared_ptr<CountingToken> token_;
};

TEST_F(SendApiStandin, BodiesThatAreNotUtf8AreRefusedBeforeSending) {
    // The byte 0xFF never occurs in UTF-8, so this can't be written out as valid JSON. Both layers
    // must turn that into an error value: SendApi as SendError::Unexpected, supabase::rpc as
    // Error::Message.
    const json bad{{"name", "clip\xFF.mov"}};
    const auto sent = api({good_}).media("x", bad);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is<SendError::Unexpected>()) << sent.error().message();
    const auto rpc = supabase::rpc(endpoints_, good_, "auth_user_uuid", bad);
    ASSERT_FALSE(rpc);
    EXPECT_TRUE(rpc.error().is<Error::Message>()) << rpc.error().message();
    EXPECT_TRUE(standin().requests().empty());
}

TEST_F(SendApiStandin, MediaSendsHeadersAndTheAction) {
    // The action argument overwrites an "action" already in the body, so "old" arrives as
    // "file-urls" while ids stays. An array has no place for the key and goes out unchanged below.
    const auto got = api({good_}).media("file-urls", {{"action", "old"}, {"ids", {1, 2}}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["received"], json({{"action", "file-urls"}, {"ids", {1, 2}}}));
    const auto sent = standin().log().find("POST", "/functions/v1/media").at(0);
    EXPECT_EQ(sent.header("X-Orvel-Client"), "transfer-mac/0.1.0");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Prefer"), "");
    // The log holds a fingerprint of this header rather than its text, so the expected value is
    // put through the same function.
    EXPECT_EQ(sent.header("Authorization"), testkit::fingerprint("Bearer " + good_));

    const auto array = api({good_}).media("file-urls", json::array({1}));
    ASSERT_TRUE(array) << array.error().message();
    EXPECT_EQ((*array)["received"], json::array({1}));
}

TEST_F(SendApiStandin, OneRetryAfterARefusedToken) {
    const std::string dead = "at_dead";
    // Refused once: a fresh token and one repeat.
    auto once = api({dead, good_});
    const auto got = once.media("a", json::object());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(token_->refusals, 1);
    EXPECT_EQ(token_->last_refused, dead);
    EXPECT_EQ(media_calls(), 2u);

    // Refused twice: the second 401 is the caller's.
    auto twice = api({dead, dead, good_});
    const auto failed = twice.media("a", json::object());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), SendError(SendError::SignInNeeded{}));
    EXPECT_EQ(token_->refusals, 1);
    EXPECT_EQ(token_->calls, 2u);
    EXPECT_EQ(media_calls(), 4u);
}

TEST_F(SendApiStandin, RefusalsThatAreNotAboutTheToken) {
    // A 401 whose code is "forbidden" is about rights, not the token, so it must not report a
    // refusal or trigger the repeat.
    answer("forbid", 401, {{"code", "forbidden"}});
    auto client = api({good_});
    const auto forbidden = client.media("forbid", json::object());
    EXPECT_EQ(forbidden.error(), SendError(SendError::Forbidden{}));
    EXPECT_EQ(token_->refusals, 0);

    answer("move", 302, {{"error", "moved"}});
    const auto moved = client.media("move", json::object());
    EXPECT_EQ(moved.error(), SendError(SendError::Refused{302, "moved"}));

    // No token, no request.
    const auto before = media_calls();
    EXPECT_EQ(api({}).media("a", json::object()).error(), SendError(SendError::SignInNeeded{}));
    EXPECT_EQ(media_calls(), before);
}

TEST_F(SendApiStandin, UnreachableServiceIsNoConnection) {
    SendApi client({"http://127.0.0.1:1", "k", true},
                   std::make_shared<CountingToken>(std::vector<std::string>{good_}));
    const auto got = client.rpc("anything", json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SendError(SendError::NoConnection{"could not connect"}));
    EXPECT_TRUE(got.error().retryable());
}

// Answers the stand-in never gives, from a local server.
class OddService : public ::testing::Test {
  protected:
    // Static, so the handlers have no fixture object to write to; what they note for a test goes
    // into the static prefer_seen.
    static void routes(httplib::Server& s, testkit::TestServer&) {
        s.Post("/rest/v1/rpc/empty",
               [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        s.Post("/rest/v1/rpc/text", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("plain words", "text/plain");
        });
        s.Post("/rest/v1/(rows\\d)", [](const httplib::Request& req, httplib::Response& res) {
            prefer_seen = req.get_header_value("Prefer");
            const auto table = req.matches[1].str();
            const char* body = table == "rows2"   ? R"([{"id":1},{"id":2}])"
                               : table == "rows0" ? "[]"
                                                  : R"({"id":9})";
            res.set_content(body, "application/json");
        });
        s.Get("/rest/v1/projects", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(json::array({req.get_param_value("select")}).dump(),
                            "application/json");
        });
    }
    SendApi api() const {
        return SendApi({server_.origin(), "k", true},
                       std::make_shared<CountingToken>(std::vector<std::string>{"t"}));
    }
    static inline std::string prefer_seen;
    testkit::TestServer server_{routes, 1};
};

// A success without usable JSON is a null value and not an error: a 204 with no body and a
// text/plain answer both end there.
TEST_F(OddService, EmptyOrNonJsonSuccessIsNull) {
    EXPECT_EQ(api().rpc("empty", json::object()).value(), json(nullptr));
    EXPECT_EQ(api().rpc("text", json::object()).value(), json(nullptr));
}

// An array answer gives its last row, {"id":2} here, an empty array gives null, and a bare object
// is passed on as it is. Prefer: return=representation is what makes PostgREST send the created
// rows back.
TEST_F(OddService, InsertYieldsTheLastRow) {
    EXPECT_EQ(api().insert("rows2", json::object()).value(), json({{"id", 2}}));
    EXPECT_EQ(prefer_seen, "return=representation");
    EXPECT_EQ(api().insert("rows0", json::object()).value(), json(nullptr));
    EXPECT_EQ(api().insert("rows1", json::object()).value(), json({{"id", 9}}));
}

// The text after the table name is passed on as the query, not escaped into the path: the route
// matches /rest/v1/projects and echoes the select value it received.
TEST_F(OddService, SelectAppendsPathAndQuery) {
    EXPECT_EQ(api().select("projects?select=id,name").value(), json::array({"id,name"}));
}

TEST(SendNetwork, Details) {
    const auto detail = [](base::HttpErrorKind kind) {
        base::HttpError e;
        e.kind = kind;
        return send::network(e).get<SendError::NoConnection>()->detail;
    };
    EXPECT_EQ(detail(base::HttpErrorKind::timeout), "timed out");
    EXPECT_EQ(detail(base::HttpErrorKind::connect), "could not connect");
    EXPECT_EQ(detail(base::HttpErrorKind::cut_off), "the answer was cut off");
    EXPECT_EQ(detail(base::HttpErrorKind::other), "request failed");
    EXPECT_EQ(detail(base::HttpErrorKind::cancelled), "request failed");
}

}  // namespace
}  // namespace tundro

namespace tundro {
namespace {

// The media client hands a 3xx back to its caller, while the shared one follows up to 10
// redirects. The timeouts checked with EXPECT_FALSE are unset, which is different from zero.
TEST(ClientProfiles, Settings) {
    const auto media = SendApi::http_options();
    EXPECT_EQ(media.user_agent, "transfer-mac/0.1.0");
    EXPECT_FALSE(media.follow_redirects);
    EXPECT_EQ(media.connect_timeout, std::chrono::seconds(15));
    EXPECT_EQ(media.request_timeout, std::chrono::seconds(60));
    EXPECT_FALSE(media.stall_timeout);

    const auto shared = shared_http_options();
    EXPECT_EQ(shared.user_agent, config::client_header());
    EXPECT_TRUE(shared.follow_redirects);
    EXPECT_EQ(shared.max_redirects, 10);
    EXPECT_EQ(shared.request_timeout, std::chrono::seconds(30));
    EXPECT_FALSE(shared.connect_timeout);
    // Comparing addresses shows that http() hands out one shared client rather than a new one per
    // call.
    EXPECT_EQ(&http(), &http());
}

}  // namespace
}  // namespace tundro
