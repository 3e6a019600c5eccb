// The helper's events applied to the drive state, and the notices they leave.
#include "app/live/tests/live_fixture.h"

namespace tundro::live::testing {
namespace {

using E = drive::DriveEvent;

class EventsTest : public DriveTest {
  protected:
    // Hands the event to the drive on the test's own thread, past the helper's channel, so the
    // state can be checked as soon as the call returns.
    void apply(E event) { drive().on_drive_event(std::move(event)); }
    E refused(std::string path, std::string reason, std::optional<std::string> by) {
        return E::Refused{"p1", std::move(path), "write", std::move(reason), std::move(by)};
    }
    // Returns a copy, so the guard is gone before the caller applies the next event. The newest
    // notice comes first.
    std::vector<projects::DriveNotice> notices() { return main.lock()->drive.notices; }
};

TEST_F(EventsTest, MountedRemembersItsPortOnceAndMountsTheProject) {
    main.lock()->live_errors["p1"] = "old";
    apply(E::Mounting{std::nullopt, "p1"});
    EXPECT_TRUE(main.lock()->drive.mounting.contains("p1"));

    apply(E::Mounted{std::nullopt, "p1", "/home/tester/ORVEL/One", 51234});
    // The same port a second time is no change, so it must not write the settings again: the count
    // stays at 1.
    apply(E::Mounted{std::nullopt, "p1", "/home/tester/ORVEL/One", 51234});
    EXPECT_EQ(state->setting_writes, 1u);
    EXPECT_EQ(json::parse(*state->get("drive_ports")), json({{"p1", 51234}}));
    {
        // The guard lives in a block of its own so that it is released before the next event is
        // applied.
        const auto m = main.lock();
        EXPECT_FALSE(m->drive.mounting.contains("p1"));
        EXPECT_FALSE(m->live_errors.contains("p1"));
        EXPECT_EQ(m->drive.mounts.at("p1"), "/home/tester/ORVEL/One");
    }
    // Moving from 51234 to 51235 is a change and makes the second write. The mount of p2 after it
    // has no port, so it adds no entry and no write.
    apply(E::Mounted{std::nullopt, "p1", "/home/tester/ORVEL/One", 51235});
    EXPECT_EQ(state->setting_writes, 2u);
    apply(E::Mounted{std::nullopt, "p2", "/home/tester/ORVEL/Two", std::nullopt});
    EXPECT_EQ(state->setting_writes, 2u);
    EXPECT_EQ(json::parse(*state->get("drive_ports")), json({{"p1", 51235}}));
}

TEST_F(EventsTest, UnmountedKeepsTheStatusOnlyWhenTheSystemTookTheMount) {
    // Each round mounts p1 and reports its status afresh, so what an earlier round kept or dropped
    // has no effect on the next. The mount itself goes in all three cases.
    for (const auto& [reason, kept] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"kernel", true}, {"ejected", false}, {std::nullopt, false}}) {
        drive::ProjectStatus status;
        status.project_id = "p1";
        apply(E::Mounted{std::nullopt, "p1", "/m/One", std::nullopt});
        apply(E::Status{status});
        apply(E::Unmounted{std::nullopt, "p1", std::nullopt, reason});
        const auto m = main.lock();
        EXPECT_FALSE(m->drive.mounts.contains("p1"));
        EXPECT_EQ(m->drive.statuses.contains("p1"), kept) << reason.value_or("(none)");
    }
}

TEST_F(EventsTest, ACacheEventWithoutALimitKeepsTheKnownOne) {
    ASSERT_TRUE(drive().ensure_started());
    // A limit of 0 means the event carries none. The folder, the size and the flag are taken over,
    // while the limit stays at the 100000000000 the drive knows once started. The next event has a
    // limit, and that one replaces it.
    apply(E::Cache{std::nullopt, "/c", 5, 0, true});
    auto cache = main.lock()->drive.cache;
    EXPECT_EQ(cache, (projects::DriveCache{"/c", 5, 100000000000ULL, true}));
    apply(E::Cache{std::nullopt, "/c", 6, 3000000000ULL, false});
    cache = main.lock()->drive.cache;
    EXPECT_EQ(cache, (projects::DriveCache{"/c", 6, 3000000000ULL, false}));
}

TEST_F(EventsTest, RefusedLockedNamesWhoIsEditing) {
    // The sentence is built only when the holder's name is known, and it uses the last part of the
    // path: Clips/a.mov becomes a.mov. Without a name the bare reason is kept. The first refusal
    // ends up at index 1, because newer notices go in front.
    apply(refused("Clips/a.mov", "locked", "Bo"));
    apply(refused("Clips/b.mov", "locked", std::nullopt));
    const auto n = notices();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[1].reason, "Bo is editing a.mov. Wait, or save a copy.");
    EXPECT_EQ(n[1].by, "Bo");
    EXPECT_EQ(n[1].kind, "refused");
    EXPECT_EQ(n[1].op, "write");
    EXPECT_EQ(n[0].reason, "locked");
}

