#include "app/projects/thumbs.h"

#include <gtest/gtest.h>

#include "app/projects/main_window.h"
#include "app/projects/tests/projects_fixture.h"
#include "engine/library/posters.h"

namespace tundro::projects {
namespace {

class Thumbs : public testing::ProjectsStandin {
  protected:
    // A poster the service holds, recorded by a page under its key.
    std::string poster(const std::string& path, std::uint64_t size) {
        standin().store().put_generated("review-posters/" + path, size, 3, "image/jpeg");
        const auto key = *main_window::thumb_key(path);
        main.lock()->thumbs[key] = path;
        return key;
    }
    std::optional<std::string> bytes(std::string_view key) {
        return thumb_bytes(
            main, dir.path(),
            [&] {
                ++clients;
                return api();
            },
            key);
    }
    std::filesystem::path cached(std::string_view key) {
        return dir / "thumbs" / (std::string(key) + ".jpg");
    }
    std::size_t signings() { return calls("POST", "/functions/v1/media"); }

    testkit::TempDir dir;
    int clients = 0;
};

TEST_F(Thumbs, KeysThatAreNotHexTouchNothing) {
    poster("p/a.jpg", 4);
    // A file a bad key could reach if it were used as a name.
    testkit::write_file(dir / "secret.jpg", "s");
    for (const char* key : {"", "g", "0a.", "../secret", "0A/..", "%2e%2e", "ab cd"}) {
        EXPECT_EQ(bytes(key), std::nullopt) << key;
    }
    EXPECT_EQ(clients, 0);
    EXPECT_TRUE(standin().requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "thumbs"));
}

TEST_F(Thumbs, FetchedOnceThenServedFromTheCache) {
    const auto key = poster("p/a.jpg", 1000);
    const auto first = bytes(key);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 1000u);
    EXPECT_EQ(testkit::read_file(cached(key)), *first);
    // Cached: answered as it is, also once the key is forgotten and nobody is signed in.
    main.lock()->thumbs.clear();
    standin().state().revoke(testkit::kToken);
    EXPECT_EQ(bytes(key), first);
    EXPECT_EQ(signings(), 1u);
    EXPECT_EQ(clients, 1);
    // Upper-case hex is a key too; it names its own file.
    testkit::write_file(dir / "thumbs" / "ABC.jpg", "xyz");
    EXPECT_EQ(bytes("ABC"), "xyz");
}

TEST_F(Thumbs, UnrecordedUnsignedOrRefusedAnswersNothing) {
    EXPECT_EQ(bytes("00ff"), std::nullopt);
    EXPECT_EQ(clients, 0);

    const auto key = poster("p/a.jpg", 10);
    struct Case {
        const char* name;
        testkit::Fault fault;
    };
    const std::vector<Case> cases = {
        {"not modified", {.kind = testkit::FaultKind::Status, .path = "/d1/*", .status = 304}},
        {"not found", {.kind = testkit::FaultKind::Status, .path = "/d1/*", .status = 404}},
        {"signing refused",
         {.kind = testkit::FaultKind::Status, .path = "/functions/v1/media", .status = 503}},
        {"signing without that name",
         {.kind = testkit::FaultKind::Status,
          .path = "/functions/v1/media",
          .status = 200,
          .body = R"({"urls":[{"name":"p/other.jpg","url":"https://cdn.example/x"}]})"}},
        {"a user name in the address",
         {.kind = testkit::FaultKind::Status,
          .path = "/functions/v1/media",
          .status = 200,
          .body = R"({"urls":[{"name":"p/a.jpg","url":"https://u@cdn.example/x"}]})"}},
        {"plain http elsewhere",
         {.kind = testkit::FaultKind::Status,
          .path = "/functions/v1/media",
          .status = 200,
          .body = R"({"urls":[{"name":"p/a.jpg","url":"http://cdn.example/x"}]})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin().clear_faults();
        standin().add_fault(c.fault);
        EXPECT_EQ(bytes(key), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(cached(key)));
    }
    const auto no_client = thumb_bytes(
        main, dir.path(),
        [] { return std::expected<SendApi, std::string>(std::unexpected("none")); }, key);
    EXPECT_EQ(no_client, std::nullopt);
}

TEST_F(Thumbs, FailedFetchesHoldNoFetchSlot) {
    const auto key = poster("p/a.jpg", 32);
    // More failures in a row than fetches may run at once: a slot kept by a failure would
    // leave the last request waiting for ever.
    constexpr std::uint64_t kFailures = 40;
    fail("POST", "/functions/v1/media", 503, "", kFailures / 2);
    fail("GET", "/d1/*", 404, "", kFailures / 2);
    for (std::uint64_t i = 0; i < kFailures; ++i) {
        EXPECT_EQ(bytes(key), std::nullopt) << i;
    }
    const auto got = bytes(key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 32u);
}

TEST_F(Thumbs, TheSizeBoundHoldsForCachedPostersToo) {
    const auto exact = poster("p/exact.jpg", library::kPosterMaxBytes);
    const auto over = poster("p/over.jpg", library::kPosterMaxBytes + 1);
    const auto got = bytes(exact);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), library::kPosterMaxBytes);
    EXPECT_EQ(std::filesystem::file_size(cached(exact)), library::kPosterMaxBytes);
    EXPECT_EQ(bytes(over), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(cached(over)));
}

TEST_F(Thumbs, AFailedCacheWriteStillAnswersTheBytes) {
    const auto key = poster("p/a.jpg", 64);
    // The cache folder cannot be made: a file stands in its place.
    testkit::write_file(dir / "thumbs", "not a folder");
    const auto first = bytes(key);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 64u);
    // Nothing was kept, so the next request fetches again.
    EXPECT_EQ(bytes(key), first);
    EXPECT_EQ(signings(), 2u);
}

}  // namespace
}  // namespace tundro::projects
