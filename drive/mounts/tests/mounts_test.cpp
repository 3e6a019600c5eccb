// Mounting and unmounting a project through the helper's operations, with mount tools that only
// keep a table and a stand-in drive.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drive/helper/listing.h"
#include "drive/mounts/tests/fixture.h"

namespace tundro::mounts::testing {
namespace {

using MountTest = MountsTest;

// Follows one mount through its events, the tool's call, the saved listing and the parts handed to
// the drive, then repeats the request to check that a mounted project is only reported again.
TEST_F(MountTest, MountingAProjectServesItAndSavesItsListing) {
    project("p1", {3, 5});
    mount("p1", "Dailies");
    const auto mounting = next("mounting");
    ASSERT_TRUE(mounting);
    EXPECT_EQ((*mounting)["req"], 2);
    const auto mounted = next("mounted");
    ASSERT_TRUE(mounted);
    EXPECT_EQ((*mounted)["path"], folder_of("Dailies").string());
    EXPECT_EQ((*mounted)["req"], 2);
    const auto status = next("status");
    ASSERT_TRUE(status);
    // The whole event is compared, so a field added or dropped fails here. Its req is null because
    // this status is not the answer to a status operation.
    EXPECT_EQ(*status, (json{{"event", "status"},
                             {"req", nullptr},
                             {"project_id", "p1"},
                             {"state", "online"},
                             {"pending_changes", 0},
                             {"cached_bytes", 0},
                             {"pinned", false},
                             {"open_by_others", json::array()}}));
    EXPECT_EQ(tools_.mounts, 1);
    // The port the tool was given must be the one announced to the app, since the app can ask for
    // it again in a later mount.
    EXPECT_EQ(tools_.last_port, (*mounted)["port"].get<std::uint16_t>());
    EXPECT_TRUE(fs::exists(helper::tree_file_in(cache_dir(), "p1")));
    const auto parts = made_.lock()->at(0);
    EXPECT_EQ(parts.staging, cache_dir() / "staging" / helper::safe_project("p1"));
    EXPECT_EQ(parts.server_id, server_id("p1"));
    EXPECT_EQ(parts.layout.files.size(), 2U);

    // Mounted again: the same folder and port, and no "mounting".
    mount("p1", "Dailies");
    const auto again = next("mounted");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["port"], (*mounted)["port"]);
    const auto later = rest();
    ASSERT_EQ(later.size(), 1U);
    EXPECT_EQ(later[0]["event"], "status");
    EXPECT_EQ(tools_.mounts, 1);
}

// Each refused or failed mount must end in an error with its own code and leave the project free
// to be mounted. The two table cases are refused over the folder, the next fails in the mount
// tool, and the last fails while the drive is being made.
TEST_F(MountTest, RefusalsEndInOneErrorEach) {
    project("p1", {3});
    fs::create_directories(folder_of("Hidden"));
    // A single hidden file is enough for the folder to count as holding files.
    std::ofstream(folder_of("Hidden") / ".DS_Store") << "x";
    const struct {
        std::string name;
        json extra;
        std::string code;
        std::string message;
    } cases[] = {
        {"Out", {{"at", "/var/tmp"}}, "bad_path", std::string(kBadPath)},
        {"Hidden", json::object(), "not_empty",
         folder_of("Hidden").string() + " already holds files. Move them out, then mount again."},
    };
    for (const auto& c : cases) {
        mount("p1", c.name, c.extra);
        ASSERT_TRUE(next("mounting")) << c.name;
        const auto error = next("error");
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ((*error)["code"], c.code);
        EXPECT_EQ((*error)["message"], c.message);
        EXPECT_EQ((*error)["project_id"], "p1");
        EXPECT_TRUE(mounts_->mounted().empty());
    }
    // The tool's own text must not reach the user: the message expected below is a general one,
    // while the staging failure further down does pass its reason on.
    tools_.mount_fails.lock()->assign("tundro-mount exit status: 1: no");
    mount("p1", "Fails");
    const auto failed = next("error");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["code"], "mount_failed");
    EXPECT_EQ((*failed)["message"], "The drive didn't mount. Restart ORVEL Tundro and try again.");
    tools_.mount_fails.lock()->clear();
    drive_fails = "Permission denied";
    mount("p1", "Staging");
    const auto staging = next("error");
    ASSERT_TRUE(staging);
    EXPECT_EQ((*staging)["code"], "staging");
    EXPECT_EQ((*staging)["message"], "The drive's staging folder: Permission denied");
    // The one call counted is the attempt that failed as "Fails". The refused folders and the
    // staging failure never got as far as the tool.
    EXPECT_EQ(tools_.mounts, 1);
    // The project can still be mounted: nothing of the failures stays behind.
    drive_fails.clear();
    mount("p1", "Dailies");
    EXPECT_TRUE(next("mounted"));
}