TEST_F(EventsTest, AConflictNamesOnlyTheLastParts) {
    apply(E::Conflict{"p1", "Day 1/cut.prproj", "Day 1/cut (Bo).prproj", "Bo"});
    const auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].reason, "Saved as \"cut (Bo).prproj\". Bo was editing cut.prproj.");
    EXPECT_EQ(n[0].kind, "conflict");
    EXPECT_EQ(n[0].op, "upload");
    EXPECT_EQ(n[0].new_path, "Day 1/cut (Bo).prproj");
    const auto m = main.lock();
    // A conflict is stored twice: as a notice, and in the project's own list of conflicts.
    ASSERT_EQ(m->drive.conflicts.at("p1").size(), 1u);
    EXPECT_EQ(m->drive.conflicts.at("p1")[0].by, "Bo");
}

TEST_F(EventsTest, RepeatedNoticesDoNotPileUpAndOnlyTwentyAreKept) {
    apply(refused("a", "busy", std::nullopt));
    apply(refused("a", "busy", std::nullopt));
    EXPECT_EQ(notices().size(), 1u);
    // A repeat is dropped only when it equals the newest notice. With the removal of b in between,
    // the same refusal of a counts as new, which makes three.
    apply(E::RemovedLocally{"p1", "b"});
    apply(refused("a", "busy", std::nullopt));
    EXPECT_EQ(notices().size(), 3u);
    EXPECT_EQ(notices()[1].kind, "removed_locally");

    // These 21 come on top of the 3 notices above, 24 in all. The oldest four are dropped, f0
    // among them, so f20 is in front and f1 is last.
    for (int i = 0; i < 21; ++i)
        apply(refused(fmt::format("f{}", i), "busy", std::nullopt));
    const auto n = notices();
    ASSERT_EQ(n.size(), 20u);
    EXPECT_EQ(n.front().path, "f20");
    EXPECT_EQ(n.back().path, "f1");
}

TEST_F(EventsTest, ErrorsGoToTheDriveOrToTheirProject) {
    // Without a project, the code "unsupported" sets a flag and leaves the drive's error empty,
    // while another code stores its message there.
    apply(E::Error{std::nullopt, std::nullopt, "unsupported", "no"});
    EXPECT_TRUE(main.lock()->drive.unsupported);
    EXPECT_FALSE(main.lock()->drive.error);
    apply(E::Error{std::nullopt, std::nullopt, "nfs", "The drive stopped."});
    EXPECT_EQ(main.lock()->drive.error, "The drive stopped.");
    apply(E::Mounting{std::nullopt, "p1"});
    // The same code with a project is that project's error: it goes to live_errors and ends the
    // mounting state. The code is logged either way, hence the count of 2.
    apply(E::Error{std::nullopt, "p1", "unsupported", "Couldn't mount One."});
    const auto m = main.lock();
    EXPECT_EQ(m->live_errors.at("p1"), "Couldn't mount One.");
    EXPECT_FALSE(m->drive.mounting.contains("p1"));
    EXPECT_EQ(state->logged("drive: unsupported"), 2u);
}

TEST_F(EventsTest, EveryEventWakesTheViewOnceAndThroughTheChannelInOrder) {
    (void)drive();
    // The drive was made just before, so its event task is already reading the channel. The count
    // is taken ahead of the first emit, or a fast wake would be missed.
    const int before = state->wakes;
    helper->emit(E::Started{});
    helper->emit(E::NeedsPermission{});
    helper->emit(E::Mounting{std::nullopt, "p9"});
    // Polls for at most 30 seconds (3000 times 10 ms) and stops at the third wake. The checks
    // below rely on an event's state being written before its wake.
    for (int i = 0; i < 3000 && state->wakes < before + 3; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state->wakes, before + 3);
    EXPECT_TRUE(main.lock()->drive.needs_permission);
    EXPECT_TRUE(main.lock()->drive.mounting.contains("p9"));
}

TEST_F(EventsTest, FilesOpenByOthersOldestFirstThenByPath) {
    // Sets just the two fields the order depends on.
    auto other = [](std::string path, std::int64_t since) {
        drive::OpenByOther o;
        o.path = std::move(path);
        o.since = since;
        return o;
    };
    EXPECT_TRUE(open_by_others(*main.lock()).empty());
    drive::ProjectStatus a;
    a.project_id = "p1";
    a.open_by_others = {other("b", 20), other("ab", 10), other("a", 10)};
    drive::ProjectStatus b;
    b.project_id = "p2";
    b.open_by_others = {other("a", 10), other("z", 5)};
    apply(E::Status{a});
    apply(E::Status{b});
    std::vector<std::pair<std::string, std::int64_t>> got;
    // The files of both projects are merged by time first: z at 5, then the three at 10 by path
    // (a, a, ab), then b at 20. The path a appears twice because equal paths in different projects
    // are separate files.
    for (const auto& o : open_by_others(*main.lock()))
        got.emplace_back(o.path, o.since);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"z", 5}, {"a", 10}, {"a", 10}, {"ab", 10}, {"b", 20}}));
}

}  // namespace
}  // namespace tundro::live::testing
