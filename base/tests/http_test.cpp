/*
 * Exercises the HTTP client end to end against servers that run inside the test process on
 * loopback, and checks both what the client returns and what reached the server. Ordinary answers
 * come from TestServer, often through echo, which reports the request back as JSON; heads and
 * hang-ups that call for exact control come from RawServer and ScriptedServer, which write to
 * plain sockets from a thread of their own. A typical test starts a server, builds a client, sends
 * a request and examines the response or the error's kind and status. Handlers run on server
 * threads and may hold references to test locals, so those locals are declared before the server
 * that uses them.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "testkit/http_server.h"
#include "testkit/scratch.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testkit::TestServer;
using json = nlohmann::json;

// Repeatable lowercase filler. Since 7 shares no factor with 26, the letters run through the whole
// alphabet before repeating, and i / 251 moves the cycle on by one letter every 251 bytes, so that
// lost or swapped chunks are likely to show. Indexes 0, 1, 2 give a, h, o; index 251 gives (1757 +
// 1) % 26 = 16, which is q.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

// Describes what reached the server, so tests can see what the client sent.
void echo(const httplib::Request& req, httplib::Response& res) {
    // The reply is JSON, and dump() throws on strings that are not UTF-8, so requests sent here
    // must carry UTF-8 text.
    json headers = json::object();
    for (const auto& [name, value] : req.headers) {
        // The server library adds these four entries itself to describe the connection; the client
        // never sent them.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        // Names are lowercased so that tests can look them up by one fixed key, whatever case was
        // sent.
        std::string lower = name;
        // The cast matters: tolower is undefined for negative values, which a plain char may hold.
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Assignment overwrites, so a header sent more than once shows up here with one value
        // only.
        headers[lower] = value;
    }
    res.set_content(
        json{{"method", req.method}, {"path", req.path}, {"body", req.body}, {"headers", headers}}
            .dump(),
        "application/json");
}

// One handler for each method, so a request whose method was changed on the way still gets an
// answer and the difference shows in the echoed "method".
void echo_routes(httplib::Server& s) {
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Patch("/echo", echo);
    s.Delete("/echo", echo);
}

TEST(HttpHeaders, LookupIgnoresCaseAndKeepsEveryValue) {
    HttpHeaders h;
    h.add("Set-Cookie", "a=1");
    h.add("set-cookie", "b=2");
    h.add("Content-Type", "text/plain");
    // With several values under one name, get() gives the one added first.
    EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.all("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_FALSE(h.get("Location"));
    // set() replaces what is stored under the name in any case, unlike add(), which keeps the
    // older values beside the new one.
    h.set("content-type", "application/json");
    EXPECT_EQ(h.all("Content-Type"), (std::vector<std::string_view>{"application/json"}));
    h.remove("SET-cookie");
    EXPECT_FALSE(h.contains("Set-Cookie"));
}

TEST(HttpAddress, RedactedOriginKeepsNoPathQueryOrUser) {
    // The host comes back in lower case and the scheme's default port is written out, here 443 for
    // https; user, path, query and fragment are gone.
    EXPECT_EQ(redacted_origin("https://user:pw@Files.Example.com/d1/secret?sig=abc#x"),
              "https://files.example.com:443");
    EXPECT_EQ(redacted_origin("http://127.0.0.1:8080/a?b"), "http://127.0.0.1:8080");
    // An address that cannot be parsed gives a fixed text, so that none of the input leaks through
    // this path.
    EXPECT_EQ(redacted_origin("not a url"), "(bad address)");
    // Both ends are inclusive: 0-0 asks for one byte, and the second range is 2097151 - 1048576 +
    // 1 = 1048576 bytes long.
    EXPECT_EQ(byte_range(0, 0), "bytes=0-0");
    EXPECT_EQ(byte_range(1048576, 2097151), "bytes=1048576-2097151");
}

TEST(Http, AnswersWithStatusHeadersAndBody) {
    TestServer server([](httplib::Server& s, TestServer&) {
        s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            // In the server library set_header adds rather than replaces, so this sends two
            // X-Multi lines.
            res.set_header("X-Multi", "one");
            res.set_header("X-Multi", "two");
            res.set_content("hello", "text/plain");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{\"code\":\"gone\"}", "application/json");
        });
    });
    const HttpClient client(HttpOptions{.user_agent = "transfer-test/1"});

    auto ok = client.send(get(server.url("/hello")));
    // This is ASSERT, not EXPECT, because the lines below dereference the result. The streamed
    // part is evaluated only on failure, so error() is never asked of a successful result.
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "hello");
    EXPECT_EQ(ok->headers.get("content-type"), "text/plain");
    EXPECT_EQ(ok->headers.all("x-multi"), (std::vector<std::string_view>{"one", "two"}));
    // Without a redirect the effective address is the requested one, unchanged.
    EXPECT_EQ(ok->effective_url, server.url("/hello"));

    // Any status is an answer; the caller judges it.
    auto missing = client.send(get(server.url("/missing")));
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "{\"code\":\"gone\"}");

    // The library answers HEAD through the GET handler: it announces the five bytes of "hello" but
    // sends none. The client must not wait for them.
    HttpRequest head = get(server.url("/hello"));
    head.method = "HEAD";
    auto headed = client.send(head);
    ASSERT_TRUE(headed) << headed.error().message();
    EXPECT_EQ(headed->status, 200);
    EXPECT_EQ(headed->headers.get("Content-Length"), "5");
    EXPECT_EQ(headed->body, "");
}

TEST(Http, SendsMethodHeadersAndBody) {
    TestServer server([](httplib::Server& s, TestServer&) { echo_routes(s); });
    const HttpClient client(HttpOptions{.user_agent = "transfer-test/1"});

    struct Case {
        std::string method;
        HttpBody body;
        // Empty means that the test adds no Content-Type and expects none to arrive.
        std::optional<std::string> content_type;
        std::string want_body;
    };
    // A body of {} is no body at all, while std::string() is a body of zero bytes; both must reach
    // the server as an empty string.
    const std::vector<Case> cases = {
        {"GET", {}, {}, ""},
        {"DELETE", {}, {}, ""},
        {"POST", std::string("a=1"), "application/x-www-form-urlencoded", "a=1"},
        {"POST", std::string(), {}, ""},
        {"PUT", std::string("raw bytes"), {}, "raw bytes"},
        {"PATCH", std::string("{\"x\":1}"), "application/json", "{\"x\":1}"},
    };
    for (const auto& c : cases) {
        // Names the case in any failure below, since the assertions are the same for each pass of
        // the loop.
        SCOPED_TRACE(c.method);
        HttpRequest r = get(server.url("/echo"));
        r.method = c.method;
        r.body = c.body;
        r.headers.add("X-Orvel-Client", "transfer-mac/0.1.0");
        if (c.content_type) r.headers.add("Content-Type", *c.content_type);
        auto res = client.send(r);
        ASSERT_TRUE(res) << res.error().message();
        const auto seen = json::parse(res->body);
        EXPECT_EQ(seen["method"], c.method);
        EXPECT_EQ(seen["body"], c.want_body);
        EXPECT_EQ(seen["headers"]["x-orvel-client"], "transfer-mac/0.1.0");
        EXPECT_EQ(seen["headers"]["user-agent"], "transfer-test/1");
        // libcurl adds neither its form content type nor "Expect: 100-continue" on its own.
        EXPECT_EQ(seen["headers"].value("content-type", "none"), c.content_type.value_or("none"));
        EXPECT_FALSE(seen["headers"].contains("expect"));
    }

    // set_json_body has to supply the content type along with the body, as no header is added by
    // hand here.
    HttpRequest r = get(server.url("/echo"));
    r.method = "POST";
    ASSERT_TRUE(set_json_body(r, json{{"p_id", "abc"}}));
    auto res = client.send(r);
    ASSERT_TRUE(res) << res.error().message();
    const auto seen = json::parse(res->body);
    EXPECT_EQ(seen["headers"]["content-type"], "application/json");
    // The sent JSON arrives as a string inside the echo's own JSON, so it is parsed a second time.
    // Comparing parsed values leaves spacing out of the test.
    EXPECT_EQ(json::parse(seen["body"].get<std::string>()), (json{{"p_id", "abc"}}));

    // A name holding a byte that is no UTF-8 is an error value, not an exception.
    HttpRequest bad = get(server.url("/echo"));
    // The JSON library throws when it serialises such a string, so the helper has to turn that
    // into its error result.
    const auto refused = set_json_body(bad, json{{"name", "clip\xFF.mov"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::other);
    // The failed call leaves the request as it was, with no body set.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(bad.body));
}

TEST(Http, RefusesMalformedRequestsBeforeSending) {
    // Atomic because the handler runs on a server thread while the test reads the count.
    std::atomic<int> hits = 0;
    TestServer server([&](httplib::Server& s, TestServer&) {
        s.Get("/echo", [&](const httplib::Request& req, httplib::Response& res) {
            ++hits;
            echo(req, res);
        });
    });
    const HttpClient client(HttpOptions{});

    // The line break inside the value would end this header and start another one of its own,
    // X-Admin.
    HttpRequest injected = get(server.url("/echo"));
    injected.headers.add("X-Token", "abc\r\nX-Admin: yes");
    // A space is not allowed in a header name.
    HttpRequest bad_name = get(server.url("/echo"));
    bad_name.headers.add("X Token", "abc");
    // A method with spaces and a line break would write a request line of its own choosing.
    HttpRequest bad_method = get(server.url("/echo"));
    bad_method.method = "GET /other HTTP/1.1\r\n";
    const std::vector<HttpRequest> cases = {injected, bad_name, bad_method,
                                            get("ftp://127.0.0.1/file"), get("no address at all")};
    for (const auto& r : cases) {
        auto res = client.send(r);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().kind, HttpErrorKind::other) << res.error().message();
        // Here the caller's own request was bad. The flag is for redirects the client declined,
        // and both cases share the kind "other", so only the flag tells them apart.
        EXPECT_FALSE(res.error().refused_redirect) << res.error().message();
    }
    EXPECT_EQ(hits, 0);
}

TEST(Http, StreamsARequestBodyFromASource) {
    TestServer server([](httplib::Server& s, TestServer&) {
        s.Put("/upload", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body == pattern(5 * 1024 * 1024 + 17) ? "same" : "different",
                            "text/plain");
        });
    });
    const HttpClient client(HttpOptions{});
    // The extra 17 bytes keep the length off any round buffer size, so the last read is a short
    // one.
    const std::string data = pattern(5 * 1024 * 1024 + 17);

    // Builds a source that hands out data until fail_after bytes are gone, then either reports an
    // early end or an error. The offset is held by shared_ptr, so copies of the callback advance
    // one position together; data is held by reference and has to outlive the request.
    const auto source_of = [&](std::size_t fail_after, bool end_early) {
        auto offset = std::make_shared<std::size_t>(0);
        return BodySource{.length = data.size(),
                          .read = [&data, offset, fail_after,
                                   end_early](std::span<char> buf) -> std::optional<std::size_t> {
                              // Checked only at the start of a read, so the last good read may
                              // pass fail_after by part of a buffer. With fail_after equal to the
                              // full length, a client that read again after the last byte would
                              // meet the failure.
                              if (*offset >= fail_after) {
                                  // Zero means the data has ended, while nullopt means that
                                  // reading it failed.
                                  if (end_early) return 0;
                                  return std::nullopt;
                              }
                              const auto n = std::min(buf.size(), data.size() - *offset);
                              std::copy_n(data.data() + *offset, n, buf.data());
                              *offset += n;
                              return n;
                          }};
    };

    HttpRequest r = get(server.url("/upload"));
    r.method = "PUT";
    r.body = source_of(data.size(), false);
    auto res = client.send(r);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "same");

    // A source that fails, or ends before its announced length, fails the request.
    for (const bool end_early : {false, true}) {
        // Stops at about 1 MiB of the announced 5 MiB + 17. Each pass needs a new source, because
        // the offset of a used one stays where it ended.
        r.body = source_of(1024 * 1024, end_early);
        auto failed = client.send(r);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, HttpErrorKind::other) << failed.error().message();
    }
}

TEST(Http, ReadsByteRanges) {
    const std::string data = pattern(32768);
    TestServer server([&](httplib::Server& s, TestServer&) {
        // The handler always offers the whole body; the server library cuts out the requested
        // range and turns the status into 206.
        s.Get("/data", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(data, "application/octet-stream");
        });
    });
    const HttpClient client(HttpOptions{});

    struct Case {
        // Both offsets are inclusive, as in the Range header.
        std::uint64_t first, last;
    };
    // The first byte alone, a stretch in the middle, the last byte alone, and the whole body,
    // which is still a 206 because a range was asked for.
    for (const auto c : {Case{0, 0}, Case{100, 199}, Case{32767, 32767}, Case{0, 32767}}) {
        HttpRequest r = get(server.url("/data"));
        r.headers.add("Range", byte_range(c.first, c.last));
        auto res = client.send(r);
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->status, 206);
        // The + 1 follows from the inclusive end: 100 to 199 is 100 bytes.
        EXPECT_EQ(res->body, data.substr(c.first, c.last - c.first + 1));
        EXPECT_EQ(res->headers.get("Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/32768");
    }
}

TEST(Http, SinkReceivesTheBodyInPiecesAndMayStop) {
    const std::string data = pattern(8 * 1024 * 1024);
    TestServer server([&](httplib::Server& s, TestServer&) {
        s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(data, "application/octet-stream");
        });
    });
    const HttpClient client(HttpOptions{});

    std::string got;
    int pieces = 0;
    long head_status = 0;
    // Each callback returns true to go on and false to stop the transfer.
    const BodySink gather{.on_head =
                              [&](const HttpResponse& head) {
                                  head_status = head.status;
                                  return true;
                              },
                          .on_data =
                              [&](std::string_view piece) {
                                  ++pieces;
                                  got.append(piece);
                                  return true;
                              }};
    auto res = client.send(get(server.url("/big")), gather);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(head_status, 200);
    // 8 MiB has to be handed over in parts; a single piece would mean that the client had gathered
    // the whole body first.
    EXPECT_GT(pieces, 1);
    // What goes to the sink is not kept in the response as well.
    EXPECT_EQ(res->body, "");
    // Compared inside EXPECT_TRUE so that a failure does not print 8 MiB of text twice.
    EXPECT_TRUE(got == data);

    // Stopping at the head succeeds with the head alone; stopping in the body is a cancel.
    bool data_seen = false;
    // The assignment in on_data both records the call and yields true, so only on_head can be what
    // stops this transfer.
    auto head_only =
        client.send(get(server.url("/big")),
                    BodySink{.on_head = [](const HttpResponse&) { return false; },
                             .on_data = [&](std::string_view) { return data_seen = true; }});
    ASSERT_TRUE(head_only) << head_only.error().message();
    EXPECT_EQ(head_only->status, 200);
    EXPECT_EQ(head_only->headers.get("Content-Length"), std::to_string(data.size()));
    EXPECT_FALSE(data_seen);

    // on_head is left unset, which lets the transfer go on to the body.
    auto stopped = client.send(get(server.url("/big")),
                               BodySink{.on_data = [](std::string_view) { return false; }});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpErrorKind::cancelled);
    // The head had arrived before the stop, so its status is kept in the error.
    EXPECT_EQ(stopped.error().status, 200);

    // The pool stays usable after transfers that were stopped halfway.
    auto again = client.send(get(server.url("/big")));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->body.size(), data.size());
}

// Answers one connection with a fixed head the server library could not write, then closes.
class RawServer {
  public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
    // socket listens before the constructor returns, so a client may connect at once: the
    // connection waits in the queue until the thread accepts it.
    explicit RawServer(std::string answer) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when fd_ and port_ already have their final values, as the thread reads
        // fd_ without a lock.
        thread_ = std::jthread([this, answer = std::move(answer)] {
            const int peer = ::accept(fd_, nullptr, nullptr);
            if (peer < 0) return;
            std::string request;
            char buf[4096];
            // The request is read to its blank line before answering, because closing a socket
            // with unread input can reset the connection and lose the answer. Searching the
            // gathered text finds the blank line even when two reads split it.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::read(peer, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            (void)!::write(peer, answer.data(), answer.size());
            ::close(peer);
        });
    }
    // The shutdown wakes a thread still waiting in accept, which happens when no client ever
    // connected; without it the join would never end.
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // Assigning an empty jthread joins the old one. This comes before the close so that the
        // thread cannot use a descriptor number that was given up and handed out again.
        thread_ = {};
        ::close(fd_);
    }
    // The thread holds this and the destructor closes fd_, so a copy would close the same
    // descriptor twice.
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    [[nodiscard]] std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/";
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::jthread thread_;
};

TEST(Http, FoldedHeaderLinesAreJoinedAndInterimHeadsLeftOut) {
    // One write carries two heads: an interim 100 with a header of its own, then the real answer.
    // The closing header fits a server that answers a single connection once.
    const RawServer server(
        "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
        "HTTP/1.1 200 OK\r\nX-Folded: first\r\n  second\r\n third\r\nX-Plain:  value \r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\nok");
    const HttpClient client(HttpOptions{});
    auto res = client.send(get(server.url()));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
    // Each line break, with the blanks that follow it, becomes one space: two blanks stood before
    // "second" and one before "third".
    EXPECT_EQ(res->headers.get("X-Folded"), "first second third");
    // The blanks on both sides of the value are trimmed.
    EXPECT_EQ(res->headers.get("x-plain"), "value");
    EXPECT_FALSE(res->headers.contains("X-Interim"));
}

// A port that nothing listens on: bound for a moment, then closed.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // Nothing reserves the number once the socket is closed, so it should be used straight away.
    return ntohs(addr.sin_port);
}

// Routes whose answers stop before they are complete.
void slow_routes(httplib::Server& s, TestServer& t) {
    // The library sends the head only after the handler returns, so while hold() blocks the client
    // has received nothing, not even a status. The tests count on it blocking until the client has
    // given up.
    s.Get("/no-head", [&t](const httplib::Request&, httplib::Response& res) {
        t.hold();
        res.set_content("late", "text/plain");
    });
    s.Get("/stall", [&t](const httplib::Request&, httplib::Response& res) {
        // With a chunked answer the head and the first piece go out before the hold, so here the
        // client already knows status 200 when the data stops. Returning false ends the answer
        // without the final chunk.
        res.set_chunked_content_provider("application/octet-stream",
                                         [&t](std::size_t, httplib::DataSink& sink) {
                                             // 11 is the length of "first piece".
                                             sink.write("first piece", 11);
                                             t.hold();
                                             return false;
                                         });
    });
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
        // Promises 1000 bytes and delivers 100, so the connection ends 900 bytes short.
        res.set_content_provider(1000, "application/octet-stream",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write(std::string(100, 'x').data(), 100);
                                     return false;  // closes the connection
                                 });
    });
}

TEST(Http, TimeLimitsEndTransfersAsTimeouts) {
    struct Case {
        std::string name;
        HttpOptions options;
        std::string path;
        // The status expected in the error: that of the head if it came before the limit struck,
        // otherwise 0.
        long status_kept;
    };
    // Each limit is tried against a route that would otherwise hang. The request and stall limits
    // are tried both before the head and in the body. In the last case the head arrives well
    // within its 5 s, so it is the 200 ms stall limit that ends the transfer, with 200 kept.
    const std::vector<Case> cases = {
        {"head", {.head_timeout = 200ms}, "/no-head", 0},
        {"whole request before head", {.request_timeout = 200ms}, "/no-head", 0},
        {"whole request in body", {.request_timeout = 200ms}, "/stall", 200},
        {"stall before head", {.stall_timeout = 200ms}, "/no-head", 0},
        {"stall in body", {.head_timeout = 5s, .stall_timeout = 200ms}, "/stall", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a server and a client of its own, so a handler still held from one case
        // cannot disturb the next.
        TestServer server(slow_routes);
        const HttpClient client(c.options);
        auto res = client.send(get(server.url(c.path)));
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().kind, HttpErrorKind::timeout) << res.error().message();
        EXPECT_EQ(res.error().status, c.status_kept);
    }
}

TEST(Http, StopTokenCancelsAStalledTransfer) {
    for (const std::string path : {"/no-head", "/stall"}) {
        SCOPED_TRACE(path);
        TestServer server(slow_routes);
        const HttpClient client(HttpOptions{});
        std::stop_source stop;
        // Set by the test thread and polled by the canceller, hence atomic. It is declared before
        // the canceller, as is the stop source, so both outlive that thread even if an assertion
        // leaves the loop early.
        std::atomic<bool> started = false;
        std::jthread canceller([&] {
            while (!started)
                std::this_thread::sleep_for(1ms);
            // Time for the request to get under way and, on /stall, for the head and first piece
            // to arrive, which the status check below depends on.
            std::this_thread::sleep_for(100ms);
            stop.request_stop();
        });
        started = true;
        // The empty sink picks the overload that takes both a sink and a token; the call after the
        // loop uses the one with a token alone.
        auto res = client.send(get(server.url(path)), BodySink{}, stop.get_token());
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().kind, HttpErrorKind::cancelled) << res.error().message();
        // /stall had sent its head before the stop; /no-head had sent nothing.
        EXPECT_EQ(res.error().status, path == "/stall" ? 200 : 0);
    }

    // A token stopped beforehand sends nothing.
    TestServer server(slow_routes);
    const HttpClient client(HttpOptions{});
    std::stop_source stop;
    stop.request_stop();
    auto res = client.send(get(server.url("/no-head")), stop.get_token());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::cancelled);
}

TEST(Http, FailuresToConnectAndShortBodies) {
    TestServer server(slow_routes);
    const HttpClient client(HttpOptions{});

    auto short_body = client.send(get(server.url("/short")));
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.error().kind, HttpErrorKind::cut_off) << short_body.error().message();
    EXPECT_EQ(short_body.error().status, 200);
    // The error also keeps the headers of the head that arrived, so a caller can compare the
    // promised length with what it got.
    EXPECT_EQ(short_body.error().headers.get("Content-Length"), "1000");

    // A port that was free a moment ago: nothing listens there.
    const int closed_port = free_port();
    // Stands in the query of an address that cannot be reached, to show that neither the query nor
    // the path ends up in the error's description, which may be logged.
    const std::string secret = "sig=TOPSECRET";
    auto refused =
        client.send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/d1/file?" + secret));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::connect) << refused.error().message();
    EXPECT_EQ(refused.error().description.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(refused.error().description.find("/d1/"), std::string::npos);
}

// A server of plain sockets that plays one script per connection, in the order they come.
class ScriptedServer {
  public:
    using Script = std::function<void(int fd)>;
    // One thread plays the scripts one after another, so the next connection is accepted only when
    // the script before it has returned; until then it waits in the listen queue. A connection
    // beyond the last script is never accepted.
    explicit ScriptedServer(std::vector<Script> scripts) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this, scripts = std::move(scripts)] {
            for (const auto& script : scripts) {
                const int peer = ::accept(fd_, nullptr, nullptr);
                if (peer < 0) return;
                // Kept open until the destructor, so the client sees only what the script did to
                // the connection and not a close when the script returns.
                peers_.push_back(peer);
                script(peer);
            }
        });
    }
    ~ScriptedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown above ends a waiting accept but not a script that is blocked reading from a
        // client. Such a script returns once the client closes its end, so tests declare the
        // server before the client, which is then destroyed first.
        thread_ = {};
        for (const int peer : peers_)
            ::close(peer);
        ::close(fd_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    [[nodiscard]] std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/up";
    }

    // Reads one request's head and then `body` bytes of its body (all of it when npos);
    // returns the body bytes read, or nothing when the connection ended first.
    static std::optional<std::string> read_request(int fd, std::size_t body = std::string::npos) {
        // Local to this call: nothing read past the request is carried over to the next one, so a
        // connection must bring its requests one at a time.
        std::string in;
        char buf[64 * 1024];
        std::size_t end = std::string::npos;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const auto n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            in.append(buf, static_cast<std::size_t>(n));
        }
        // Matches this exact spelling; 16 is the length of "Content-Length: ". The number ends at
        // the line break, where stoull stops. Without the header the body counts as empty.
        const auto at = in.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoull(in.substr(at + 16));
        // The read that completed the head may already have brought the start of the body.
        std::string got = in.substr(end + 4);
        // With npos this is the whole body; asked for 1 MiB of a 16 MiB body, it is 1 MiB.
        const std::size_t want = std::min(body, length);
        while (got.size() < want) {
            // Capped at what is still wanted, so the loop never takes more than that from the
            // socket.
            const auto n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
            if (n <= 0) return std::nullopt;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Names no closing of the connection, which in HTTP/1.1 leaves it open for a further request
    // on the same socket.
    static void answer(int fd, std::string_view body) {
        const auto text =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        // A client that already gave up has closed its end: no SIGPIPE for the test.
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        (void)!::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> peers_;  // the server thread's until it is joined
    std::jthread thread_;
};

// A source over data, which is held by reference and has to outlive the request. read and seek
// share one position, and so do copies of the source, so a source that has been sent once is used
// up unless it is rewound.
BodySource source_of(const std::string& data, bool seekable) {
    auto at = std::make_shared<std::size_t>(0);
    BodySource b{.length = data.size(),
                 .read = [&data, at](std::span<char> buf) -> std::optional<std::size_t> {
                     // At the end of the data this is 0, which tells the client that the body is
                     // complete.
                     const auto n = std::min(buf.size(), data.size() - *at);
                     std::copy_n(data.data() + *at, n, buf.data());
                     *at += n;
                     return n;
                 }};
    // Without a seek callback the client has no way to send the body a second time.
    if (seekable) {
        // An offset equal to the size is allowed and leaves nothing to read; one beyond it is
        // refused and the position stays put.
        b.seek = [&data, at](std::uint64_t offset) {
            if (offset > data.size()) return false;
            *at = offset;
            return true;
        };
    }
    return b;
}

// A kept-alive connection that the server closes under the next request, after its body went
// out and before any answer (its idle time ran out just then): a body that can be rewound goes
// again on a fresh connection; one that cannot fails as cut off, for the caller to retry.
TEST(Http, AKeptAliveConnectionThatDiesUnderABody) {
    const std::string data = pattern(200'000);
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "not seekable");
        // Filled by the server thread and read by the test only after the answer that follows it
        // has arrived.
        std::optional<std::string> again;
        // The first script answers one request, takes in the whole of the second and then hangs up
        // without a word. The second script is reached only if the client opens another
        // connection.
        ScriptedServer server({[&](int fd) {
                                   if (ScriptedServer::read_request(fd))
                                       ScriptedServer::answer(fd, "first");
                                   (void)ScriptedServer::read_request(fd);
                                   ::shutdown(fd, SHUT_RDWR);
                               },
                               [&](int fd) {
                                   again = ScriptedServer::read_request(fd);
                                   ScriptedServer::answer(fd, "again");
                               }});
        // Long enough that the stall limit plays no part: the outcome has to come from the closed
        // connection.
        const HttpClient client(HttpOptions{.stall_timeout = 30s});
        HttpRequest r = get(server.url());
        r.method = "PUT";
        r.body = source_of(data, seekable);
        auto first = client.send(r);
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(first->body, "first");
        // The source sent above is at its end, so the second request needs one that starts at
        // zero.
        r.body = source_of(data, seekable);
        auto second = client.send(r);
        if (seekable) {
            ASSERT_TRUE(second) << second.error().message();
            EXPECT_EQ(second->body, "again");
            // The new connection received the body from its first byte, not just a remainder.
            EXPECT_EQ(again, data);
        } else {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().kind, HttpErrorKind::cut_off) << second.error().message();
        }
    }
}

// A server that hangs up while a large body is still coming in, and never answers: the
// client sees the connection end instead of waiting out its stall time-out.
TEST(Http, AServerThatHangsUpMidBodyIsSeenAtOnce) {
    const std::string data = pattern(16 << 20);  // more than the socket buffers hold
    // Reads 1 MiB of the 16 and hangs up, so the client is still busy sending when the connection
    // ends.
    ScriptedServer server({[&](int fd) {
        (void)ScriptedServer::read_request(fd, 1 << 20);
        ::shutdown(fd, SHUT_RDWR);  // the socket itself stays open until the test ends
    }});
    // A client that noticed nothing would sit out the full minute and report a timeout, which the
    // check on the kind would catch.
    const HttpClient client(HttpOptions{.stall_timeout = 60s});
    HttpRequest r = get(server.url());
    r.method = "PUT";
    // The body can be rewound, yet a failure is expected: this is the client's first connection
    // and not a kept-alive one that went stale, so there is no second attempt.
    r.body = source_of(data, true);
    auto res = client.send(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::cut_off) << res.error().message();
}

TEST(Http, ReusesOneConnectionForSequentialRequests) {
    TestServer server([](httplib::Server& s, TestServer&) {
        s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
            // The port on the client's side identifies the connection: the same number again means
            // the same connection was reused.
            res.set_content(std::to_string(req.remote_port), "text/plain");
        });
    });
    const HttpClient client(HttpOptions{});
    const HttpClient copy = client;  // copies share the pool
    std::set<std::string> ports;
    for (int i = 0; i < 5; ++i) {
        // The original sends requests 0, 2 and 4 and the copy 1 and 3, so a pool of its own for
        // either would show up as a second port.
        auto res = (i % 2 == 0 ? client : copy).send(get(server.url("/port")));
        ASSERT_TRUE(res) << res.error().message();
        ports.insert(res->body);
    }
    EXPECT_EQ(ports.size(), 1u);

    // Without idle connections kept, every request opens its own.
    const HttpClient no_pool(HttpOptions{.max_idle_connections = 0});
    ports.clear();
    for (int i = 0; i < 3; ++i) {
        auto res = no_pool.send(get(server.url("/port")));
        ASSERT_TRUE(res) << res.error().message();
        ports.insert(res->body);
    }
    EXPECT_EQ(ports.size(), 3u);
}

// The unsent-queue limit of the client's end of a connection from this process, found by its
// local port; -1 when no such socket is open.
int unsent_limit_of_local_port(int port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        socklen_t len = sizeof local;
        // Files and pipes fail getsockname and are passed over. The server's end of the same
        // connection is not mistaken for the client's, since its local port is the one the server
        // listens on.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
            continue;
        }
        int value = -1;
        socklen_t size = sizeof value;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &size) == 0) return value;
    }
    return -1;
}

TEST(Http, AnUnsentLimitIsSetOnTheConnectionsThatCarryBodies) {
    TestServer server([](httplib::Server& s, TestServer&) {
        s.Put("/upload", [](const httplib::Request& req, httplib::Response& res) {
            // Looked up while the client still waits for this answer, so its socket is sure to be
            // open.
            res.set_content(std::to_string(unsent_limit_of_local_port(req.remote_port)),
                            "text/plain");
        });
    });
    const std::string data = pattern(300'000);
    struct Case {
        std::optional<std::size_t> limit;
        std::string seen;  // 0: the system's own
    };
    // Without a limit the option must stay untouched; 64 * 1024 must read back as 65536.
    for (const auto& c : {Case{std::nullopt, "0"}, Case{64 * 1024, "65536"}}) {
        SCOPED_TRACE(c.seen);
        const HttpClient client(HttpOptions{.unsent_limit = c.limit});
        for (int i = 0; i < 2; ++i) {  // a new connection, then the same one reused
            HttpRequest r = get(server.url("/upload"));
            r.method = "PUT";
            r.body = source_of(data, true);
            auto res = client.send(r);
            ASSERT_TRUE(res) << res.error().message();
            EXPECT_EQ(res->body, c.seen);
        }
    }
}

TEST(Http, RedirectsKeepPrivateHeadersAndBodiesOnTheirOrigin) {
    // Runs on a port of its own, which makes it a different origin although the host is the same.
    TestServer other([](httplib::Server& s, TestServer&) { echo_routes(s); });
    const std::string elsewhere = other.url("/echo");
    TestServer server([&](httplib::Server& s, TestServer&) {
        echo_routes(s);
        // Registers a route for the three methods the cases use. The handler copies its target and
        // status, because it runs long after this call has returned.
        const auto redirect = [&s](const std::string& path, std::string to, int status) {
            const auto handler = [to, status](const httplib::Request&, httplib::Response& res) {
                res.set_redirect(to, status);
            };
            s.Get(path, handler);
            s.Post(path, handler);
            s.Put(path, handler);
        };
        redirect("/same", "/echo", 302);
        // The targets without a host stay on this server; elsewhere is a full address on the other
        // one.
        redirect("/cross", elsewhere, 302);
        redirect("/see-other", "/echo", 303);
        redirect("/moved", "/echo", 301);
        redirect("/temporary", "/echo", 307);
        redirect("/permanent-cross", elsewhere, 308);
        redirect("/hop", "/same", 302);
        redirect("/loop", "/loop", 302);
        redirect("/to-ftp", "ftp://127.0.0.1/x", 302);
    });
    // /hop takes two redirects, by way of /same to /echo, and so fits within three; /loop leads to
    // itself and runs into the limit.
    const HttpClient follow(HttpOptions{.follow_redirects = true, .max_redirects = 3});
    const HttpClient stay(HttpOptions{.follow_redirects = false});

    struct Case {
        std::string path;
        std::string method;
        std::optional<std::string> body;
        std::string want_method;
        // Whether Authorization and Cookie are expected at the final address; false once the
        // redirect has crossed to the other origin.
        bool want_auth;
        std::string want_body;
        bool want_elsewhere;
    };
    // A 303 turns both POST and PUT into a GET without a body. A 301 or 302 does so for POST,
    // while a 301 leaves a PUT and its body alone. A 307 keeps method and body.
    const std::vector<Case> cases = {
        {"/same", "GET", {}, "GET", true, "", false},
        {"/hop", "GET", {}, "GET", true, "", false},
        {"/cross", "GET", {}, "GET", false, "", true},
        {"/see-other", "POST", "x=1", "GET", true, "", false},
        {"/see-other", "PUT", "x=1", "GET", true, "", false},
        {"/moved", "POST", "x=1", "GET", true, "", false},
        {"/moved", "PUT", "x=1", "PUT", true, "x=1", false},
        {"/temporary", "POST", "x=1", "POST", true, "x=1", false},
        {"/cross", "POST", "x=1", "GET", false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        HttpRequest r = get(server.url(c.path));
        r.method = c.method;
        r.headers.add("Authorization", "Bearer secret-token");
        r.headers.add("Cookie", "session=1");
        r.headers.add("X-Orvel-Client", "transfer-mac/0.1.0");
        if (c.body) {
            r.body = *c.body;
            r.headers.add("Content-Type", "application/x-www-form-urlencoded");
        }
        auto res = follow.send(r);
        ASSERT_TRUE(res) << res.error().message();
        ASSERT_EQ(res->status, 200);
        EXPECT_EQ(res->effective_url, c.want_elsewhere ? elsewhere : server.url("/echo"));
        const auto seen = json::parse(res->body);
        EXPECT_EQ(seen["method"], c.want_method);
        EXPECT_EQ(seen["body"], c.want_body);
        EXPECT_EQ(seen["headers"].contains("authorization"), c.want_auth);
        EXPECT_EQ(seen["headers"].contains("cookie"), c.want_auth);
        // A header that is not private goes along to the other origin too.
        EXPECT_EQ(seen["headers"]["x-orvel-client"], "transfer-mac/0.1.0");
        // When a redirect drops the body, the content type that described it has to go as well.
        if (c.want_body.empty()) {
            EXPECT_FALSE(seen["headers"].contains("content-type"));
        }
    }

    // Redirects that are refused rather than followed.
    HttpRequest post_cross = get(server.url("/permanent-cross"));
    post_cross.method = "POST";
    post_cross.body = std::string("secret body");
    // The other two exceed the limit of three redirects and lead to a scheme that is not HTTP.
    for (const auto& r : {post_cross, get(server.url("/loop")), get(server.url("/to-ftp"))}) {
        auto res = follow.send(r);
        ASSERT_FALSE(res) << r.url;
        EXPECT_EQ(res.error().kind, HttpErrorKind::other) << res.error().message();
        EXPECT_TRUE(res.error().refused_redirect) << res.error().message();
    }

    // A client that follows none hands back the 3xx answer itself.
    auto kept = stay.send(get(server.url("/cross")));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->status, 302);
    EXPECT_EQ(kept->headers.get("Location"), elsewhere);
    // Still the address that was asked for, as the redirect was reported and not taken.
    EXPECT_EQ(kept->effective_url, server.url("/cross"));
}

// A certificate for 127.0.0.1 made for this test; empty when openssl is not at hand.
std::filesystem::path make_certificate(const std::filesystem::path& dir) {
    // The key is left without a passphrase so that the server can load it unattended, and the
    // address is also given as a subject alternative name, where clients look for it. The
    // directory stands in single quotes, so its path must not contain one.
    const auto cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout '" +
        (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
        "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        ">/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    // Only the certificate's path is returned; callers find the key beside it as key.pem.
    return dir / "cert.pem";
}

TEST(Http, VerifiesCertificatesAgainstTheGivenAuthorities) {
    // The process id keeps runs that happen side by side out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("http-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto cert = make_certificate(dir);
    ASSERT_FALSE(cert.empty()) << "openssl could not make a certificate";

    httplib::SSLServer tls(cert.c_str(), (dir / "key.pem").c_str());
    tls.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("over tls", "text/plain");
    });
    // Binding comes first and on this thread, so the port is known before the server starts to
    // listen.
    const int port = tls.bind_to_any_port("127.0.0.1");
    std::jthread runner([&] { tls.listen_after_bind(); });
    while (!tls.is_running())
        std::this_thread::sleep_for(1ms);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hello";

    {
        // Relies on the system's authorities, none of which signed this certificate, so the
        // handshake fails and counts as a failure to connect. The block ends both clients before
        // the server is stopped.
        const HttpClient untrusting(HttpOptions{});
        auto refused = untrusting.send(get(url));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, HttpErrorKind::connect) << refused.error().message();

        // The certificate is self-signed, so it can serve as its own authority.
        const HttpClient trusting(HttpOptions{.ca_file = cert.string()});
        auto ok = trusting.send(get(url));
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(ok->body, "over tls");
    }
    // listen_after_bind returns only after the stop, so the join has to come second.
    tls.stop();
    runner.join();
    std::filesystem::remove_all(dir);
}

// A redirect never takes a call off TLS: the token and body it carries would go on in the
// clear. Only the address that leaves https is refused; one that stays or reaches it is followed.
TEST(Http, RedirectsNeverLeaveHttps) {
    const testkit::TempDir dir;
    const auto cert = make_certificate(dir.path());
    ASSERT_FALSE(cert.empty()) << "openssl could not make a certificate";

    std::atomic<int> plain_echoes = 0;
    TestServer plain([&](httplib::Server& s, TestServer&) {
        // A GET route is enough, because the redirects used here are 302 and turn a POST into a
        // GET.
        s.Get("/echo", [&](const httplib::Request& req, httplib::Response& res) {
            ++plain_echoes;
            echo(req, res);
        });
    });
    httplib::SSLServer tls(cert.c_str(), (dir.path() / "key.pem").c_str());
    const int port = tls.bind_to_any_port("127.0.0.1");
    const std::string secure = "https://127.0.0.1:" + std::to_string(port);
    tls.Get("/echo", echo);
    // The targets are a full http address, a path on the same TLS server, and a path that itself
    // redirects to http.
    for (const auto& [path, to] : std::vector<std::pair<std::string, std::string>>{
             {"/to-http", plain.url("/echo")},
             {"/to-https", "/echo"},
             {"/via-https-to-http", "/to-http"},
         }) {
        // Copies the target, since the list it comes from is gone once the loop ends.
        const auto handler = [to](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(to, 302);
        };
        tls.Get(path, handler);
        tls.Post(path, handler);
    }
    std::jthread runner([&] { tls.listen_after_bind(); });
    // Stopped before the runner is joined, also when an assertion ends the test early.
    const struct Stop {
        httplib::SSLServer& server;
        ~Stop() { server.stop(); }
    } stop_tls{tls};
    while (!tls.is_running())
        std::this_thread::sleep_for(1ms);
    {
        // A server without TLS where a call can start, so that reaching https by a redirect and
        // leaving it again can be tested too.
        TestServer up([&](httplib::Server& s, TestServer&) {
            s.Get("/up-then-down", [&](const httplib::Request&, httplib::Response& res) {
                res.set_redirect(secure + "/to-http", 302);
            });
            s.Get("/up", [&](const httplib::Request&, httplib::Response& res) {
                res.set_redirect(secure + "/echo", 302);
            });
        });
        const HttpClient client(HttpOptions{.follow_redirects = true, .ca_file = cert.string()});
        struct Case {
            std::string url;
            std::string method;
            bool followed;
        };
        // The rule applies to each hop and not just to the first address: /via-https-to-http makes
        // one hop within TLS before the one that leaves it, and /up-then-down starts on http,
        // reaches https and is refused on the way back.
        const std::vector<Case> cases = {
            {secure + "/to-http", "GET", false},
            {secure + "/to-http", "POST", false},  // as a GET after a 302, still in the clear
            {secure + "/via-https-to-http", "GET", false},
            {up.url("/up-then-down"), "GET", false},
            {secure + "/to-https", "GET", true},
            {up.url("/up"), "GET", true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.url);
            HttpRequest r = get(c.url);
            r.method = c.method;
            r.headers.add("Authorization", "Bearer secret-token");
            if (c.method == "POST") r.body = std::string("x=1");
            auto res = client.send(r);
            if (c.followed) {
                ASSERT_TRUE(res) << res.error().message();
                EXPECT_EQ(res->status, 200);
                EXPECT_EQ(res->effective_url, secure + "/echo");
            } else {
                ASSERT_FALSE(res);
                EXPECT_EQ(res.error().kind, HttpErrorKind::other) << res.error().message();
                EXPECT_TRUE(res.error().refused_redirect) << res.error().message();
            }
        }
        // Each refused case would have ended at the plain server's /echo, so a count of zero shows
        // that the client stopped before sending anything there.
        EXPECT_EQ(plain_echoes, 0) << "a call left https";
    }
}

}  // namespace
}  // namespace base
