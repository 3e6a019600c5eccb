// The View's rows: the order of transfers, the cap on file rows, the stored LinkView's strict
// reading, and the drive record's state rule.
#include <gtest/gtest.h>

#include "app/view/drive.h"
#include "app/view/rows.h"
#include "app/view/tests/schema_check.h"

namespace tundro::view::testing {
namespace {

using core::TransferView;
using transfer::FileState;
using transfer::TransferState;

// Checks the functions that shape the View's rows without a core or a dispatcher. Small builders
// such as this one fill in just the fields a rule reads, and tables of cases run the rules over
// them. Sorting, capping and adding a notice change their argument in place, while the JSON
// writers return or fill a value that is then held against the schema. The drive tests feed one
// main state and one set of drive-wide flags into both the state rule and the full drive record.
TransferView row(std::string id, TransferState state, std::int64_t started_at) {
    TransferView r;
    r.transfer.id = std::move(id);
    r.transfer.state = state;
    r.transfer.started_at = started_at;
    return r;
}

std::vector<std::string> ids(const std::vector<TransferView>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.transfer.id);
    return out;
}

TEST(SortTransfers, MovingFirstThenNewestThenId) {
    std::vector<TransferView> rows = {
        row("a", TransferState::done, 300),     row("b", TransferState::running, 100),
        row("c", TransferState::paused, 500),   row("d", TransferState::waiting, 100),
        row("e", TransferState::queued, 200),   row("f", TransferState::failed, 300),
        row("g", TransferState::verifying, 50),
    };
    sort_transfers(rows);
    // Queued, running, waiting and verifying count as moving: e at 200, then b and d tied at 100
    // and put in id order, then g at 50. Paused does not count, so c follows g although its 500 is
    // the newest time of all. After it, a and f tie at 300 and fall back to their ids.
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"e", "b", "d", "g", "c", "a", "f"}));
}

// A transfer whose files are given as runs of one state.
TransferView with_files(std::vector<std::pair<FileState, int>> runs) {
    TransferView r;
    // The number runs on across the runs, so a path tells the file's position in the whole list.
    // Padding to four digits makes text order equal to number order, which the sorted check below
    // relies on.
    int n = 0;
    for (const auto& [state, count] : runs) {
        for (int i = 0; i < count; ++i)
            r.transfer.files.push_back({fmt::format("f{:04}", n++), 10, 0, state, std::nullopt});
    }
    // Holds the count before any cap, so a test can tell whether cap_files touched it.
    r.transfer.files_total = static_cast<std::uint64_t>(n);
    return r;
}

TEST(CapFiles, KeepsInFlightAndFailedThenTheNewestOthers) {
    struct Case {
        const char* name;
        std::vector<std::pair<FileState, int>> runs;
        std::vector<std::string> first, last;  // expected first and last kept paths
        std::size_t in_flight;                 // kept running, verifying or failed
    };
    // The first case has exactly 200 files, the cap itself, so nothing is dropped. In the second,
    // f0300 to f0312 are in flight and leave 187 places, which go to f0526 to f0712; every
    // verified file is dropped. In the third, the running files f0005 to f0234 exceed the cap on
    // their own, so the first 200 stay and no other file does.
    const std::vector<Case> cases = {
        {"small lists stay whole",
         {{FileState::verified, 150}, {FileState::queued, 50}},
         {"f0000"},
         {"f0199"},
         0},
        {"13 in flight and 187 newest",
         {{FileState::verified, 300},
          {FileState::running, 10},
          {FileState::failed, 3},
          {FileState::queued, 400}},
         {"f0300"},
         {"f0712"},
         13},
        {"230 running: the first 200",
         {{FileState::verified, 5}, {FileState::running, 230}, {FileState::queued, 5}},
         {"f0005"},
         {"f0204"},
         200},
    };
    for (const auto& c : cases) {
        auto r = with_files(c.runs);
        const auto total = r.transfer.files_total;
        cap_files(r, 200);
        const auto& files = r.transfer.files;
        // No case has fewer than 200 files, so the result must be exactly full.
        ASSERT_EQ(files.size(), 200u) << c.name;
        EXPECT_EQ(files.front().path, c.first[0]) << c.name;
        EXPECT_EQ(files.back().path, c.last[0]) << c.name;
        // Files are picked by state and by age, but the result has to come back in list order and
        // not as two groups joined together.
        EXPECT_TRUE(std::ranges::is_sorted(files, {}, &transfer::FileProgress::path)) << c.name;
        // No case holds a verifying file, so running and failed are all that in_flight has to
        // match here.
        const auto flying = std::ranges::count_if(files, [](const auto& f) {
            return f.state == FileState::running || f.state == FileState::failed;
        });
        EXPECT_EQ(static_cast<std::size_t>(flying), c.in_flight) << c.name;
        // The cap shortens the list of rows only; the total still counts the dropped files.
        EXPECT_EQ(r.transfer.files_total, total) << c.name;
    }
    // The 13 in-flight case: what is left beside them is the newest 187 others.
    auto r = with_files({{FileState::verified, 300},
                         {FileState::running, 10},
                         {FileState::failed, 3},
                         {FileState::queued, 400}});
    cap_files(r, 200);
    // Indexes 0 to 12 hold f0300 to f0312. The 713 files end at f0712, so the newest 187 begin at
    // 713 - 187 = 526.
    EXPECT_EQ(r.transfer.files[13].path, "f0526");
}

