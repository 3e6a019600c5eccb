// The dispatcher: the table's names, argument binding and its error texts, change-wake-answer,
// and the bodies of the application's own commands.
#include <gtest/gtest.h>

#include <set>

#include "app/view/tests/view_fixture.h"
#include "base/build_settings.h"

namespace tundro::view::testing {
namespace {

// The order matters as well as the names, because the test below compares this list with the
// command table entry by entry.
const std::vector<std::string> kWindowCommands = {"state",
                                                  "pause",
                                                  "resume",
                                                  "cancel",
                                                  "pause_all",
                                                  "resume_all",
                                                  "retry_emails",
                                                  "reveal",
                                                  "open_link",
                                                  "forget_link",
                                                  "link_passphrase",
                                                  "link_identify",
                                                  "link_verify_code",
                                                  "download_all",
                                                  "open_in_browser",
                                                  "add_watch_folder",
                                                  "remove_watch_folder",
                                                  "pause_watch_folder",
                                                  "resume_watch_folder",
                                                  "confirm_watch_folder",
                                                  "send",
                                                  "send_targets",
                                                  "send_people",
                                                  "send_status",
                                                  "sign_in",
                                                  "sign_in_with_code",
                                                  "cancel_sign_in",
                                                  "sign_out",
                                                  "dismiss_notice",
                                                  "set_default_folder",
                                                  "set_launch_at_login",
                                                  "open_main",
                                                  "quit",
                                                  "describe_paths",
                                                  "choose_files",
                                                  "choose_folder",
                                                  "set_workspace",
                                                  "refresh_projects",
                                                  "project_items",
                                                  "upload_paths",
                                                  "copy_review_link",
                                                  "download_assets",
                                                  "open_in_orvel",
                                                  "set_live",
                                                  "retry_live",
                                                  "mount_drive",
                                                  "unmount_drive",
                                                  "keep_offline",
                                                  "reveal_live",
                                                  "set_cache",
                                                  "clear_cache",
                                                  "set_mount_at_login",
                                                  "open_system_settings",
                                                  "open_assets",
                                                  "copy_text"};

// Finds a table entry by exact name and returns a reference into the table, not a copy. An unknown
// name throws, so a misspelt case ends the test instead of binding against some other command.
const Command& command(std::string_view name) {
    for (const auto& c : command_table()) {
        if (c.name == name) return c;
    }
    throw std::out_of_range(std::string(name));
}

TEST(CommandTable, HoldsTheWindowsWholeVocabularyOnce) {
    // Pins the length of the list itself, so a new command means changing the list and this number
    // together.
    ASSERT_EQ(kWindowCommands.size(), 55u);
    std::vector<std::string> names;
    for (const auto& c : command_table())
        names.emplace_back(c.name);
    // Comparing whole vectors makes a missing, extra, repeated or reordered command fail alike.
    EXPECT_EQ(names, kWindowCommands);
}

TEST(Binding, RefusesMissingNullAndMistypedArguments) {
    struct Case {
        const char* command;
        json args;
        std::optional<std::string> error;
    };
    // A required argument that is null reads as missing, while an optional one may be null or
    // absent. Keys are matched as spelt, so transferId does not stand in for transfer_id, and an
    // unknown key such as extra is ignored. Values are not converted: "10" is no number and "true"
    // is no boolean. 18446744073709551615 is the largest value a u64 holds and must still bind. In
    // a list the error names the offending element, here the 2 after "a".
    const std::vector<Case> cases = {
        {"pause", json::object(),
         "invalid args `transfer_id` for command `pause`: command pause missing required key "
         "transfer_id"},
        {"pause",
         {{"transfer_id", nullptr}},
         "invalid args `transfer_id` for command `pause`: command pause missing required key "
         "transfer_id"},
        {"pause",
         {{"transfer_id", 5}},
         "invalid args `transfer_id` for command `pause`: invalid type: integer `5`, expected a "
         "string"},
        {"pause",
         {{"transferId", "x"}},
         "invalid args `transfer_id` for command `pause`: command pause missing required key "
         "transfer_id"},
        {"pause", {{"transfer_id", "x"}, {"extra", 1}}, std::nullopt},
        {"set_cache",
         {{"limit_bytes", -1}},
         "invalid args `limit_bytes` for command `set_cache`: invalid type: integer `-1`, "
         "expected u64"},
        {"set_cache",
         {{"limit_bytes", "10"}},
         "invalid args `limit_bytes` for command `set_cache`: invalid type: string \"10\", "
         "expected u64"},
        {"set_cache", {{"limit_bytes", 18446744073709551615ULL}, {"path", nullptr}}, std::nullopt},
        {"keep_offline",
         {{"project_id", "p"}, {"ids", json::array()}, {"on", "true"}},
         "invalid args `on` for command `keep_offline`: invalid type: string \"true\", expected a "
         "boolean"},
        {"keep_offline",
         {{"project_id", "p"}, {"ids", {"a", 2}}, {"on", true}},
         "invalid args `ids` for command `keep_offline`: invalid type: integer `2`, expected a "
         "sequence of strings"},
        {"unmount_drive", json::object(), std::nullopt},
        {"unmount_drive", {{"force", nullptr}}, std::nullopt},
        // The first failing argument is the one named; later ones are not looked at.
        {"link_identify",
         {{"name", 1}},
         "invalid args `link_id` for command `link_identify`: command link_identify missing "
         "required key link_id"},
        {"describe_paths",
         {{"paths", "/tmp"}},
         "invalid args `paths` for command `describe_paths`: invalid type: string \"/tmp\", "
         "expected a sequence of strings"},
    };
    for (const auto& c : cases) {
        const auto bound = bind(command(c.command), c.args);
        if (c.error) {
            // Fatal, because the next line reads the error, which exists only when binding failed.
            ASSERT_FALSE(bound.has_value()) << c.command << " " << c.args.dump();
            EXPECT_EQ(bound.error(), *c.error);
        } else {
            EXPECT_TRUE(bound.has_value()) << c.command << " " << c.args.dump();
        }
    }
    // Binding succeeds with a null optional, and reading it then gives the same nullopt as
    // project_id, which was not passed at all.
    const auto unmount = bind(command("unmount_drive"), {{"force", nullptr}});
    EXPECT_EQ(unmount->opt_flag("force"), std::nullopt);
    EXPECT_EQ(unmount->opt_str("project_id"), std::nullopt);
}

// Fixture for calls that go through the dispatcher by name. The tests look at two things after a
// call: the answer, and whether the call woke the application.
class Dispatch : public ViewTest {
  protected:
    // Seeds the one review link that the browser test opens by its token.
    json tables() const override {
        return {{"review_links", {core::testing::link_seed("BrowserLink_01")}}};
    }
    // The base set-up has to run first, since it is what may wake. Asking woken() also resets it,
    // so each test starts from a quiet state and sees just the wakes of its own calls.
    void SetUp() override {
        ViewTest::SetUp();
        (void)woken();  // whatever the start-up woke
    }
};

TEST_F(Dispatch, NamesAreMatchedExactly) {
    // Upper case and a trailing space both count as different names: nothing is folded or trimmed,
    // and the name comes back in the sentence as it was sent.
    for (const auto* name : {"Pause", "state ", "nothing", "tundro_hello"}) {
        const auto a = call(name);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, fmt::format("Command {} not found", name));
    }
}

TEST_F(Dispatch, StateAnswersAValidViewWithoutWaking) {
    const auto first = call("state");
    ASSERT_TRUE(first.ok);
    EXPECT_TRUE(schema_.faults(first.value).empty()) << first.value.dump();
    EXPECT_TRUE(call("state").ok);
    // One check covers both calls above, because a wake stays recorded until it is asked for.
    EXPECT_FALSE(woken());
}

TEST_F(Dispatch, AFailedChangeAnswersItsSentenceAndDoesNotWake) {
    struct Case {
        const char* name;
        json args;
        const char* sentence;
    };
    // The two download_all cases use the same unknown link. Without a folder the answer is about
    // the folder, and with one it is about the link, which fixes the order of those checks. The
    // last case fails while its arguments are bound, and that error text travels the same way as a
    // command's own sentence.
    const std::vector<Case> cases = {
        {"pause", {{"transfer_id", "ffffffffffffffff"}}, "That is no longer on the list."},
        {"resume", {{"transfer_id", "ffffffffffffffff"}}, "That is no longer on the list."},
        {"cancel", {{"transfer_id", "ffffffffffffffff"}}, "That is no longer on the list."},
        {"set_default_folder",
         {{"path", "relative/folder"}},
         "ORVEL Tundro can't save to that folder. Pick another."},
        {"download_all", {{"link_id", "nope"}, {"folder", nullptr}}, "Pick a folder first."},
        {"download_all",
         {{"link_id", "nope"}, {"folder", dir_.path().string()}},
         "Open the link again."},
        {"open_in_browser", {{"link_id", "nope"}}, "Open the link again."},
        {"reveal", {{"path", "dl/clip.mov"}}, "ORVEL Tundro only shows its own files in Files."},
        {"open_system_settings", json::object(), "System Settings didn't open."},
        {"pause", json::object(),
         "invalid args `transfer_id` for command `pause`: command pause missing required key "
         "transfer_id"},
    };
    for (const auto& c : cases) {
        const auto a = call(c.name, c.args);
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.value, c.sentence) << c.name;
        // Asked inside the loop so that a wake is blamed on the command that caused it.
        EXPECT_FALSE(woken()) << c.name;
    }
    // None of the refused commands left a transfer behind.
    EXPECT_EQ(listed(), 0u);
}

