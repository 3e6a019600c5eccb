// The kept-offline fill: the files of a kept project read into the block cache through the
// scheduler, from the stand-in's objects.
#include "drive/mounts/tests/fixture.h"

namespace tundro::mounts::testing {
namespace {

class FillTest : public MountsTest {
  protected:
    // The project's cached bytes as its status tells them.
    std::uint64_t cached(const std::string& id = "p1") {
        // The same number serves each call: one op is sent and its reply taken before the next.
        // Finding the reply passes over earlier events, so a test can't look for those afterwards.
        // No reply within the limit counts as 0.
        op({{"op", "status"}, {"req", 77}});
        const auto s =
            next("status", [&](const json& e) { return e["req"] == 77 && e["project_id"] == id; });
        return s ? (*s)["cached_bytes"].get<std::uint64_t>() : 0;
    }
    std::size_t gets() { return standin().log().find("GET", "/d1/*").size(); }
};

constexpr std::uint64_t kMiB = 1 << 20;

TEST_F(FillTest, KeepingAProjectOfflineReadsAllItsFiles) {
    // The empty file adds nothing, so the total to reach is 5242883 + 1000 = 5243883 bytes.
    project("p1", {5 * kMiB + 3, 0, 1000});
    mount("p1", "Dailies");
    ASSERT_TRUE(next("status"));
    op({{"op", "pin"}, {"req", 5}, {"project_id", "p1"}, {"ids", json::array()}, {"on", true}});
    const auto s = next("status", [](const json& e) { return e["req"] == 5; });
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["pinned"], true);
    EXPECT_TRUE(eventually([&] { return cached() == 5 * kMiB + 3 + 1000; }));

    // Filled again when nothing is missing: not one read.
    const auto before = gets();
    op({{"op", "pin"}, {"req", 6}, {"project_id", "p1"}, {"ids", json::array()}, {"on", true}});
    ASSERT_TRUE(next("status", [](const json& e) { return e["req"] == 6; }));
    // A read that must not happen can't be waited for, so the test gives it time to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gets(), before);
}

TEST_F(FillTest, NamedFilesOnlyAndNoneForNamesNotListed) {
    project("p1", {2 * kMiB, 1000});
    mount("p1", "Dailies");
    ASSERT_TRUE(next("status"));
    // An empty list keeps the whole project, as the test above shows; a list that matches no file
    // must not be taken for one.
    op({{"op", "pin"}, {"req", 5}, {"project_id", "p1"}, {"ids", {"nope"}}, {"on", true}});
    ASSERT_TRUE(next("status", [](const json& e) { return e["req"] == 5; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gets(), 0U);
    // The second size given to project(), 1000 bytes; the 2 MiB file must stay out of the cache.
    op({{"op", "pin"}, {"req", 6}, {"project_id", "p1"}, {"ids", {"p1-f1"}}, {"on", true}});
    ASSERT_TRUE(next("status", [](const json& e) { return e["req"] == 6; }));
    EXPECT_TRUE(eventually([&] { return cached() == 1000; }));
    // The count may only pass through 1000 on its way up, so it is read once more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(cached(), 1000U);
}

TEST_F(FillTest, AKeptProjectIsFilledWhenMounted) {
    project("p1", {kMiB + 1});
    // Sent before any mount: the choice must be remembered and acted on later.
    op({{"op", "pin"}, {"req", 5}, {"project_id", "p1"}, {"ids", json::array()}, {"on", true}});
    const auto unmounted = next("status", [](const json& e) { return e["req"] == 5; });
    ASSERT_TRUE(unmounted);
    EXPECT_EQ((*unmounted)["state"], "unmounted");
    EXPECT_EQ((*unmounted)["pinned"], true);
    mount("p1", "Dailies");
    ASSERT_TRUE(next("mounted"));
    EXPECT_TRUE(eventually([&] { return cached() == kMiB + 1; }));
}

TEST_F(FillTest, AFillStopsWhenKeepingIsTurnedOff) {
    StderrCapture err;
    project("p1", {8 * kMiB});
    mount("p1", "Dailies");
    ASSERT_TRUE(next("status"));
    testkit::Fault slow;
    slow.kind = testkit::FaultKind::Bandwidth;
    slow.path = "/d1/*";
    slow.times = 0;
    // 8 MiB at this rate takes about two seconds, long enough for the fill to be running when it
    // is turned off.
    slow.bytes_per_second = 4 * kMiB;
    standin().faults().add(slow);
    op({{"op", "pin"}, {"req", 5}, {"project_id", "p1"}, {"ids", json::array()}, {"on", true}});
    // Without a first read seen, the second op could come before the fill had begun.
    ASSERT_TRUE(eventually([&] { return gets() > 0; }));
    op({{"op", "pin"}, {"req", 6}, {"project_id", "p1"}, {"ids", json::array()}, {"on", false}});
    EXPECT_TRUE(eventually([&] {
        return err.text().find("keep offline stopped: cancelled") != std::string::npos;
    })) << err.text();
}

TEST(DebugQuoted, ReadErrorsAreQuotedWithEscapes) {
    EXPECT_EQ(debug_quoted("offline: block 3 is not on this computer"),
              "\"offline: block 3 is not on this computer\"");
    EXPECT_EQ(debug_quoted("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
}

}  // namespace
}  // namespace tundro::mounts::testing