// Sets each optional field, so the round trip below covers all of them; the test pairs it with a
// link where they are all empty.
core::LinkView full_link() {
    core::LinkView l;
    l.id = "L1";
    l.title = "Dailies";
    l.studio = "Northlight";
    l.url = "https://share.orvel.io/abc";
    l.state = core::LinkState::browser_only;
    l.browser_only_reason = BrowserOnlyReason::Watermarked;
    l.identity = core::Identity{true, false};
    l.files = core::FilesSummary{3, 12345, true};
    l.transfer_id = "0123456789abcdef";
    l.code_sent_to = "ana@example.com";
    return l;
}

TEST(LinkJson, WritesEveryKeyInOrderAndReadsItBack) {
    const SchemaCheck schema;
    for (const auto& link :
         {full_link(), core::LinkView{"L2", "", "", "u", {}, {}, {}, {}, {}, {}}}) {
        const auto json = to_json(link);
        EXPECT_TRUE(schema.faults(json, "LinkView").empty()) << json.dump();
        // The count is ten for the second link too: an empty optional is written as null and its
        // key is not left out.
        EXPECT_EQ(json.size(), 10u);
        // Nulls must read back as empty optionals for the second link to compare equal.
        EXPECT_EQ(parse_link(json.dump()), link);
    }
}