// A mount left in the table can be picked up only if its old port can be served again. The first
// half asks for a port that is held and expects a fresh mount on another; the second asks for a
// free one and expects the left mount to be kept.
TEST_F(MountTest, ATakenPortGivesAnotherAndAFreeOnePicksUpTheLeftMount) {
    project("p1", {3});
    // Hold a port.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so the system picks a free one; getsockname below reads back
    // which.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto taken = ntohs(addr.sin_port);
    tools_.table.lock()->insert(folder_of("Dailies"));  // left by an earlier helper

    mount("p1", "Dailies", {{"port", taken}});
    auto mounted = next("mounted");
    ASSERT_TRUE(mounted);
    EXPECT_NE((*mounted)["port"], taken);
    EXPECT_EQ(tools_.unmounts, 1);  // the left mount could not be picked up: mounted anew
    EXPECT_EQ(tools_.mounts, 1);
    ::close(sock);

    // Unmounted, then mounted again on the same, now free, port while still mounted: picked up.
    const auto port = (*mounted)["port"].get<std::uint16_t>();
    // A failed unmount comes first, to show that it leaves the project mounted and that the
    // request after it can still succeed.
    tools_.unmount_fails.lock()->assign("busy");
    op({{"op", "unmount"}, {"req", 50}, {"project_id", "p1"}});
    ASSERT_TRUE(next("error"));
    tools_.unmount_fails.lock()->clear();
    op({{"op", "unmount"}, {"req", 51}, {"project_id", "p1"}});
    ASSERT_TRUE(next("unmounted"));
    // The unmount took the folder out of the table; putting it back imitates a mount that outlived
    // its server, this time with its port free.
    tools_.table.lock()->insert(folder_of("Dailies"));
    mount("p1", "Dailies", {{"port", port}});
    mounted = next("mounted");
    ASSERT_TRUE(mounted);
    EXPECT_EQ((*mounted)["port"], port);
    EXPECT_EQ(tools_.mounts, 1);  // picked up, not mounted again
}

// A project unmounted gives its port back at once, so that mounting it again can ask for it.
TEST_F(MountTest, AnUnmountedProjectsPortIsFreeAtOnce) {
    project("p1", {3});
    // A port given back slightly late would fail only now and then, so the sequence is repeated to
    // give such a race many chances to show.
    for (int round = 0; round < 100; ++round) {
        mount("p1", "Dailies");
        const auto mounted = next("mounted");
        ASSERT_TRUE(mounted);
        op({{"op", "unmount"}, {"req", 50}, {"project_id", "p1"}});
        ASSERT_TRUE(next("unmounted"));
        const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons((*mounted)["port"].get<std::uint16_t>());
        // Binding from outside the helper is the proof that the port is free. SO_REUSEADDR keeps
        // remains of closed connections from failing it, while a socket still listening on the
        // port does fail it.
        EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << "round " << round << ": " << std::strerror(errno);
        ::close(sock);
    }
}

