// Mount folders and their clashes, mounting and unmounting, remembered ports, the device id,
// the paths shown in Files, and the cache settings.
#include "app/live/tests/live_fixture.h"
#include "testkit/scratch.h"

namespace tundro::live::testing {
namespace {

TEST(MountFolder, CleansTitlesIntoFolderNames) {
    // Slashes, colons and control characters each become one dash, also the C1 control that takes
    // two bytes. Blanks at the ends are trimmed before a leading dot is dropped, and not again
    // after it, so ". x" keeps its blank. Dots inside a name stay. When nothing is left the folder
    // is called Project.
    const struct {
        std::string title;
        std::string folder;
    } cases[] = {
        {"Act 1: Day/Night", "Act 1- Day-Night"},
        {"/Intro:", "-Intro-"},
        {"  .hidden  ", "hidden"},
        {". x", " x"},  // a blank after a leading dot stays
        {"...", "Project"},
        {"   ", "Project"},
        {"", "Project"},
        {"a.b.c", "a.b.c"},
        {"tab\there", "tab-here"},
        {"del\x7f", "del-"},
        {"c1\xc2\x85x", "c1-x"},                   // U+0085, a C1 control
        {"\xe3\x80\x80Name\xe3\x80\x80", "Name"},  // ideographic spaces trimmed
        {"Café", "Café"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mount_folder(c.title), c.folder) << c.title;
}

class MountsTest : public DriveTest {};

TEST_F(MountsTest, ClashingFoldersAreSuffixedWithTheProjectId) {
    // Both titles clean to "Dailies-", since the slash becomes a dash, so the clash is in the
    // folder names and not in the titles. Both are wanted before either operation is built, so
    // each gets its suffix whichever is asked for first.
    main.lock()->drive.wanted = {{"aaaaaaaa-1111", "Dailies/"}, {"bbbbbbbb-2222", "Dailies-"}};
    const auto a = std::get<drive::Op::Mount>(drive().mount_op("aaaaaaaa-1111", "Dailies/").value);
    const auto b = std::get<drive::Op::Mount>(drive().mount_op("bbbbbbbb-2222", "Dailies-").value);
    EXPECT_EQ(a.at, "/home/tester/ORVEL/Dailies- (aaaaaaaa)");
    EXPECT_EQ(b.at, "/home/tester/ORVEL/Dailies- (bbbbbbbb)");
    // No wanted project has this folder name, so it gets no suffix.
    const auto c = std::get<drive::Op::Mount>(drive().mount_op("cccccccc", "Other").value);
    EXPECT_EQ(c.at, "/home/tester/ORVEL/Other");

    // Without an absolute home folder there is no place to name: the operation is still built, but
    // carries no folder.
    state->home = "relative/home";
    EXPECT_FALSE(std::get<drive::Op::Mount>(drive().mount_op("cccccccc", "Other").value).at);
    state->home.reset();
    EXPECT_FALSE(std::get<drive::Op::Mount>(drive().mount_op("cccccccc", "Other").value).at);
}

TEST_F(MountsTest, RememberedPortsGoWithTheMount) {
    // A port is used when the setting is a JSON object with a number for this very project that
    // fits 16 bits. So 70000 is dropped for being above 65535, and text, a list or broken JSON
    // counts as no port instead of failing the mount.
    const struct {
        const char* setting;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {R"({"p1":51234})", 51234},        {R"({"p2":51234})", std::nullopt},
        {"[1,2]", std::nullopt},           {R"({"p1":"51234"})", std::nullopt},
        {R"({"p1":70000})", std::nullopt}, {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        // The drive is the same through all rounds, so this also shows that the setting is read
        // anew for each operation.
        state->set("drive_ports", c.setting);
        EXPECT_EQ(std::get<drive::Op::Mount>(drive().mount_op("p1", "One").value).port, c.port)
            << c.setting;
    }
}

TEST_F(MountsTest, MountAllSkipsMountedProjectsAndRecordsTheWantedOnes) {
    live({{"p1", "One"}, {"p2", "Two"}, {"p3", "Three"}});
    {
        // Sets up one project that is mounted already, plus errors left from before, which a new
        // mount must clear.
        auto m = main.lock();
        m->drive.mounts["p2"] = "/home/tester/ORVEL/Two";
        m->drive.error = "old";
        m->drive.needs_permission = true;
        m->live_errors["p1"] = "old";
    }
    // No project given means the whole Live summary. The mounted p2 is passed over: it gets no
    // operation and is not added to the wanted ones either.
    ASSERT_TRUE(drive().mount_drive(std::nullopt));
    std::vector<std::string> sent;
    for (const auto& op : helper->ops_named("mount"))
        sent.push_back(op["project_id"]);
    EXPECT_EQ(sent, (std::vector<std::string>{"p1", "p3"}));
    const auto m = main.lock();
    EXPECT_EQ(m->drive.wanted,
              (std::map<std::string, std::string>{{"p1", "One"}, {"p3", "Three"}}));
    EXPECT_FALSE(m->drive.error);
    EXPECT_FALSE(m->drive.needs_permission);
    EXPECT_TRUE(m->live_errors.empty());
}

TEST_F(MountsTest, MountRefusalsAndAFailedSendStopTheLoop) {
    live({{"p1", "One"}, {"p2", "Two"}});
    // p9 is not in the Live summary, so it is refused before the helper is involved.
    EXPECT_EQ(drive().mount_drive("p9").error(), "Turn Live on for this project first.");
    // Started while sends still work, so the failure below comes from the mount operation and not
    // from the start.
    ASSERT_TRUE(drive().ensure_started());
    helper->fail_all(true);
    EXPECT_EQ(drive().mount_drive(std::nullopt).error(),
              "The drive didn't mount. Restart ORVEL Tundro and try again.");
    // Wanted before it was sent: the first stays wanted, the second was never reached.
    EXPECT_EQ(main.lock()->drive.wanted.size(), 1u);
}

TEST_F(MountsTest, UnmountTakesOnlyMountedProjects) {
    {
        auto m = main.lock();
        // p3 is still being mounted, so it has no folder yet and an unmount must pass it by.
        m->drive.mounts = {{"p1", "/m/One"}, {"p2", "/m/Two"}};
        m->drive.mounting = {"p3"};
        m->drive.wanted = {{"p1", "One"}, {"p2", "Two"}, {"p3", "Three"}};
    }
    // A project that is not mounted is no error: the call succeeds and sends nothing.
    ASSERT_TRUE(drive().unmount_drive("p9", false));
    EXPECT_EQ(helper->count("unmount"), 0u);
    ASSERT_TRUE(drive().unmount_drive("p1", true));
    ASSERT_EQ(helper->count("unmount"), 1u);
    EXPECT_EQ(helper->ops_named("unmount")[0]["force"], true);
    // The helper stays silent, so p1 is still listed as mounted and is asked again together with
    // p2. One earlier and two now make three.
    ASSERT_TRUE(drive().unmount_drive(std::nullopt, false));
    EXPECT_EQ(helper->count("unmount"), 3u);
    // Asking for an unmount takes a project off the wanted ones without waiting for the answer. p3
    // was not asked, so it stays.
    EXPECT_EQ(main.lock()->drive.wanted, (std::map<std::string, std::string>{{"p3", "Three"}}));
    EXPECT_EQ(helper->count("start"), 0u);  // an unmount never starts the helper
}

TEST_F(MountsTest, TheDeviceIdIsMadeOnceAndKept) {
    const auto first = drive().device_id();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(drive().device_id(), first);
    EXPECT_EQ(state->get("drive_device_id"), first);
    // A changed setting wins at once: the id is read from the settings on each call and not
    // remembered in the drive.
    state->set("drive_device_id", "kept");
    EXPECT_EQ(drive().device_id(), "kept");
}

TEST_F(MountsTest, LivePathShowsOnlyTheDrivesOwnFiles) {
    // With nothing mounted, the sentence depends on whether a project was named.
    EXPECT_EQ(drive().live_path(std::nullopt, std::nullopt).error(), "Mount the drive first.");
    EXPECT_EQ(drive().live_path("p1", std::nullopt).error(), "Mount the project first.");
    main.lock()->drive.mounts["p1"] = "/home/tester/ORVEL/One";
    const std::string refused = "ORVEL Tundro only shows its own files in Files.";
    // Starting with the same characters is not enough. "One Two" and "Onex" are other folders than
    // the mounted One, and a path that climbs out through ".." is refused although it begins
    // inside. A relative path is refused too.
    const struct {
        const char* path;
        bool shown;
    } cases[] = {
        {"/home/tester/ORVEL/One/Clips/a.mov", true},
        {"/home/tester/ORVEL/One", true},
        {"/home/tester/ORVEL/One/../Two/x", false},
        {"/home/tester/ORVEL/One/Clips/../../../../etc/passwd", false},
        {"/home/tester/ORVEL/One Two/x", false},
        {"/home/tester/ORVEL/Onex", false},
        {"home/tester/ORVEL/One/x", false},
        {"/etc/passwd", false},
    };
    for (const auto& c : cases) {
        // No project is named, so the path is checked against what is mounted, here p1 alone.
        const auto shown = drive().live_path(std::nullopt, c.path);
        if (c.shown) {
            EXPECT_EQ(shown.value_or(""), c.path);
        } else {
            EXPECT_EQ(shown ? "" : shown.error(), refused) << c.path;
        }
    }
    EXPECT_EQ(drive().live_path("p1", std::nullopt).value(), "/home/tester/ORVEL/One");
    // Without a project or a path, the answer is the folder above the mounts.
    EXPECT_EQ(drive().live_path(std::nullopt, std::nullopt).value(), "/home/tester/ORVEL");
}

TEST_F(MountsTest, CacheSettingsAreCheckedStoredAndSentOnlyToARunningHelper) {
    // Not running: stored and shown, nothing sent, nothing started.
    ASSERT_TRUE(drive().set_cache(1000000000ULL, std::nullopt));
    // Settings are text, so the limit is stored as decimal digits.
    EXPECT_EQ(state->get("drive_cache_limit"), "1000000000");
    EXPECT_EQ(main.lock()->drive.cache.limit_bytes, 1000000000ULL);
    EXPECT_TRUE(helper->ops().empty());
    // A folder chosen while the helper is down shows at once, its size not measured yet.
    main.lock()->drive.cache = {"/old/Live cache", 5, 1000000000ULL, true};
    const auto chosen = (data_ / "chosen").string();
    // The folder has to exist before set_cache is called, as a missing one is refused at the end
    // of this test.
    std::filesystem::create_directories(chosen);
    ASSERT_TRUE(drive().set_cache(std::nullopt, chosen));
    // The new folder replaces the old one and the old size of 5 is dropped, because it was
    // measured elsewhere. The limit is kept.
    EXPECT_EQ(main.lock()->drive.cache,
              (projects::DriveCache{chosen, std::nullopt, 1000000000ULL, false}));
    EXPECT_TRUE(helper->ops().empty());

    ASSERT_TRUE(drive().ensure_started());
    // The same limit as before is still sent; the drive does not compare it with the stored one.
    ASSERT_TRUE(drive().set_cache(1000000000ULL, std::nullopt));
    auto sent = helper->ops_named("set_cache");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["limit_bytes"], 1000000000ULL);
    // A value that was not given is left out of the operation, so the helper can tell it from a
    // change.
    EXPECT_FALSE(sent[0].contains("dir"));

    ASSERT_TRUE(drive().set_cache(std::nullopt, std::nullopt));
    sent = helper->ops_named("set_cache");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].size(), 2u);  // "op" and "req" only