TEST(LinkJson, StrictReading) {
    // The cases about trailing text append to a link that is known to be readable, so the tail is
    // the only thing that can decide them.
    const std::string good = to_json(full_link()).dump();
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    // One bad field makes the whole link unreadable, even an optional one such as the reason or
    // the file count. Unknown keys are passed over, both at the top and inside identity, and null
    // counts as absent. The text must hold a single JSON value, with only white space allowed
    // after it.
    const std::vector<Case> cases = {
        {"keys in another order, unknown keys ignored",
         R"({"state":"ready","url":"u","studio":"s","title":"t","id":"i","extra":{"x":[1]},)"
         R"("identity":{"ask_name":true,"ask_email":false,"more":1}})",
         true},
        {"optional keys absent or null",
         R"({"id":"i","title":"t","studio":"s","url":"u",)"
         R"("state":"gone","files":null})",
         true},
        {"white space after the value", good + " \n\t", true},
        {"trailing garbage", good + "x", false},
        {"a second value", good + "{}", false},
        {"unknown state", R"({"id":"i","title":"t","studio":"s","url":"u","state":"open"})", false},
        {"unknown reason",
         R"({"id":"i","title":"t","studio":"s","url":"u","state":"ready",)"
         R"("browser_only_reason":"nope"})",
         false},
        {"missing title", R"({"id":"i","studio":"s","url":"u","state":"ready"})", false},
        {"id of the wrong type", R"({"id":1,"title":"t","studio":"s","url":"u","state":"ready"})",
         false},
        {"identity without ask_name",
         R"({"id":"i","title":"t","studio":"s","url":"u",)"
         R"("state":"ready","identity":{"ask_email":true}})",
         false},
        {"negative file count",
         R"({"id":"i","title":"t","studio":"s","url":"u","state":"ready",)"
         R"("files":{"count":-1,"bytes":0,"truncated":false}})",
         false},
        {"not an object", R"(["i"])", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_link(c.text).has_value(), c.readable) << c.name;
}

TEST(RowJson, UploadsAndLinkSendsShowTheirDestinations) {
    const SchemaCheck schema;
    TransferView upload = row("0123456789abcdef", TransferState::running, 10);
    // The transfer's own kind is send; the upload flag is what turns the row's kind into "upload".
    upload.transfer.kind = transfer::TransferKind::send;
    upload.upload = true;
    upload.project_name = "Feature";
    auto json = to_json(upload);
    EXPECT_EQ(json["kind"], "upload");
    EXPECT_EQ(json["project_name"], "Feature");
    // An upload goes to a project, so the link title and the recipient are null, but their keys
    // are still there for the schema.
    EXPECT_TRUE(json["link_title"].is_null());
    EXPECT_TRUE(json["to"].is_null());
    EXPECT_EQ(json["for_assets"], false);
    // The writer keeps insertion order, so the last element is the key written last.
    EXPECT_EQ(std::prev(json.end()).key(), "for_assets");
    EXPECT_TRUE(schema.faults(json, "TransferView").empty()) << json.dump();

    // A project selection's files land in the folder itself: the page names it, not its parent.
    TransferView selection = row("0123456789abcde0", TransferState::done, 10);
    // The kind is left at its default, which comes out as "download"; the flag alone decides
    // for_assets.
    selection.project_download = true;
    const auto sel = to_json(selection);
    EXPECT_EQ(sel["kind"], "download");
    EXPECT_EQ(sel["for_assets"], true);
    EXPECT_TRUE(schema.faults(sel, "TransferView").empty()) << sel.dump();

    core::SigningIn browser;
    // A default SigningIn is the browser flow, and its unused fields are left out here instead of
    // being written as null.
    EXPECT_EQ(to_json(browser).dump(), R"({"flow":"browser"})");
}

// Builds a main state for the drive rules. Statuses are keyed by the ids given and mounts by p0,
// p1 and so on, so the two need not match. The project being mounted is p9, which stays apart from
// the mounts as long as there are fewer than ten.
projects::MainState main_with(std::vector<std::pair<std::string, std::string>> statuses, int mounts,
                              bool mounting, bool offline) {
    projects::MainState m;
    m.live = library::LiveSummary{};
    for (const auto& [id, word] : statuses)
        m.drive.statuses[id] = drive::ProjectStatus{id, word, 0, 0, false, {}};
    for (int i = 0; i < mounts; ++i)
        m.drive.mounts[fmt::format("p{}", i)] = fmt::format("/home/u/ORVEL/P{}", i);
    if (mounting) m.drive.mounting.insert("p9");
    m.offline = offline;
    return m;
}

TEST(DriveState, FirstRuleThatAppliesWins) {
    struct Case {
        const char* name;
        bool installed;
        DriveWide wide;
        projects::MainState main;
        std::string_view state;
    };
    // The flag sets overlap on purpose: this one also needs permission, and the next one is also
    // down. A rule applied too early would then give the wrong word.
    DriveWide unsupported;
    unsupported.unsupported = true;
    unsupported.needs_permission = true;
    DriveWide permission;
    permission.needs_permission = true;
    permission.down = true;
    DriveWide down;
    down.down = true;
    DriveWide failed;
    failed.error = "The drive failed.";
    // Each case also meets a later rule where it can, so the order itself is tested. "offline"
    // needs either an offline app with no mounts or statuses that are all offline; one online
    // project is enough to fall through to "mounting" or "mounted". Having no statuses at all does
    // not count as all offline, as the last case shows.
    const std::vector<Case> cases = {
        {"not installed beats all", false, unsupported, main_with({}, 1, true, true),
         "not_installed"},
        {"unsupported", true, unsupported, main_with({}, 1, false, false), "unsupported"},
        {"needs permission", true, permission, main_with({}, 1, false, false), "needs_permission"},
        {"down", true, down, main_with({{"a", "signed_out"}}, 1, false, false), "error"},
        {"drive-wide error", true, failed, main_with({}, 0, false, true), "error"},
        {"signed out",
         true,
         {},
         main_with({{"a", "online"}, {"b", "signed_out"}}, 2, true, true),
         "signed_out"},
        {"offline without mounts", true, {}, main_with({}, 0, true, true), "offline"},
        {"every status offline",
         true,
         {},
         main_with({{"a", "offline"}, {"b", "offline"}}, 1, true, false),
         "offline"},
        {"one of two offline, mounting",
         true,
         {},
         main_with({{"a", "offline"}, {"b", "online"}}, 1, true, false),
         "mounting"},
        {"one of two offline, mounted",
         true,
         {},
         main_with({{"a", "offline"}, {"b", "online"}}, 1, false, false),
         "mounted"},
        {"offline app, a mount online",
         true,
         {},
         main_with({{"a", "online"}}, 1, false, true),
         "mounted"},
        {"nothing mounted", true, {}, main_with({}, 0, false, false), "unmounted"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(drive_state(c.installed, c.main, c.wide), c.state) << c.name;
}

TEST(DriveView, FillsFromMainStateAndTheSetting) {
    const SchemaCheck schema;
    auto main = main_with({}, 2, false, false);
    // The drive takes its name from the account's workspace with this id, so "w1" gives "One".
    main.workspace = "w1";
    auto add_open = [&](std::string project, std::string path, std::int64_t since) {
        // Creates the status on first use and adds 2 on each call. The p0 project ends with 4 and
        // p1 with 2, which is the 6 expected as changes_waiting.
        auto& st = main.drive.statuses[project];
        st.project_id = project;
        st.state = "online";
        st.pending_changes += 2;
        st.open_by_others.push_back({path, project, "P", "Bo", since, "f"});
    };
    add_open("p1", "b.mov", 20);
    add_open("p0", "z.mov", 10);
    add_open("p0", "a.mov", 20);
    DriveWide wide;
    // The drive is down but carries no error text, so the record has to supply the general
    // sentence checked below.
    wide.down = true;
    const core::Account account{"Ana", "a@x", {{"w0", "Zero"}, {"w1", "One"}}};

    // Only "0" turns mounting at login off. An absent setting and an empty one both leave it on.
    for (const auto& [setting, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, true}, {"1", true}, {"", true}, {"0", false}}) {
        nlohmann::ordered_json view;
        write_main_part(view, main, wide, true, account, [&] { return setting; });
        const auto& d = view["drive"];
        EXPECT_EQ(d["mount_at_login"], on) << setting.value_or("absent");
        EXPECT_EQ(d["name"], "One");
        // Two projects are mounted, and the path shown is the folder that holds both.
        EXPECT_EQ(d["mount_path"], "/home/u/ORVEL");
        EXPECT_EQ(d["changes_waiting"], 6);
        EXPECT_EQ(d["error"], "The drive didn't mount. Restart ORVEL Tundro and try again.");
        std::vector<std::string> order;
        for (const auto& o : d["open_by_others"])
            order.push_back(o["path"]);
        // The earliest time comes first: z.mov at 10, then a.mov and b.mov at 20. They were added
        // as b, z, a, so keeping the order of adding would fail.
        EXPECT_EQ(order, (std::vector<std::string>{"z.mov", "a.mov", "b.mov"}));
        EXPECT_TRUE(schema.faults(d, "DriveView").empty()) << d.dump();
    }

    nlohmann::ordered_json view;
    // The account no longer lists w1, so the name is empty and does not fall back to "Zero".
    write_main_part(view, main, wide, true, core::Account{"Ana", "a@x", {{"w0", "Zero"}}},
                    [] { return std::nullopt; });
    EXPECT_EQ(view["drive"]["name"], "");
    main.live.reset();
    // Writes into the same view again: without a Live summary, the drive record from the call
    // above is replaced by null.
    write_main_part(view, main, wide, true, account, [] { return std::nullopt; });
    EXPECT_TRUE(view["drive"].is_null());
}

TEST(DriveNotices, RepeatsOfTheNewestDropAndOnly20Stay) {
    std::vector<DriveNotice> notices;
    // Two notices differ only in their path, so equal numbers make equal notices.
    const auto notice = [](int i) {
        return DriveNotice{"p", fmt::format("f{}", i), "refused",   "write",
                           "",  std::nullopt,          std::nullopt};
    };
    add_notice(notices, notice(1));
    add_notice(notices, notice(1));
    // The second add equals the newest notice and is dropped.
    EXPECT_EQ(notices.size(), 1u);
    add_notice(notices, notice(2));
    add_notice(notices, notice(1));  // equals an older one, not the newest: kept
    EXPECT_EQ(notices.size(), 3u);
    for (int i = 3; i <= 22; ++i)
        add_notice(notices, notice(i));
    // Twenty more notices on top of the three make 23. The newest is at the front, so the cap
    // removes the last three and leaves f22 down to f3.
    ASSERT_EQ(notices.size(), 20u);
    EXPECT_EQ(notices.front(), notice(22));
    EXPECT_EQ(notices.back(), notice(3));
}

}  // namespace
}  // namespace tundro::view::testing