// With the app silent, the first mount stays waiting for its listing. The same request sent
// meanwhile must add no event at all, neither a second need_tree nor an error.
TEST_F(MountTest, AMountUnderWayIsNotStartedTwice) {
    project("p1", {3});
    silent_app = true;
    mount("p1", "Dailies");
    ASSERT_TRUE(next("need_tree"));
    mount("p1", "Dailies");
    EXPECT_TRUE(rest().empty());
}

// Three mounts in turn: the first has no answer and no saved listing, so it fails at the limit;
// the second is answered, which saves the listing; the third is unanswered again and must mount
// from what the second saved.
TEST_F(MountTest, WithoutAnAnswerTheSavedListingServes) {
    project("p1", {3, 4});
    silent_app = true;
    mount("p1", "Day one");
    ASSERT_TRUE(next("need_tree"));
    advance_after(1, 30s);  // the part's limit
    auto error = next("error");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["code"], "tree");
    EXPECT_EQ((*error)["message"], "Couldn't list Day one. Check the connection and try again.");

    silent_app = false;
    mount("p1", "Day one");
    ASSERT_TRUE(next("mounted"));
    op({{"op", "unmount"}, {"req", 9}, {"project_id", "p1"}});
    ASSERT_TRUE(next("unmounted"));

    silent_app = true;
    mount("p1", "Day one");
    ASSERT_TRUE(next("need_tree"));
    const auto mounted = advance_until("mounted", {}, 30s);
    ASSERT_TRUE(mounted);
    // Two files, as in the project set up above, although the app sent no listing for this mount.
    EXPECT_EQ(made_.lock()->back().layout.files.size(), 2U);
}

// An unmount waits while the drive has pending saves and reports the count as it goes. The test
// sets that count by hand, 2, 2, 1 and then 0, and moves the clock a second at a time.
TEST_F(MountTest, UnmountDrainsPendingSavesOncePerSecond) {
    project("p1", {3});
    mount("p1", "Dailies");
    ASSERT_TRUE(next("status"));
    drive()->pending_count = 2;
    op({{"op", "unmount"}, {"req", 7}, {"project_id", "p1"}});
    // Statuses that answer no request carry a null req; this picks out those that belong to the
    // unmount.
    const auto with_req = [](const json& e) { return e["req"] == 7; };
    auto s = next("status", with_req);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["state"], "ejecting");
    EXPECT_EQ((*s)["pending_changes"], 2);
    // One status a second while saves remain; none sooner.
    EXPECT_FALSE(next("status", with_req, 300ms));
    s = advance_until("status", with_req, 1s);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["pending_changes"], 2);
    drive()->pending_count = 1;
    s = advance_until("status", with_req, 1s);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["pending_changes"], 1);
    drive()->pending_count = 0;
    // The drain looks at the count once a second, so the unmount goes ahead only on the turn after
    // the count reaches 0.
    const auto unmounted = advance_until("unmounted", {}, 1s);
    ASSERT_TRUE(unmounted);
    EXPECT_EQ(*unmounted, (json{{"event", "unmounted"},
                                {"req", 7},
                                {"project_id", "p1"},
                                {"path", folder_of("Dailies").string()},
                                {"reason", "ejected"}}));
    EXPECT_EQ(drive()->fake_locks().releases, 1);
    EXPECT_FALSE(fs::exists(folder_of("Dailies")));  // an empty folder goes
    EXPECT_TRUE(mounts_->mounted().empty());
}

