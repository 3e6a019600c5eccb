#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "testkit/support.h"

namespace testkit {
namespace {

using nlohmann::json;

TEST(Glob, Matches) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases{
        {"*", "/anything/at/all", true},
        {"/d1/*", "/d1/abc", true},
        {"/d1/*", "/d2/abc", false},
        {"/rest/v1/*/x", "/rest/v1/a/b/x", true},
        {"/rest/v1/?", "/rest/v1/ab", false},
        {"/exact", "/exact", true},
        {"/exact", "/exact/", false},
        {"*a*b*c", "xxaxxbxxbxc", true},
        {"", "", true},
    };
    for (const auto& [p, t, want] : cases)
        EXPECT_EQ(glob_match(p, t), want) << p << " ~ " << t;
}

TEST(FaultJson, ReadsAndRefuses) {
    // A times of 0 is a value in its own right, not a missing one: it lifts the limit on how often
    // the rule fires, as the status test's last case shows.
    const auto f = fault_from_json({{"kind", "status"},
                                    {"method", "GET"},
                                    {"path", "/d1/*"},
                                    {"nth", 2},
                                    {"times", 0},
                                    {"status", 503},
                                    {"retry_after", 7}});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FaultKind::Status);
    EXPECT_EQ(f->nth, 2u);
    EXPECT_EQ(f->times, 0u);
    EXPECT_EQ(f->retry_after, 7);
    // With no "bytes" given, a short body falls back to 1, so the rule still withholds something.
    EXPECT_EQ(fault_from_json({{"kind", "short_body"}})->bytes, 1u);
    EXPECT_FALSE(fault_from_json({{"kind", "nonsense"}}));
    // A known kind is not enough: a bad "which", a status of the wrong JSON type and a document
    // that is not an object each give an empty result, so the caller has to test it before use.
    EXPECT_FALSE(fault_from_json({{"kind", "wrong_content_range"}, {"which", "middle"}}));
    EXPECT_FALSE(fault_from_json({{"kind", "status"}, {"status", "x"}}));
    EXPECT_FALSE(fault_from_json(json::array()));
}

// Everything received on one connection until the server closes it.
std::string raw_exchange(int port, const std::string& request) {
    // A plain socket keeps whatever arrived before a cut, where the HTTP client would report just
    // a failed call.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the whole test program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buf[65536];
        // recv gives 0 on an orderly close and a negative value on a reset, and both end the loop
        // with the bytes so far kept. The request must ask for "Connection: close", or the loop
        // would sit waiting on a connection that stays open.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, n);
    }
    ::close(fd);
    // Empty when the server closed without a word, but also when the connect failed or the request
    // was not sent whole.
    return out;
}

class FaultsTest : public StandinTest {
  protected:
    // One object of 100000 bytes; the sizes, ranges and totals expected below are worked out from
    // this number.
    json seed() const override {
        return {{"files", json::array({{{"key", "obj"}, {"size", 100000}, {"seed", 3}}})}};
    }
    std::string path(const std::string& url) { return url.substr(standin().base_url().size()); }
    // Opens a new client, and so a new connection, for each call, so a connection dropped by one
    // fault cannot disturb the next request. The Result is empty when the exchange fails, so read
    // through it only where an answer is expected.
    httplib::Result get(const std::string& p, const std::string& range = {}) {
        httplib::Client cli(standin().base_url());
        cli.set_read_timeout(std::chrono::seconds(10));
        httplib::Headers h;
        if (!range.empty()) h.emplace("Range", range);
        return cli.Get(p, h);
    }
    // Sets just the kind and the path; the other fields keep the defaults of Fault, under which a
    // rule fires on the first matching call and not again.
    Fault fault(FaultKind kind, std::string glob = "/d1/*") {
        Fault f;
        f.kind = kind;
        f.path = std::move(glob);
        return f;
    }
};