TEST_F(Dispatch, ChangesWakeAndAnswerTheView) {
    // The list needs one transfer, so that pause has an id to act on and the answered View has a
    // first row to compare.
    const auto id = list_upload();
    for (const auto* name : {"pause_all", "resume_all", "dismiss_notice"}) {
        const auto a = call(name);
        ASSERT_TRUE(a.ok) << name;
        EXPECT_TRUE(schema_.faults(a.value).empty()) << a.value.dump();
        // This also clears the wake, so the next command in the loop has to cause its own.
        EXPECT_TRUE(woken()) << name;
    }
    const auto paused = call("pause", {{"transfer_id", id}});
    ASSERT_TRUE(paused.ok) << paused.value.dump();
    EXPECT_TRUE(woken());
    // The answer to a change is the View built after it, so the page can draw from it without
    // asking for the state.
    EXPECT_EQ(paused.value["transfers"][0]["id"], id);

    const auto folder = call("set_default_folder", {{"path", dir_.path().string()}});
    ASSERT_TRUE(folder.ok);
    EXPECT_EQ(folder.value["settings"]["default_folder"], dir_.path().string());
}

TEST_F(Dispatch, RevealShowsOnlyTheTransfersOwnFiles) {
    list_download("link", "RevealLink_01", false, "dl");
    const auto inside = (dir_.path() / "dl" / "Dailies" / "clip.mov").string();
    // Three refusals: a relative path, a path with ".." in it even though it resolves to the
    // download folder itself, and an absolute path outside that folder.
    for (const auto& refused :
         {std::string("dl/Dailies/clip.mov"), (dir_.path() / "dl" / ".." / "dl").string(),
          (dir_.path() / "elsewhere").string()}) {
        const auto a = call("reveal", {{"path", refused}});
        EXPECT_FALSE(a.ok) << refused;
        EXPECT_EQ(a.value, "ORVEL Tundro only shows its own files in Files.");
    }
    // Both the downloaded file and the folder it was saved into may be shown.
    for (const auto& shown : {inside, (dir_.path() / "dl").string()}) {
        const auto a = call("reveal", {{"path", shown}});
        EXPECT_TRUE(a.ok) << shown << a.value.dump();
        EXPECT_TRUE(a.value.is_null());
    }
    // The full record, in call order. It holds just the two accepted paths, so the refused ones
    // did not get as far as the file manager.
    EXPECT_EQ(*revealed_.lock(), (std::vector<std::pair<std::string, bool>>{
                                     {inside, true}, {(dir_.path() / "dl").string(), true}}));
    EXPECT_FALSE(woken());
}

