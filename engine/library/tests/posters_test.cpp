/*
 * Checks how poster names are turned into signed addresses and how the images are then fetched.
 * The order is fixed: sign_posters asks the server for addresses and returns a map from name to
 * address, and fetch_poster looks a name up in that map. Signing works in groups, so a failure
 * costs only the names of its group. Fetching gives a poster only for a complete, successful
 * answer within kPosterMaxBytes, and otherwise nothing.
 */
#include "engine/library/posters.h"

#include <gtest/gtest.h>

#include "engine/library/tests/library_fixture.h"
#include "testkit/http_server.h"

namespace tundro::library {
namespace {

using json = nlohmann::json;

class Posters : public testing::LibraryStandin {
  protected:
    // A poster of n bytes in the posters' bucket.
    std::string poster(const std::string& name, std::uint64_t size) {
        standin().store().put_generated("review-posters/" + name, size, 7, "image/jpeg");
        return name;
    }
    // Counts the signing requests from the server's log, so a test can show that a call sent none.
    std::size_t signings() { return standin().log().find("POST", "/functions/v1/media").size(); }
    void script_signing(json urls) {
        // The closure moves urls out of the outer parameter, so it must run once and before this
        // function returns; a second run would store an emptied value.
        standin().state().write([&](json& m) {
            m["free"]["media_answers"]["file-urls"] = {{"status", 200},
                                                       {"body", {{"urls", std::move(urls)}}}};
        });
    }
};

// 251 names make three requests of 100, 100 and 51. The name without a stored file is sent like
// the others but is simply absent from the result, which leaves 250.
TEST_F(Posters, SignsAHundredNamesPerRequest) {
    std::vector<std::string> paths;
    for (int i = 0; i < 250; ++i)
        paths.push_back(poster(fmt::format("p/{}.jpg", i), 10));
    paths.push_back("p/missing.jpg");
    const auto signed_posters = sign_posters(api(), paths);
    EXPECT_EQ(signed_posters.size(), 250u);
    const auto calls = standin().log().find("POST", "/functions/v1/media");
    ASSERT_EQ(calls.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& call : calls) {
        const auto body = json::parse(call.body);
        EXPECT_EQ(body["action"], "file-urls");
        EXPECT_EQ(body["bucket"], "review-posters");
        EXPECT_EQ(body["expiresIn"], 600);
        sizes.push_back(body["names"].size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 51}));
    EXPECT_TRUE(sign_posters(api(), {}).empty());
    // Still three, so the empty list above sent no request at all.
    EXPECT_EQ(signings(), 3u);
}

// The fault hits the first request, which holds names 0 to 99. The second still runs and signs the
// other 50, so 149 is there and 0 is not.
TEST_F(Posters, ARefusedSigningLosesOnlyItsOwnNames) {
    std::vector<std::string> paths;
    for (int i = 0; i < 150; ++i)
        paths.push_back(poster(fmt::format("p/{}.jpg", i), 10));
    standin().add_fault(testkit::Fault{
        .kind = testkit::FaultKind::Status, .path = "/functions/v1/media", .status = 503});
    const auto signed_posters = sign_posters(api(), paths);
    EXPECT_EQ(signed_posters.size(), 50u);
    EXPECT_TRUE(signed_posters.contains("p/149.jpg"));
    EXPECT_FALSE(signed_posters.contains("p/0.jpg"));
}

TEST_F(Posters, AddressesTheEndpointsWouldNotFetchAreSkipped) {
    // Entries a and b carry user details in the address, and c is plain http to a host that isn't
    // local. d is plain http too, but to the loopback address, so it passes here. For e, named
    // twice, the later address wins.
    script_signing({{{"name", "a"}, {"url", "https://user@cdn.example/a"}},
                    {{"name", "b"}, {"url", "https://user:pw@cdn.example/b"}},
                    {{"name", "c"}, {"url", "http://cdn.example/c"}},
                    {{"name", "d"}, {"url", "http://127.0.0.1:9/d"}},
                    {{"name", "e"}, {"url", "https://cdn.example/e"}},
                    {{"name", "e"}, {"url", "https://cdn.example/e2"}},
                    {{"name", "f"}, {"url", ""}},
                    {{"name", ""}, {"url", "https://cdn.example/g"}},
                    {{"url", "https://cdn.example/h"}},
                    {{"name", "i"}, {"url", "file:///etc/passwd"}},
                    {{"name", "j"}, {"url", "http://localhost.evil.example/j"}}});
    const auto signed_posters = sign_posters(api(), {"a", "b", "c", "d", "e"});
    EXPECT_EQ(signed_posters.size(), 2u);
    EXPECT_EQ(signed_posters.count("d"), 1u);
    EXPECT_EQ(signed_posters.at("e"), "https://cdn.example/e2");

    // Plain local http only where the endpoints allow it.
    const SendApi strict(Endpoints{standin().base_url(), testkit::kPublishableKey, false},
                         std::make_shared<testkit::FixedToken>(testkit::kToken));
    EXPECT_FALSE(sign_posters(strict, {"d"}).contains("d"));
}

// The bound itself is allowed: a poster of exactly kPosterMaxBytes comes back and one byte more
// gives nothing.
TEST_F(Posters, FetchesWithinTheSizeBound) {
    const auto exact = poster("exact.jpg", kPosterMaxBytes);
    const auto over = poster("over.jpg", kPosterMaxBytes + 1);
    const auto small = poster("small.jpg", 3);
    const auto signed_posters = sign_posters(api(), {exact, over, small});
    ASSERT_EQ(signed_posters.size(), 3u);

    const auto got = fetch_poster(signed_posters, exact);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), kPosterMaxBytes);
    EXPECT_EQ(fetch_poster(signed_posters, small)->size(), 3u);
    EXPECT_FALSE(fetch_poster(signed_posters, over));
    EXPECT_FALSE(fetch_poster(signed_posters, "unsigned.jpg"));
    // Announced too long: refused on its head, before the body is read.
    const auto sent = standin().log().find("GET", "/d1/*");
    // Four fetches but three requests: the name that was never signed is not in the map, so
    // nothing is sent for it.
    EXPECT_EQ(sent.size(), 3u);
}

