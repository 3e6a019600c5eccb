/*
 * Drives one HttpClient from eight threads against a local test server. Each thread works on its
 * own copy of the client and mixes whole, streamed and cancelled requests. A wrong outcome only
 * bumps a shared atomic counter, which is checked once the threads have been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/http.h"
#include "testkit/http_server.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testkit::TestServer;

// Many threads on one client (and its copies) at once: whole answers, streamed answers and
// transfers cancelled halfway, all sharing one pool.
TEST(HttpConcurrent, ManyThreadsShareOneClient) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    TestServer server([](httplib::Server& s, TestServer&) {
        s.Get("/n", [](const httplib::Request& req, httplib::Response& res) {
            // The body depends on n, so an answer that reaches the wrong request shows: n=7 gives
            // 7000 x's and "7", 7001 bytes.
            const auto n = req.get_param_value("n");
            res.set_content(std::string(std::stoul(n) * 1000, 'x') + n, "text/plain");
        });
        // Trickles a byte now and then until the client goes away.
        s.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "text/plain", [](std::size_t, httplib::DataSink& sink) {
                    // Ends by itself after about five seconds (500 * 10 ms) even if the client
                    // stays.
                    for (int i = 0; i < 500 && sink.write("x", 1); ++i) {
                        std::this_thread::sleep_for(10ms);
                    }
                    return false;
                });
        });
    });
    const HttpClient client(HttpOptions{.max_idle_connections = 4});

    std::atomic<int> failures = 0;
    {
        // The inner scope joins the threads before failures is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is copied because the loop goes on changing it while the thread runs.
            threads.emplace_back([&, t, mine = client] {
                for (int i = 0; i < kRounds; ++i) {
                    const auto n = std::to_string((t * kRounds + i) % 50);
                    HttpRequest r;
                    r.url = server.url("/n?n=" + n);
                    // Of 20 rounds, 4, 9, 14 and 19 are cancelled; the rest split into eight whole
                    // answers (even) and eight streamed ones (odd).
                    if (i % 5 == 4) {
                        // A stalled answer, cancelled from here once its first byte is in.
                        std::stop_source stop;
                        r.url = server.url("/stall");
                        auto res = mine.send(r,
                                             BodySink{.on_data =
                                                          [&](std::string_view) {
                                                              // Returning true keeps accepting data, so the
                                                              // transfer has to end through the stop token.
                                                              stop.request_stop();
                                                              return true;
                                                          }},
                                             stop.get_token());
                        // A completed answer counts as a failure too, as does an error of another
                        // kind.
                        if (res || res.error().kind != HttpErrorKind::cancelled) ++failures;
                    } else if (i % 2 == 0) {
                        auto res = mine.send(r);
                        if (!res || res->body != std::string(std::stoul(n) * 1000, 'x') + n) {
                            ++failures;
                        }
                    } else {
                        std::size_t got = 0;
                        auto res = mine.send(r, BodySink{.on_data = [&](std::string_view piece) {
                                                 got += piece.size();
                                                 return true;
                                             }});
                        if (!res || got != std::stoul(n) * 1000 + n.size()) ++failures;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace base