TEST_F(Dispatch, OpenMainAndQuitReachTheDesktop) {
    // Both arguments are given here, and the desktop is expected to receive the transfer alone:
    // transfer_id takes precedence over place.
    EXPECT_TRUE(call("open_main", {{"place", "settings"}, {"transfer_id", "abc"}}).value.is_null());
    EXPECT_TRUE(call("open_main", {{"place", "settings"}}).ok);
    EXPECT_TRUE(call("open_main").ok);
    // One entry for each open_main call, in order: the transfer, the place, and nullopt when no
    // argument was given.
    EXPECT_EQ(*desktop_->shown.lock(),
              (std::vector<std::optional<json>>{json{{"transfer_id", "abc"}},
                                                json{{"place", "settings"}}, std::nullopt}));
    EXPECT_TRUE(call("quit").value.is_null());
    // One exit was requested, with status 0.
    EXPECT_EQ(*desktop_->exits.lock(), std::vector<int>{0});
    EXPECT_FALSE(woken());
}

TEST_F(Dispatch, LaunchAtLoginWritesTheAutostartEntry) {
    // The entry is named after the application identifier, so the path is built from the same
    // setting instead of being spelt out.
    const auto entry = dir_.path() / "config" / "autostart" /
                       fmt::format("{}.desktop", base::settings::app_identifier);
    auto on = call("set_launch_at_login", {{"on", true}});
    ASSERT_TRUE(on.ok) << on.value.dump();
    EXPECT_TRUE(woken());
    EXPECT_EQ(on.value["settings"]["launch_at_login"], true);
    // Besides the choice itself, the settings record that the question has been answered.
    EXPECT_EQ(on.value["settings"]["launch_at_login_asked"], true);
    EXPECT_NE(testkit::read_file(entry).find("Exec=\"/opt/orvel/orvel-transfer\"\n"),
              std::string::npos);

    const auto off = call("set_launch_at_login", {{"on", false}});
    ASSERT_TRUE(off.ok);
    EXPECT_EQ(off.value["settings"]["launch_at_login"], false);
    // Turning it off deletes the entry file instead of leaving a disabled one.
    EXPECT_FALSE(std::filesystem::exists(entry));

    // An entry naming another program does not count as registered.
    const Autostart other(entry.parent_path(), "/usr/bin/other");
    // This writes into the same folder for a different program. The check after it then asks on
    // behalf of the application's own path and must get false.
    ASSERT_TRUE(other.set(true));
    EXPECT_FALSE(Autostart(entry.parent_path(), "/opt/orvel/orvel-transfer").registered().value());

    // A folder that cannot be made refuses, records nothing and does not wake.
    (void)woken();
    // "blocked" is a regular file, so no folder can be created beneath it and the write has to
    // fail.
    testkit::write_file(dir_.path() / "blocked", "x");
    // The commands are rebuilt around the failing folder but keep the same core and desktop, so
    // the checks on core_ below still look at the state this call would have changed.
    Handles h{core_, desktop_, {}};
    h.autostart = Autostart(dir_.path() / "blocked" / "autostart", "/opt/orvel/orvel-transfer");
    commands_ = std::make_unique<Commands>(std::move(h));
    const auto refused = call("set_launch_at_login", {{"on", true}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "ORVEL Tundro couldn't change Open at login.");
    EXPECT_FALSE(woken());
    // The earlier call left the setting off, and the refused one must not have switched it on.
    EXPECT_FALSE(core_->st()->launch_at_login);
}

TEST_F(Dispatch, ExecValuesAreQuotedForTheDesktopEntry) {
    const auto folder = dir_.path() / "autostart";
    // The first path has a space. The second has a dollar sign, a percent sign, a double quote, a
    // backtick and a backslash, which carry meaning in an Exec value. Writing the entry and then
    // finding it registered proves that quoting and reading undo each other.
    for (const auto* exe : {"/opt/a b/orvel-transfer", "/opt/$HOME/100%/x\"y`z\\w"}) {
        const Autostart a(folder, exe);
        ASSERT_TRUE(a.set(true));
        EXPECT_TRUE(a.registered().value()) << exe;
    }
}

TEST_F(Dispatch, OpenInBrowserHandsTheLinksAddress) {
    // The command takes the id that opening the link gave out, not the token, and the desktop must
    // receive the full share address.
    const auto link_id = open("BrowserLink_01");
    const auto a = call("open_in_browser", {{"link_id", link_id}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(*desktop_->opened.lock(),
              std::vector<std::string>{core::testing::share_url("BrowserLink_01")});
    // From here the fake desktop declines addresses, which must come back as a sentence and not as
    // success.
    desktop_->refuse_uris = true;
    const auto refused = call("open_in_browser", {{"link_id", link_id}});
    EXPECT_EQ(refused.value, "The browser didn't open.");
}

TEST_F(Dispatch, MountAtLoginIsStoredAsText) {
    // Off is tried first, which shows that it is written as "0" and not expressed by leaving the
    // row out.
    for (const auto& [on, text] : {std::pair{false, "0"}, std::pair{true, "1"}}) {
        const auto a = call("set_mount_at_login", {{"on", on}});
        ASSERT_TRUE(a.ok);
        EXPECT_TRUE(woken());
        EXPECT_EQ(rows_->lock()->settings.at("drive_mount_at_login"), text);
    }
}

TEST_F(Dispatch, DescribePathsAnswersWhatCanBeDescribed) {
    // The visible files under folder are a.mov with 5 bytes and sub/b.mov with 3, which gives the
    // 2 files and 8 bytes expected below. The hidden folder and the hidden file inside it are not
    // counted. A hidden file that is named directly, as .top.mov is, is described like any other.
    const auto root = dir_.path() / "drop";
    std::filesystem::create_directories(root / "folder" / "sub");
    std::filesystem::create_directories(root / "folder" / ".hidden");
    std::filesystem::create_directories(root / "only-hidden");
    testkit::write_file(root / "folder" / "a.mov", "12345");
    testkit::write_file(root / "folder" / "sub" / "b.mov", "123");
    testkit::write_file(root / "folder" / ".hidden" / "c.mov", "1234567");
    testkit::write_file(root / "folder" / ".d.mov", "12");
    testkit::write_file(root / "only-hidden" / ".e", "1");
    testkit::write_file(root / ".top.mov", "1234");
    std::filesystem::create_symlink(root / "folder", root / "link");
    // A link inside the tree adds nothing to the totals. If it were followed, folder would show 3
    // files and 13 bytes.
    std::filesystem::create_symlink(root / "folder" / "a.mov", root / "folder" / "sub" / "l.mov");

    // A path ending in ".." has no last component.
    const std::vector<std::string> paths = {
        (root / "folder").string(),      (root / "missing").string(),
        (root / "only-hidden").string(), (root / ".top.mov").string(),
        (root / "link").string(),        (root / "folder" / "sub" / "..").string()};
    const auto a = call("describe_paths", {{"paths", paths}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    // A link that is named directly is described as itself and not as its target: one file, no
    // directory, with the length of the target's path as its size.
    const auto link_size = std::filesystem::read_symlink(root / "link").string().size();
    const json expected = json::array({
        {{"path", paths[0]}, {"name", "folder"}, {"is_dir", true}, {"files", 2}, {"bytes", 8}},
        {{"path", paths[2]}, {"name", "only-hidden"}, {"is_dir", true}, {"files", 0}, {"bytes", 0}},
        {{"path", paths[3]}, {"name", ".top.mov"}, {"is_dir", false}, {"files", 1}, {"bytes", 4}},
        {{"path", paths[4]},
         {"name", "link"},
         {"is_dir", false},
         {"files", 1},
         {"bytes", link_size}},
    });
    // Six paths go in and five answers come out, because the missing one is dropped without
    // failing the call. The answers keep the order of the request, so paths[2] is found at index
    // 1. Fatal, since the lines below index up to 4.
    ASSERT_EQ(a.value.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(json(a.value[i]), expected[i]) << i;
    // The path ending in ".." leads back to folder, so its count is the same 2 files, but it has
    // no name to show.
    EXPECT_EQ(a.value[4]["name"], "");
    EXPECT_EQ(a.value[4]["is_dir"], true);
    EXPECT_EQ(a.value[4]["files"], 2);
    EXPECT_EQ(json(call("describe_paths", {{"paths", json::array()}}).value), json::array());
}

// The page falls back to the app's clipboard when its own write is refused; a failure must
// reach the page as one, so it shows the text to select instead of "Copied".
TEST_F(Dispatch, CopyTextReachesTheClipboardOrFails) {
    EXPECT_TRUE(call("copy_text", {{"text", "https://orvel.test/r/abc"}}).value.is_null());
    EXPECT_EQ(*desktop_->copied.lock(), std::vector<std::string>{"https://orvel.test/r/abc"});
    // The fake desktop now has no clipboard, and its own error text is passed on unchanged.
    desktop_->clipboard = false;
    const auto refused = call("copy_text", {{"text", "x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "no clipboard");
    EXPECT_FALSE(call("copy_text").ok);  // the text is required
    EXPECT_FALSE(woken());
}

TEST_F(Dispatch, PickersAnswerLocalPathsOrNull) {
    // Before the test sets a choice, both pickers answer null, which the page can tell apart from
    // an empty selection.
    EXPECT_TRUE(call("choose_files").value.is_null());
    EXPECT_TRUE(call("choose_folder").value.is_null());

    // Of the five picks, the plain path stays as it is, the file address is decoded so that %20
    // becomes a space, and localhost is accepted as this machine. The address on another host has
    // no local path and is left out. The byte 0xff is not valid UTF-8 and becomes the replacement
    // character, bytes EF BF BD, because the answer has to be valid JSON text. Four paths remain.
    desktop_->files = std::vector<std::string>{"/home/ana/a.mov", "file:///home/ana/b%20c.mov",
                                               "file://localhost/home/ana/d.mov",
                                               "file://server/share/e.mov", "/home/ana/\xff.mov"};
    EXPECT_EQ(json(call("choose_files").value),
              json({"/home/ana/a.mov", "/home/ana/b c.mov", "/home/ana/d.mov",
                    "/home/ana/\xef\xbf\xbd.mov"}));
    // A picker that returned an empty list answers an empty array, not null.
    desktop_->files = std::vector<std::string>{};
    EXPECT_EQ(json(call("choose_files").value), json::array());

    desktop_->folder = "file:///home/ana/Downloads";
    EXPECT_EQ(call("choose_folder").value, "/home/ana/Downloads");
    EXPECT_EQ(*desktop_->folder_title.lock(), "Save to");
    // An address that is not a file has no local path, so the single choice becomes null.
    desktop_->folder = "https://example.com/x";
    EXPECT_TRUE(call("choose_folder").value.is_null());
}

}  // namespace
}  // namespace tundro::view::testing