// A body sent without a length is cut as soon as it passes the bound.
TEST(PosterStream, ABodyWithoutALengthIsCutAtTheBound) {
    // A chunked answer announces no length, so the size can't be refused from the headers and the
    // fetcher has to count while it reads. The two bodies differ by a single byte.
    const testkit::TestServer server([](httplib::Server& s, testkit::TestServer&) {
        for (const auto size : {kPosterMaxBytes, kPosterMaxBytes + 1}) {
            // The size is captured by value because the handler runs long after the loop has
            // ended. It serves as the path as well, so each body has its own address.
            s.Get("/" + std::to_string(size), [size](const httplib::Request&,
                                                     httplib::Response& res) {
                res.set_chunked_content_provider(
                    "image/jpeg",
                    [size, sent = std::uint64_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                        // The last piece is only what remains, so the total comes to exactly size
                        // and the equality test below is sure to be met.
                        const std::string piece(std::min<std::uint64_t>(65536, size - sent), 'x');
                        sent += piece.size();
                        sink.write(piece.data(), piece.size());
                        if (sent == size) sink.done();
                        return true;
                    });
            });
        }
    });
    const std::string exact = std::to_string(kPosterMaxBytes);
    const std::string over = std::to_string(kPosterMaxBytes + 1);
    // The map is built by hand, which lets fetch_poster be tested without any signing.
    const SignedPosters signed_posters = {{exact, server.url("/" + exact)},
                                          {over, server.url("/" + over)}};
    const auto got = fetch_poster(signed_posters, exact);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), kPosterMaxBytes);
    EXPECT_FALSE(fetch_poster(signed_posters, over));
}

// The same signed address is used throughout, so only the fault changes from case to case. Closing
// after 2 of the 5 bytes must give nothing, as a cut image is not a poster.
TEST_F(Posters, OnlyASuccessfulAnswerCounts) {
    const auto name = poster("a.jpg", 5);
    const auto signed_posters = sign_posters(api(), {name});
    const std::vector<testkit::Fault> faults = {
        {.kind = testkit::FaultKind::Status, .path = "/d1/*", .status = 304},
        {.kind = testkit::FaultKind::Status, .path = "/d1/*", .status = 404},
        {.kind = testkit::FaultKind::Status, .path = "/d1/*", .status = 500},
        // A redirect is never followed: the address it points to was never checked.
        {.kind = testkit::FaultKind::Redirect,
         .path = "/d1/*",
         .status = 302,
         .location = "http://169.254.169.254/latest/meta-data"},
        {.kind = testkit::FaultKind::CloseAfterBytes, .path = "/d1/*", .bytes = 2},
        {.kind = testkit::FaultKind::Expired, .path = "/d1/*"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(static_cast<int>(f.kind));
        // Only one fault may be active at a time, or a case could pass because of an earlier one.
        standin().clear_faults();
        standin().add_fault(f);
        EXPECT_FALSE(fetch_poster(signed_posters, name));
    }
    standin().clear_faults();
    // With no fault left the same address gives all 5 bytes, which shows that the failures above
    // came from the faults and not from the address.
    EXPECT_EQ(fetch_poster(signed_posters, name)->size(), 5u);
}

}  // namespace
}  // namespace tundro::library