TEST_F(FaultsTest, StatusFiresOnExactlyTheScriptedCalls) {
    const auto p = path(standin().sign("obj"));
    struct Case {
        // nth counts from 1 and times is how many calls in a row are hit, 0 meaning every one from
        // there on. With nth 2 and times 2, calls 2 and 3 of the six get 401.
        std::uint64_t nth, times;
        std::vector<int> statuses;  // of six ranged calls
    };
    const std::vector<Case> cases{
        {1, 1, {401, 206, 206, 206, 206, 206}},  // 401 once, then normal
        {3, 1, {206, 206, 401, 206, 206, 206}},
        {2, 2, {206, 401, 401, 206, 206, 206}},
        {4, 0, {206, 206, 206, 401, 401, 401}},
    };
    for (const auto& c : cases) {
        // Counting starts afresh with the rule added below: in the third case nth 2 means the
        // second call of this round, though twelve calls went before it.
        standin().clear_faults();
        auto f = fault(FaultKind::Status);
        f.status = 401;
        f.nth = c.nth;
        f.times = c.times;
        const auto id = standin().add_fault(f);
        std::vector<int> got;
        for (int i = 0; i < 6; ++i)
            got.push_back(get(p, "bytes=0-9")->status);
        EXPECT_EQ(got, c.statuses) << "nth " << c.nth << " times " << c.times;
        // The rule's own tally must agree with what the client saw: nth 4 with times 0 has fired 3
        // times after six calls.
        EXPECT_EQ(standin().faults().fired(id),
                  static_cast<std::uint64_t>(std::ranges::count(c.statuses, 401)));
    }
}

TEST_F(FaultsTest, OnlyMatchingMethodAndPathCount) {
    auto f = fault(FaultKind::Status, "/d1/*");
    f.method = "HEAD";
    f.status = 503;
    standin().add_fault(f);
    const auto p = path(standin().sign("obj"));
    EXPECT_EQ(get(p)->status, 200);             // GET: not this rule
    EXPECT_EQ(get("/elsewhere")->status, 404);  // other path
    httplib::Client cli(standin().base_url());
    // The two GETs above did not use the rule up, so it still fires on this first HEAD, and the
    // second HEAD is answered normally.
    EXPECT_EQ(cli.Head(p)->status, 503);
    EXPECT_EQ(cli.Head(p)->status, 200);
}

TEST_F(FaultsTest, StatusWithBodyHeadersAndRetryAfter) {
    auto f = fault(FaultKind::Status, "*");
    f.status = 429;
    f.body = R"({"error":"too_many_uploads"})";
    f.retry_after = 3;
    f.headers["X-Extra"] = "1";
    standin().add_fault(f);
    const auto res = get("/anything");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(res->body, f.body);
    EXPECT_EQ(res->get_header_value("Retry-After"), "3");
    EXPECT_EQ(res->get_header_value("X-Extra"), "1");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST_F(FaultsTest, Redirect) {
    auto f = fault(FaultKind::Redirect);
    f.location = "https://elsewhere.example/d1/x";
    standin().add_fault(f);
    const auto res = get(path(standin().sign("obj")));
    ASSERT_TRUE(res);
    // httplib follows no redirects unless told to, so the 302 itself comes back and the location
    // is never contacted.
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), f.location);
}

TEST_F(FaultsTest, ConnectionFaultsCutTheAnswer) {
    const auto p = path(standin().sign("obj"));
    // The range asks for 10000 bytes, the length against which the cuts below are measured, and
    // "Connection: close" lets raw_exchange finish.
    const auto request = "GET " + p +
                         " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9999\r\n"
                         "Connection: close\r\n\r\n";
    const auto body_of = [](const std::string& raw) {
        const auto at = raw.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : raw.substr(at + 4);
    };
    struct Case {
        FaultKind kind;
        std::uint64_t bytes;
        // Whether a status line arrives at all, then how many body bytes follow the blank line.
        bool headers;
        std::size_t body;
    };
    // The meaning of bytes depends on the kind: for CloseAfterBytes it is how much of the body is
    // sent, for ShortBody how much is held back (10000 - 10 = 9990), and for LongBody how much is
    // added (10000 + 25 = 10025).
    const std::vector<Case> cases{
        {FaultKind::CloseBeforeHeaders, 0, false, 0},
        {FaultKind::CloseAfterBytes, 1234, true, 1234},
        {FaultKind::CloseAfterBytes, 0, true, 0},
        {FaultKind::ShortBody, 10, true, 9990},
        {FaultKind::LongBody, 25, true, 10025},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.kind)) + " " + std::to_string(c.bytes));
        standin().clear_faults();
        auto f = fault(c.kind);
        f.bytes = c.bytes;
        standin().add_fault(f);
        const auto raw = raw_exchange(standin().port(), request);
        EXPECT_EQ(raw.starts_with("HTTP/1.1 206"), c.headers) << raw.substr(0, 40);
        if (c.headers) {
            // The header keeps announcing the true length, and that mismatch is how a client can
            // tell that the body is wrong.
            EXPECT_NE(raw.find("Content-Length: 10000\r\n"), std::string::npos);
            EXPECT_EQ(body_of(raw).size(), c.body);
        } else {
            EXPECT_TRUE(raw.empty());
        }
        // The next call is whole again.
        EXPECT_EQ(body_of(raw_exchange(standin().port(), request)).size(), 10000u);
    }
    // A client sees the cut as an error, not as a short success.
    standin().clear_faults();
    auto f = fault(FaultKind::ShortBody);
    f.bytes = 1;
    standin().add_fault(f);
    EXPECT_FALSE(get(p, "bytes=0-9999"));
}