    const auto folder = (data_ / "elsewhere").string();
    std::filesystem::create_directories(folder);
    // The two values are handled separately: the folder is good and is stored, although the call
    // fails on a limit one byte under 1000000000. The earlier limit stays in the settings.
    EXPECT_EQ(drive().set_cache(999999999ULL, folder).error(), "Keep at least 1 GB for the drive.");
    EXPECT_EQ(state->get("drive_cache_dir"), folder);
    EXPECT_EQ(state->get("drive_cache_limit"), "1000000000");

    const std::string cant = "ORVEL Tundro can't save to that folder. Pick another.";
    // A relative path and a folder that does not exist get the same sentence.
    EXPECT_EQ(drive().set_cache(std::nullopt, "relative/dir").error(), cant);
    EXPECT_EQ(drive().set_cache(std::nullopt, (data_ / "missing").string()).error(), cant);
}

TEST_F(MountsTest, ClearingAndKeepingOfflineStartTheHelper) {
    live({{"p1", "One"}});
    // Clearing needs a running helper, so the start is sent as part of the call.
    ASSERT_TRUE(drive().clear_cache());
    EXPECT_EQ(helper->count("start"), 1u);
    EXPECT_EQ(helper->count("clear_cache"), 1u);

    // Makes the drive take the helper for not started, so the next call has to start it again and
    // the count goes to 2.
    main.lock()->drive.started.reset();
    ASSERT_TRUE(drive().keep_offline("p1", {"f1", "f2"}, true));
    EXPECT_EQ(helper->count("start"), 2u);
    const auto pin = helper->ops_named("pin");
    ASSERT_EQ(pin.size(), 1u);
    EXPECT_EQ(pin[0]["ids"], json({"f1", "f2"}));
    EXPECT_EQ(pin[0]["on"], true);
    // p2 is not in the Live summary, so it is refused before an operation is built.
    EXPECT_EQ(drive().keep_offline("p2", {}, true).error(), "Turn Live on for this project first.");
}

}  // namespace
}  // namespace tundro::live::testing