// The pending count stays at 2 and the clock is never moved, so the forced request alone can end
// the wait.
TEST_F(MountTest, AForcedUnmountHurriesTheOneUnderWay) {
    project("p1", {3});
    mount("p1", "Dailies");
    ASSERT_TRUE(next("status"));
    drive()->pending_count = 2;
    op({{"op", "unmount"}, {"req", 7}, {"project_id", "p1"}});
    ASSERT_TRUE(next("status", [](const json& e) { return e["req"] == 7; }));
    op({{"op", "unmount"}, {"req", 8}, {"project_id", "p1"}, {"force", true}});
    const auto unmounted = next("unmounted");
    ASSERT_TRUE(unmounted);
    // The unmount under way is the one that answers, with its own req of 7. The forced request
    // only hurries it and gets no event of its own, which the loop below checks.
    EXPECT_EQ((*unmounted)["req"], 7);
    for (const auto& e : rest())
        EXPECT_NE(e.value("req", json()), 8) << e;
}

// Ejecting a project that is not mounted is a success, not an error. The event has no path, as
// there is no folder to name.
TEST_F(MountTest, UnknownProjectsAreReportedUnmounted) {
    op({{"op", "unmount"}, {"req", 4}, {"project_id", "nope"}});
    const auto e = next("unmounted");
    ASSERT_TRUE(e);
    EXPECT_EQ(
        *e,
        (json{{"event", "unmounted"}, {"req", 4}, {"project_id", "nope"}, {"reason", "ejected"}}));
}

// An unmount that the tool refuses must leave everything as it was: the project listed as mounted,
// its status online, its lock upkeep running, and a later unmount able to go through.
TEST_F(MountTest, AFailedUnmountKeepsTheProjectLookedAfter) {
    project("p1", {3});
    mount("p1", "Dailies");
    ASSERT_TRUE(next("status"));
    // The first loop's poll has to be counted before the unmount. The clock then stands still, so
    // a count of 2 further down can only come from a new loop.
    ASSERT_TRUE(eventually([&] { return drive()->fake_locks().poll_count() == 1; }));

    tools_.unmount_fails.lock()->assign("fusermount3 [\"-u\"]: busy\n");
    op({{"op", "unmount"}, {"req", 7}, {"project_id", "p1"}});
    const auto error = next("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (json{{"event", "error"},
                            {"req", 7},
                            {"project_id", "p1"},
                            {"code", "busy"},
                            {"message",
                             "The project is in use. Close the files open on it, then "
                             "eject again."}}));
    const auto status = next("status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["req"], nullptr);
    EXPECT_EQ((*status)["state"], "online");
    EXPECT_EQ(mounts_->mounted(), std::vector<std::string>{"p1"});

    // Its lock upkeep runs again: a fresh loop polls at once, then every 15 s.
    EXPECT_TRUE(eventually([&] { return drive()->fake_locks().poll_count() == 2; }));
    // The clock is moved on every try because the new loop may not have armed its wait at the
    // first one, and that step would then be lost. Several steps may pass more than one poll,
    // hence at least 3.
    EXPECT_TRUE(eventually([&] {
        clock_->advance(15s);
        return drive()->fake_locks().poll_count() >= 3;
    }));

    // And a later unmount runs the whole sequence.
    tools_.unmount_fails.lock()->clear();
    op({{"op", "unmount"}, {"req", 8}, {"project_id", "p1"}});
    const auto unmounted = next("unmounted");
    ASSERT_TRUE(unmounted);
    EXPECT_EQ((*unmounted)["req"], 8);
}

// Runs the same mount and unmount without and with force, and checks that the tool receives the
// flag just as the request gave it.
TEST_F(MountTest, OnlyAForcedUnmountIsForcedDownToTheTools) {
    project("p1", {3});
    for (const bool force : {false, true}) {
        mount("p1", "Dailies");
        ASSERT_TRUE(next("mounted"));
        op({{"op", "unmount"}, {"req", 7}, {"project_id", "p1"}, {"force", force}});
        ASSERT_TRUE(next("unmounted"));
        EXPECT_EQ(tools_.forced.lock()->back(), force);
    }
}

