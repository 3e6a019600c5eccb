// Ranged reads against the stand-in's object store: the Content-Range parser and how every
// answer of a server is classified.
#include "drive/cache/remote.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "drive/cache/tests/fixture.h"
#include "testkit/support.h"

namespace tundro::cache {
namespace {

using Kind = FetchError::Kind;

// Both ends of a range are inclusive and a total of "*" parses as no total. Leading spaces and a
// single plus sign are accepted, while the unit must be lower case and followed by a space. The
// start 18446744073709551616 is 2^64, one more than 64 bits hold, and must be refused rather than
// wrap to 0.
TEST(ContentRange, Parses) {
    struct Case {
        std::optional<std::string_view> header;
        std::optional<ContentRange> want;
    };
    const Case cases[] = {
        {"bytes 0-1048575/4194304", ContentRange{0, 1048575, 4194304}},
        {"bytes 0-1048575/*", ContentRange{0, 1048575, std::nullopt}},
        {"  bytes +5-9/10 ", ContentRange{5, 9, 10}},
        {"bytes 5-9", std::nullopt},
        {"bytes=5-9/10", std::nullopt},
        {"bytes -9/10", std::nullopt},
        {"bytes 5-9/", std::nullopt},
        {"Bytes 5-9/10", std::nullopt},
        {"bytes 5-9/1x", std::nullopt},
        {"bytes ++5-9/10", std::nullopt},
        {"bytes 18446744073709551616-9/10", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_content_range(c.header), c.want) << c.header.value_or("(absent)");
    }
}

// Runs range_get against one stored object of four blocks. The stats and the ETag slot belong to
// the fixture, so successive reads within a test share them: the tag kept from one answer is what
// the next is checked against.
class RangeGet : public testkit::StandinTest {
  protected:
    // 4,194,304 bytes, the total that the handwritten Content-Range headers below must name to be
    // taken as the same file.
    static constexpr std::uint64_t kSize = 4 * kBlock;

    void SetUp() override {
        StandinTest::SetUp();
        standin().store().put_generated("f", kSize, 7);
        url_ = standin().sign("f");
        // A loaded machine can pause a healthy answer for a second or more: only the tests of
        // stalls shorten the wait, with holds well past it.
        client_.emplace(std::chrono::seconds(30));
    }

    // The end is inclusive, as in a Range header: 0 to 9 gives ten bytes.
    std::string expected(std::uint64_t start, std::uint64_t end) {
        std::string out(end - start + 1, '\0');
        standin().store().object("f")->read(start, out);
        return out;
    }

    // Without a consumer the pieces are collected and copied to body, even when the read fails
    // part way. With one, the pieces go only to it and body would come back empty.
    Fetched get(std::uint64_t start, std::uint64_t end, std::string* body = nullptr,
                const Consumer& consumer = {}) {
        std::string got;
        auto r = range_get(*client_, stats_, url_, start, end, kSize, etag_, {},
                           consumer ? consumer : Consumer([&](std::string_view p) {
                               // False asks for more; true would end the read as Cancelled.
                               got.append(p);
                               return false;
                           }));
        if (body != nullptr) *body = got;
        return r;
    }