TEST_F(FaultsTest, CutRequestDropsTheConnectionWhileTheBodyComesIn) {
    // Far above the cut at 256 KiB, because sent counts what the kernel accepted, not what the
    // server read: the socket buffers can take in more after the server has stopped reading.
    constexpr std::size_t kBody = 16 << 20;
    auto cut = fault(FaultKind::CutRequest, "/u1/*");
    cut.method = "PUT";
    cut.bytes = 256 * 1024;
    standin().add_fault(cut);
    // Rules for the answer do not count the cut call: this one fires on the next PUT.
    auto answer = fault(FaultKind::Status, "/u1/*");
    answer.status = 418;
    standin().add_fault(answer);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(standin().port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string head =
        "PUT /u1/x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    const std::vector<char> chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    while (sent < kBody) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        // Once the server has dropped the connection a send fails, which is the expected way out
        // of this loop.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    char buf[256];
    // Either 0 for a close or -1 for a reset will do; which one comes depends on whether unread
    // data was left when the server closed.
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    EXPECT_LT(sent, kBody);
    EXPECT_LE(got, 0);  // no answer, only the dropped connection

    const auto log = standin().log().find("PUT", "/u1/*");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].route, "cut");
    // A lower bound, not an equality, since the body comes in by pieces and the last one may run
    // past the cut.
    EXPECT_GE(log[0].body_size, cut.bytes);
    EXPECT_LT(log[0].body_size, kBody);
    httplib::Client cli(standin().base_url());
    EXPECT_EQ(cli.Put("/u1/x", "body", "text/plain")->status, 418);
    EXPECT_EQ(fault_from_json({{"kind", "cut_request"}, {"bytes", 5}})->kind,
              FaultKind::CutRequest);
}

TEST_F(FaultsTest, StoreFaultsChangeWhatIsServed) {
    const auto url = standin().sign("obj");
    const auto p = path(url);
    // Fetched before a fault is added, as the reference for the ETag and the bytes.
    const auto plain = get(p, "bytes=10-19");
    ASSERT_TRUE(plain);
    const auto etag = plain->get_header_value("ETag");

    struct Case {
        FaultKind kind;
        std::string which;
        std::int64_t delta;
        std::string content_range;
        bool same_etag;
        int status;
    };
    // The delta is added to a single number of the header: an end of 19 with -2 reads 17, and a
    // total of 100000 with 7 reads 100007. Start and end stay as asked unless they are the one
    // being changed.
    const std::vector<Case> cases{
        {FaultKind::WrongContentRange, "start", 1, "bytes 11-19/100000", true, 206},
        {FaultKind::WrongContentRange, "end", -2, "bytes 10-17/100000", true, 206},
        {FaultKind::WrongContentRange, "total", 5, "bytes 10-19/100005", true, 206},
        {FaultKind::ChangedEtag, "", 0, "bytes 10-19/100000", false, 206},
        {FaultKind::ChangedSize, "", 7, "bytes 10-19/100007", true, 206},
        {FaultKind::Expired, "", 0, "", true, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.kind));
        standin().clear_faults();
        auto f = fault(c.kind);
        // Kinds that have no use for which still get a valid value.
        f.which = c.which.empty() ? "start" : c.which;
        f.delta = c.delta;
        standin().add_fault(f);
        const auto res = get(p, "bytes=10-19");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // The 403 is not a partial answer, so the comparisons of range, ETag and body do not apply
        // to it.
        if (c.status != 206) continue;
        EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
        EXPECT_EQ(res->get_header_value("ETag") == etag, c.same_etag);
        EXPECT_EQ(res->body, plain->body) << "the bytes themselves stay right";
        // Only the scripted call.
        EXPECT_EQ(get(p, "bytes=10-19")->get_header_value("Content-Range"), "bytes 10-19/100000");
    }
}