// The tool fails here too, but the folder is no longer in the mount table. What the user asked for
// is already so, and the eject must end as "ejected" with no error.
TEST_F(MountTest, EjectingAProjectWhoseMountWasLostSucceeds) {
    project("p1", {3});
    mount("p1", "Dailies");
    ASSERT_TRUE(next("mounted"));
    tools_.table.lock()->erase(folder_of("Dailies"));  // unmounted behind the helper's back
    tools_.unmount_fails.lock()->assign("fusermount3: entry not found\n");
    op({{"op", "unmount"}, {"req", 7}, {"project_id", "p1"}});
    const auto unmounted = next("unmounted");
    ASSERT_TRUE(unmounted);
    EXPECT_EQ((*unmounted)["reason"], "ejected");
    EXPECT_TRUE(mounts_->mounted().empty());
    for (const auto& e : rest())
        EXPECT_NE(e["event"], "error") << e;
}

// Stopping the helper also ends the wait for a listing, and the saved one could then carry the
// mount on to its end. The stop has to be noticed before the tool is called.
TEST_F(MountTest, AStopWhileAMountWaitsForItsListingMountsNothing) {
    project("p1", {3});
    // A saved listing from an earlier mount, which the stopped wait would fall back on.
    mount("p1", "Dailies");
    ASSERT_TRUE(next("mounted"));
    op({{"op", "unmount"}, {"req", 3}, {"project_id", "p1"}});
    ASSERT_TRUE(next("unmounted"));

    silent_app = true;
    mount("p1", "Dailies");
    ASSERT_TRUE(next("need_tree"));
    helper_->shutdown();
    // The second drive made shows that the stopped mount got past its listing. Without waiting for
    // this, the checks below could pass merely because it had not got that far.
    EXPECT_TRUE(eventually([&] { return made_.lock()->size() == 2; }));
    for (const auto& e : rest(300ms))
        EXPECT_NE(e["event"], "mounted") << e;
    // The one mount is the earlier one that was unmounted; the stopped one never reached the tool.
    EXPECT_EQ(tools_.mounts, 1);
    EXPECT_TRUE(tools_.table.lock()->empty());
    EXPECT_TRUE(mounts_->mounted().empty());
}

// Destroying the helper, with no unmount request, must clear the mount table. The scheduler is
// held past that point to check what happens to a health change that comes late.
TEST_F(MountTest, TheHelperGoingUnmountsWhatIsStillMounted) {
    project("p1", {3});
    mount("p1", "Dailies");
    ASSERT_TRUE(next("mounted"));
    // A scheduler outlives its mount step: its health changes no longer reach it.
    const auto scheduler = mounts_->find("p1")->scheduler;
    helper_.reset();
    EXPECT_TRUE(tools_.table.lock()->empty());
    // The mount step that listened for health changes is gone by now, so this call must end
    // without reaching it.
    scheduler->went(cache::Health::offline, "after the helper went");
}

// Two locks differ only in their entry id, and one id is not in the project's listing. Only the
// listed one may appear, since the path shown comes from the listing.
TEST_F(MountTest, StatusNamesOtherUsersLocksOnListedFiles) {
    project("p1", {1500000});
    mount("p1", "Dailies");
    ASSERT_TRUE(next("status"));
    protocol::Lock lock;
    lock.entry_id = "p1-f0";
    lock.user_name = "Ada";
    lock.since = 1700000000;
    protocol::Lock unknown = lock;
    unknown.entry_id = "not-listed";
    drive()->fake_locks().set_others({lock, unknown});
    op({{"op", "status"}, {"req", 3}});
    const auto s = next("status");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["req"], 3);
    // The lock gives the file id, user and time; the path and the project's name are added from
    // the mount.
    EXPECT_EQ((*s)["open_by_others"], (json::array({{{"file_id", "p1-f0"},
                                                     {"path", "Clips/f0.mov"},
                                                     {"project_id", "p1"},
                                                     {"project_name", "Dailies"},
                                                     {"since", 1700000000},
                                                     {"user_name", "Ada"}}})));
}

}  // namespace
}  // namespace tundro::mounts::testing