    std::optional<RangeClient> client_;
    Stats stats_;
    EtagSlot etag_;
    std::string url_;
};

// The range starts past block 0, so a server or client that ignored the start would return other
// bytes. Three blocks arrive through a single request.
TEST_F(RangeGet, ReadsTheRangeAndCounts) {
    std::string body;
    ASSERT_TRUE(get(kBlock, 4 * kBlock - 1, &body));
    EXPECT_EQ(body, expected(kBlock, 4 * kBlock - 1));
    EXPECT_EQ(stats_.http_requests, 1u);
    EXPECT_EQ(stats_.http_bytes, 3 * kBlock);
    EXPECT_TRUE(etag_.lock()->has_value());
    const auto log = standin().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Range"), "bytes=1048576-4194303");
}

// Every answer of a server that is not exactly the asked range of the same file.
TEST_F(RangeGet, ClassifiesFailures) {
    using testing::download_answer;
    using testkit::Fault;
    using testkit::FaultKind;
    const auto status = [](int st) { return download_answer(st); };
    const auto fault = [](FaultKind k, auto&& set) { return testing::download_fault(k, set); };
    struct Case {
        std::string name;
        Fault fault;
        Kind kind;
        std::string text;
    };
    const auto none = [](Fault&) {};
    // Transient and Permanent part the answers by whether the same range could still succeed
    // later. A 401 is reported with the text of a 403. Where a body is cut, the text gives the
    // bytes received and the length asked, here one block: 1,048,576.
    const Case cases[] = {
        {"200 ignoring Range", status(200), Kind::Permanent,
         "200 where a range was asked (bad_range)"},
        {"401", status(401), Kind::Transient, "403"},
        {"403", status(403), Kind::Transient, "403"},
        {"404", status(404), Kind::Permanent, "gone (404)"},
        {"416", status(416), Kind::Permanent, "size changed (416)"},
        {"408", status(408), Kind::Transient, "408 Request Timeout"},
        {"429", status(429), Kind::Transient, "429 Too Many Requests"},
        {"503", status(503), Kind::Transient, "503 Service Unavailable"},
        {"599", status(599), Kind::Transient, "599"},
        {"402", status(402), Kind::Permanent, "refused (402)"},
        {"wrong start", fault(FaultKind::WrongContentRange, [](Fault& f) { f.which = "start"; }),
         Kind::Permanent, "wrong Content-Range"},
        {"wrong end", fault(FaultKind::WrongContentRange, [](Fault& f) { f.which = "end"; }),
         Kind::Permanent, "wrong Content-Range"},
        {"wrong total", fault(FaultKind::WrongContentRange, [](Fault& f) { f.which = "total"; }),
         Kind::Permanent, "wrong Content-Range"},
        {"206 without Content-Range", status(206), Kind::Permanent, "wrong Content-Range"},
        {"cut at N bytes", fault(FaultKind::CloseAfterBytes, [](Fault& f) { f.bytes = 100; }),
         Kind::Transient, "cut short at 100 of 1048576"},
        {"206 shorter than its range",
         download_answer(206, std::string(20, 'z'), {{"Content-Range", "bytes 0-1048575/4194304"}}),
         Kind::Transient, "cut short at 20 of 1048576"},
        {"stall between pieces",
         fault(FaultKind::Stall,
               [](Fault& f) {
                   // The stall begins after 1000 bytes have arrived, so it is the wait between
                   // pieces that runs out, not the wait for the head.
                   f.bytes = 1000;
                   f.ms = 5000;
               }),
         Kind::Transient, "stalled"},
        {"slow head", fault(FaultKind::Latency, [](Fault& f) { f.ms = 6000; }), Kind::Transient,
         "no answer"},
        {"changed ETag", fault(FaultKind::ChangedEtag, none), Kind::Permanent,
         "the file changed (ETag)"},
    };
    // Replaces the fixture's 30 s client; at that setting the 5 s stall and the 6 s head would
    // both be waited out and succeed.
    client_.emplace(std::chrono::seconds(1));  // the head may take 2 s
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before the priming read, which must get a healthy answer whatever the previous
        // case left behind.
        standin().clear_faults();
        // An empty slot makes the one-byte read below store the current tag. Without that stored
        // tag, the changed ETag would be accepted as the first one seen.
        etag_.lock()->reset();
        ASSERT_TRUE(get(0, 0));  // the first tag seen
        standin().add_fault(c.fault);
        const auto r = get(0, kBlock - 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.text);
    }
}

// The header matches the ten bytes asked, so it passes the range check and only the count of the
// 20 body bytes can give the surplus away. Unlike a short body, this is Permanent.
TEST_F(RangeGet, BodyLongerThanTheRangeIsRefused) {
    // A 206 whose own length says more than was asked.
    standin().add_fault(testing::download_answer(206, std::string(20, 'z'),
                                                 {{"Content-Range", "bytes 0-9/4194304"}}));
    const auto r = get(0, 9);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Permanent);
    EXPECT_EQ(r.error().text, "more bytes than asked");
}

TEST_F(RangeGet, EtagKeptFromFirstAnswer) {
    ASSERT_TRUE(get(0, 9));
    // A copy of the slot's value, so that a later change to the slot would show in the comparison.
    const auto first = *etag_.lock();
    // An answer without an ETag passes and leaves the slot alone.
    standin().add_fault(testing::download_answer(206, std::string(10, 'z'),
                                                 {{"Content-Range", "bytes 0-9/4194304"}}));
    EXPECT_TRUE(get(0, 9));
    EXPECT_EQ(*etag_.lock(), first);
}

TEST_F(RangeGet, ConsumerStopsTheRead) {
    int pieces = 0;
    // True on the first piece stops the read; a count still at 1 afterwards shows that no further
    // piece was delivered.
    const auto r = get(0, kSize - 1, nullptr, [&](std::string_view) { return ++pieces == 1; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Cancelled);
    EXPECT_EQ(pieces, 1);
}

// Stop is requested before the call, so the token alone must end the read. It calls range_get
// directly because get passes an empty token.
TEST_F(RangeGet, CancelledByToken) {
    std::stop_source stop;
    stop.request_stop();
    std::string got;
    const auto r = range_get(*client_, stats_, url_, 0, 9, kSize, etag_, stop.get_token(),
                             [&](std::string_view) { return false; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Cancelled);
}

TEST(RangeGetOffline, RefusedConnectionIsOffline) {
    // A port that was just free and is closed again.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, which lets the kernel pick a free one; getsockname then reads
    // back which. The socket never listens, and once it is closed a connection to that port is
    // refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const RangeClient client(std::chrono::milliseconds(300));
    Stats stats;
    EtagSlot etag;
    const auto r =
        range_get(client, stats, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/d1/x",
                  0, 9, 10, etag, {}, [](std::string_view) { return false; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Offline);
    EXPECT_EQ(r.error().text, "could not connect");
    // An attempt counts as a request even when no connection was made.
    EXPECT_EQ(stats.http_requests, 1u);
}

}  // namespace
}  // namespace tundro::cache