TEST_F(FaultsTest, ChangedSizeServesTheChangedLength) {
    auto f = fault(FaultKind::ChangedSize);
    // 100000 - 99990 leaves 10 bytes, numbered 0 to 9. The range that starts at 10 therefore lies
    // past the end and gets 416. With times at 0, both requests meet the changed size.
    f.delta = -99990;
    f.times = 0;
    standin().add_fault(f);
    const auto p = path(standin().sign("obj"));
    const auto res = get(p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.size(), 10u);
    EXPECT_EQ(get(p, "bytes=10-")->status, 416);
}

TEST_F(FaultsTest, StallHoldsTheBodyMidway) {
    auto f = fault(FaultKind::Stall);
    f.bytes = 5000;
    // The stall ends when the stand-in stops, so it may far outlast the reader's patience;
    // the reader waits long enough for the first bytes on a loaded machine.
    f.ms = 60000;
    standin().add_fault(f);
    const auto p = path(standin().sign("obj"));
    httplib::Client cli(standin().base_url());
    // A reader that gives up long before the stall ends sees the body stop after the bytes
    // before the stall.
    std::size_t got = 0;
    cli.set_read_timeout(std::chrono::seconds(3));
    // Counts pieces as they arrive, because the call ends in a read timeout and its Result then
    // holds no response to measure.
    const auto res = cli.Get(p, [&](const char*, std::size_t n) {
        got += n;
        return true;
    });
    EXPECT_FALSE(res);
    EXPECT_EQ(got, 5000u);
    // Without the fault, the same reader gets everything.
    cli.set_read_timeout(std::chrono::seconds(10));
    EXPECT_EQ(cli.Get(p)->body.size(), 100000u);
}

TEST_F(FaultsTest, LatencyAndBandwidthStillDeliverTheAnswer) {
    auto lat = fault(FaultKind::Latency, "*");
    lat.ms = 50;
    auto bw = fault(FaultKind::Bandwidth, "*");
    bw.bytes_per_second = 400000;
    auto st = fault(FaultKind::Status, "*");
    st.status = 503;
    standin().add_fault(lat);
    standin().add_fault(bw);
    standin().add_fault(st);  // all three fire on the same call
    const auto p = path(standin().sign("obj"));
    auto res = get(p);
    ASSERT_TRUE(res);
    // The status rule decides the answer, while the other two affect only its timing.
    EXPECT_EQ(res->status, 503);
    bw.nth = 2;
    standin().add_fault(bw);
    res = get(p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), 100000u);
}

TEST_F(FaultsTest, ControlInterfaceScriptsAndReports) {
    httplib::Client cli(standin().base_url());
    auto res = cli.Post("/__standin/faults",
                        R"([{"path":"/d1/*","kind":"status","status":500,"nth":2},
                            {"path":"/nowhere","kind":"latency","ms":1}])",
                        "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto ids = json::parse(res->body)["ids"];
    ASSERT_EQ(ids.size(), 2u);
    const auto p = path(standin().sign("obj"));
    EXPECT_EQ(cli.Get(p)->status, 200);
    EXPECT_EQ(cli.Get(p)->status, 500);
    // The ids come back in the order of the rules sent, so the first belongs to the status rule,
    // which fired on the second of the two GETs.
    EXPECT_EQ(json::parse(cli.Get("/__standin/faults/" + ids[0].dump())->body)["fired"], 1);

    EXPECT_EQ(cli.Post("/__standin/faults", R"({"kind":"bogus"})", "application/json")->status,
              400);
    EXPECT_EQ(cli.Delete("/__standin/faults")->status, 204);
    EXPECT_EQ(cli.Get(p)->status, 200);

    // Objects, signatures and the clock from outside.
    res =
        cli.Post("/__standin/objects", R"({"key":"made","size":10,"seed":1})", "application/json");
    ASSERT_EQ(res->status, 201);
    res = cli.Post("/__standin/sign", R"({"key":"made","ttl":30})", "application/json");
    const auto made = json::parse(res->body)["url"].get<std::string>();
    EXPECT_EQ(cli.Get(path(made))->body.size(), 10u);
    EXPECT_EQ(cli.Post("/__standin/clock", R"({"advance":31})", "application/json")->status, 200);
    EXPECT_EQ(cli.Get(path(made))->status, 403);
}

TEST_F(FaultsTest, RequestLogRecordsCallsWithSecretsFingerprinted) {
    httplib::Client cli(standin().base_url());
    const httplib::Headers h{{"Authorization", "Bearer s3cret-token"},
                             {"apikey", "the-key"},
                             {"X-Orvel-Client", "transfer-mac/0.1.0"}};
    cli.Post("/rest/v1/rpc/thing?x=1", h, R"({"p_a":1})", "application/json");
    cli.Get("/__standin/state");  // control calls are not logged

    const auto log = standin().requests();
    ASSERT_EQ(log.size(), 1u);
    const auto& e = log[0];
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.path, "/rest/v1/rpc/thing");
    EXPECT_EQ(e.query, "x=1");
    EXPECT_EQ(e.body, R"({"p_a":1})");
    // Header lookup ignores case: the name was sent with capitals.
    EXPECT_EQ(e.header("x-orvel-client"), "transfer-mac/0.1.0");
    // The log holds a fingerprint in place of these two values, so a test can still check which
    // one was sent by fingerprinting what it expects.
    EXPECT_EQ(e.header("Authorization"), fingerprint("Bearer s3cret-token"));
    EXPECT_EQ(e.header("apikey"), fingerprint("the-key"));
    EXPECT_NE(fingerprint("a"), fingerprint("b"));

    const auto over_http = json::parse(cli.Get("/__standin/log")->body);
    ASSERT_EQ(over_http.size(), 1u);
    EXPECT_EQ(over_http[0]["path"], "/rest/v1/rpc/thing");
    EXPECT_EQ(over_http.dump().find("s3cret"), std::string::npos);
    EXPECT_EQ(standin().log().find("POST", "/rest/*").size(), 1u);
    EXPECT_EQ(cli.Delete("/__standin/log")->status, 204);
    EXPECT_TRUE(standin().requests().empty());
}

// A route whose handler waits until a test lets it go, so that calls pile up in flight.
std::atomic<std::latch*> gate{nullptr};
const RouteGroup gate_routes{"test-gate", [](Routes& r) {
                                 r.get("/test/gate", [](Call& c) {
                                     if (auto* g = gate.load()) g->arrive_and_wait();
                                     c.json(200, {{"ok", true}});
                                 });
                             }};

TEST_F(FaultsTest, CountsCallsInFlightPerRoute) {
    constexpr int kCalls = 6;
    // No handler returns until six have arrived, so the highest count in flight has to be 6. This
    // needs a server that runs six handlers at once; with fewer, the calls would wait for each
    // other.
    std::latch all(kCalls);
    gate = &all;
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i) {
        callers.emplace_back([this] {
            httplib::Client cli(standin().base_url());
            EXPECT_EQ(cli.Get("/test/gate")->status, 200);
        });
    }
    // Destroying the jthreads joins them. It has to come before the gate is cleared: a late
    // handler that found null would not arrive, and the others would wait on.
    callers.clear();
    gate = nullptr;
    EXPECT_EQ(standin().log().max_in_flight("GET /test/gate"), static_cast<unsigned>(kCalls));
    EXPECT_EQ(standin().log().in_flight().at("GET /test/gate").now, 0u);
    httplib::Client cli(standin().base_url());
    const auto j = json::parse(cli.Get("/__standin/inflight")->body);
    EXPECT_EQ(j["GET /test/gate"]["max"], kCalls);
}

// Settling waits out a call that is still being served, and gives up at its limit.
TEST_F(FaultsTest, SettleWaitsForTheCallsBeingServed) {
    std::latch release(2);  // the handler's arrival and the test's
    gate = &release;
    std::jthread caller([this] {
        httplib::Client cli(standin().base_url());
        EXPECT_EQ(cli.Get("/test/gate")->status, 200);
    });
    // Looks for the entry before calling at(), which throws for a route not in the map yet.
    const auto serving = [this] {
        const auto f = standin().log().in_flight();
        return f.contains("GET /test/gate") && f.at("GET /test/gate").now == 1;
    };
    // Without this wait, settle could run before the call had reached the server and find nothing
    // to wait for.
    while (!serving())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The handler has taken one of the latch's two counts and is held there, so the call cannot
    // end within the limit of one second.
    EXPECT_FALSE(standin().log().settle(std::chrono::milliseconds(50), std::chrono::seconds(1)));
    // Takes the last count, from 1 to 0, and frees the handler without blocking the test.
    release.count_down();
    EXPECT_TRUE(standin().log().settle(std::chrono::milliseconds(50)));
    EXPECT_EQ(standin().log().in_flight().at("GET /test/gate").now, 0u);
    // Joined while the latch is still in scope and the gate still set, so the handler is done with
    // both before they go.
    caller.join();
    gate = nullptr;
}

}  // namespace
}  // namespace testkit
