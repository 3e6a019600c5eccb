// The shell's pure decisions: deep links, admission, thumbnail keys, popover placement, the
// taskbar presence, the tray menu and the exit gate.
#include <gtest/gtest.h>

#include "app/shell/deeplink.h"
#include "app/shell/permissions.h"
#include "app/shell/placement.h"
#include "app/shell/quit.h"
#include "app/shell/thumbs.h"
#include "app/shell/tray_menu.h"

namespace tundro::shell {
namespace {

// Three different UUIDs, so that a link whose org, project or folder were mixed up would not
// compare equal.
constexpr const char* kOrg = "0b9f7c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kProject = "1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5";
constexpr const char* kFolder = "2d3e4f5a-6b7c-4d8e-9fa0-b1c2d3e4f5a6";

std::string q(std::string rest) {
    return "io.orvel.tundro://open?" + rest;
}

TEST(DeepLinks, ProjectLinks) {
    const std::string org = kOrg, project = kProject, folder = kFolder;
    // An empty want means that the link as a whole is refused. A folder that is no UUID does this
    // too; it is not dropped to leave a link to the project's root.
    struct Case {
        std::string url;
        std::optional<ProjectLink> want;
    };
    const Case cases[] = {
        {q("org=" + org + "&project=" + project), ProjectLink{org, project, std::nullopt}},
        {q("org=" + org + "&project=" + project + "&folder=" + folder),
         ProjectLink{org, project, folder}},
        // An empty folder is the project's root.
        {q("org=" + org + "&project=" + project + "&folder="),
         ProjectLink{org, project, std::nullopt}},
        // The first of two pairs wins.
        {q("org=" + org + "&org=" + folder + "&project=" + project),
         ProjectLink{org, project, std::nullopt}},
        // Upper-case hex is a UUID too; percent escapes are decoded.
        {q("org=" + std::string("0B9F7C1E-2A3D-4E5F-8A9B-0C1D2E3F4A5B") + "&project=" + project),
         ProjectLink{"0B9F7C1E-2A3D-4E5F-8A9B-0C1D2E3F4A5B", project, std::nullopt}},
        {q("org=" + org + "&project=1c2d3e4f%2D5a6b-4c7d-8e9f-a0b1c2d3e4f5"),
         ProjectLink{org, project, std::nullopt}},
        // "+" is a space, so this is no UUID.
        {q("org=" + org + "&project=+" + project.substr(1)), std::nullopt},
        {q("org=" + org + "&project=" + project + "&folder=not-a-uuid"), std::nullopt},
        {q("org=" + org), std::nullopt},
        {q("project=" + project), std::nullopt},
        {"io.orvel.tundro://open", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(project_link(c.url), c.want) << c.url;
}

// Scheme, host, path and query together choose the kind. The path must match exactly, so a slash
// after "callback" makes the link unknown, while the scheme is compared without regard to case.
// Under "open" the query decides: org and project give a project link, a token gives a review
// link.
TEST(DeepLinks, Routes) {
    const std::string good = q(std::string("org=") + kOrg + "&project=" + kProject);
    const std::pair<std::string, UrlKind> cases[] = {
        {"io.orvel.tundro://auth/callback?code=abc&state=x", UrlKind::sign_in_callback},
        {"io.orvel.tundro://auth/callback/?code=abc", UrlKind::unknown},
        {"io.orvel.tundro://auth/other", UrlKind::unknown},
        {good, UrlKind::project},
        {q("token=abc"), UrlKind::review_link},
        {"io.orvel.tundro://somewhere/else", UrlKind::unknown},
        {"not a url", UrlKind::unknown},
        {"IO.ORVEL.TUNDRO://auth/callback?code=abc", UrlKind::sign_in_callback},
        // Another scheme is never routed, whatever its host and path.
        {"https://auth/callback?code=abc&state=x", UrlKind::unknown},
        {"io.orvel.tundro-evil://auth/callback?code=abc", UrlKind::unknown},
        {"https://open?" + good.substr(good.find('?') + 1), UrlKind::unknown},
    };
    for (const auto& [url, kind] : cases)
        EXPECT_EQ(route_url(url, "io.orvel.tundro").kind, kind) << url;
}

// Admission depends on the command, the window's label and the page's origin at once, and a right
// value in two of them is not enough. "state" is refused to "main" once a web page is shown there,
// and "tundro_hello" is refused to "assets" when the page is local.
TEST(Admission, WindowsOriginsAndCommands) {
    const auto table = command_table("https://app.orvel.io");
    const PageOrigin local{true, {}};
    // The path, query and fragment are here to show that they play no part. What is compared is
    // scheme, host and port: the cases below change one of these at a time, to http, to another
    // host and to port 8443, and each is refused.
    const PageOrigin web{false, "https://app.orvel.io/assets?x=1#y"};
    struct Case {
        std::string command, window;
        PageOrigin origin;
        bool admitted;
    };
    const Case cases[] = {
        {"state", "main", local, true},
        {"state", "popover", local, true},
        {"open_assets", "main", local, true},
        {"shell:listen", "popover", local, true},
        {"shell:version", "main", local, true},
        {"state", "assets", web, false},
        {"state", "main", {false, "https://evil.example/"}, false},
        {"shell:listen", "main", {false, "https://evil.example/"}, false},
        {"tundro_hello", "main", local, false},
        {"tundro_hello", "assets", web, true},
        {"tundro_upload", "assets", {false, "https://other.example/assets"}, false},
        {"tundro_upload", "assets", {false, "http://app.orvel.io/assets"}, false},
        {"tundro_upload", "assets", {false, "https://app.orvel.io:8443/assets"}, false},
        {"tundro_hello", "assets", local, false},
        {"no_such_command", "main", local, false},
        {"shell:emit", "main", local, false},
    };
    for (const auto& c : cases) {
        const auto r = admit(table, c.command, c.window, c.origin);
        EXPECT_EQ(r.has_value(), c.admitted) << c.command << " from " << c.window;
        if (!r) {
            // An unknown command and a known one that is not permitted give the same text, so the
            // caller cannot tell them apart by the error.
            EXPECT_EQ(r.error(), "Command " + c.command + " not allowed by ACL");
        }
    }
    // Every window command goes through from both of the bundle's windows.
    for (const auto c : window_commands()) {
        EXPECT_TRUE(admit(table, c, "main", local)) << c;
        EXPECT_TRUE(admit(table, c, "popover", local)) << c;
    }
    // The count keeps the loop above from passing on an empty or shortened list. Adding or
    // removing a window command means changing this number too.
    EXPECT_EQ(window_commands().size(), 55u);
}

// The key is what follows the host, without leading slashes and without the query. Taking it out
// and judging it are separate steps: thumb_key may return an empty string, and thumb_key_ok is
// what turns that down.
TEST(Thumbnails, KeysAndAnswers) {
    const std::pair<std::string, std::string> keys[] = {
        {"tundro-thumb://localhost/0123456789abcdef", "0123456789abcdef"},
        {"tundro-thumb://localhost//0123456789abcdef", "0123456789abcdef"},
        {"tundro-thumb://localhost/0123456789abcdef?v=2", "0123456789abcdef"},
        {"tundro-thumb://localhost/", ""},
    };
    for (const auto& [url, key] : keys)
        EXPECT_EQ(thumb_key(url), key) << url;
    // A good key is exactly 16 lower-case hex digits. The bad ones miss by a single property where
    // possible: upper case, 15 digits, 17 digits, and 16 characters of which the last is "g".
    for (const std::string bad : {"", "0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0",
                                  "..%2F..%2Fetc%2Fpa", "0123456789abcdeg"}) {
        EXPECT_FALSE(thumb_key_ok(bad)) << bad;
    }
    EXPECT_TRUE(thumb_key_ok("0123456789abcdef"));

    const auto found = thumb_response(std::string("JPEG"));
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, "JPEG");
    // Vectors compare element by element, so the order of the headers is fixed here as well as
    // their content.
    const std::vector<std::pair<std::string, std::string>> found_headers = {
        {"Cache-Control", "max-age=86400"}, {"Content-Type", "image/jpeg"}};
    EXPECT_EQ(found.headers, found_headers);
    const auto missing = thumb_response(std::nullopt);
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.empty());
    // A miss carries the same lifetime as a hit, 86400 seconds or one day, but no content type, as
    // there is no body.
    const std::vector<std::pair<std::string, std::string>> missing_headers = {
        {"Cache-Control", "max-age=86400"}};
    EXPECT_EQ(missing.headers, missing_headers);
}

// The first case traced: at scale 2 the logical icon becomes x 2000, width 48, height 44. Its
// centre is 2024, and half of the popover's 640 taken off gives 1704. Below, 44 plus four points
// at scale 2 gives 52. The popover's width is therefore already in physical pixels. In the third
// case 12 - 160 is -148, which is raised to 0.
TEST(Placement, PopoverUnderTheIcon) {
    struct Case {
        IconRect icon;
        double scale, width;
        std::pair<int, int> want;
    };
    const Case cases[] = {
        // Logical rectangle at scale 2: centred, four points below.
        {{1000, 0, 24, 22, true}, 2, 640, {1704, 52}},
        // Physical rectangle: taken as is.
        {{2000, 0, 48, 44, false}, 2, 640, {1704, 52}},
        // At the left edge the popover stops at 0.
        {{0, 0, 24, 22, true}, 1, 320, {0, 26}},
        // Halves round away from zero.
        {{100.25, 0, 0, 0, true}, 1, 0, {100, 4}},
        {{100.5, 0.5, 0, 0, true}, 1, 0, {101, 5}},
    };
    // The last two cases tell the rounding modes apart: 100.5 and 4.5 must become 101 and 5, where
    // rounding halves to even would give 100 and 4.
    for (const auto& c : cases)
        EXPECT_EQ(popover_position(c.icon, c.scale, c.width), c.want);
}

// All four combinations are listed: the accessory presence needs the first argument false and the
// second true, and the other three stay regular.
TEST(Placement, TaskbarPresence) {
    EXPECT_EQ(dock_policy(false, true), Presence::accessory);
    EXPECT_EQ(dock_policy(true, true), Presence::regular);
    EXPECT_EQ(dock_policy(false, false), Presence::regular);
    EXPECT_EQ(dock_policy(true, false), Presence::regular);
}

// Turns a menu into short strings for comparison. An item without an id is a separator and shows
// as "-", whatever its enabled flag; a disabled item gets "(off)" after its id.
std::vector<std::string> ids(const std::vector<TrayItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(i.id.empty() ? "-" : i.id + (i.enabled ? "" : "(off)"));
    return out;
}

// With no transfers a disabled "none" line takes their place and pause_all stays visible but
// disabled, so the fixed part of the menu keeps its shape. With one line and a count of 1,
// resume_all stands where pause_all was.
TEST(TrayMenu, ItemsByContent) {
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(tray_items({})),
              (V{"none(off)", "-", "open", "popover", "assets", "pause_all(off)", "-", "quit"}));
    EXPECT_EQ(ids(tray_items({{{"t1", "a.mov 40%"}, {"t2", "b.mov"}}, 0})),
              (V{"transfer:t1", "transfer:t2", "-", "open", "popover", "assets", "pause_all", "-",
                 "quit"}));
    EXPECT_EQ(ids(tray_items({{{"t1", "a.mov paused"}}, 1})),
              (V{"transfer:t1", "-", "open", "popover", "assets", "resume_all", "-", "quit"}));
    const auto items = tray_items({});
    EXPECT_EQ(items.front().text, "No uploads or downloads");
    EXPECT_EQ(items.back().text, "Quit ORVEL Tundro");
    EXPECT_EQ(items.back().accel, "<Primary>q");
}

// Menu and title are compared separately, so a new percentage in the title alone does not call for
// a new menu. With nothing shown before, both count as changed.
TEST(TrayMenu, ChangesAndChoices) {
    const TrayShown a{{{{"t1", "a.mov 40%"}}, 0}, "40%"};
    EXPECT_TRUE(tray_change(std::nullopt, a).menu);
    EXPECT_TRUE(tray_change(std::nullopt, a).title);
    // Each variant is a copy of the first state with one field altered, so a flag that is set can
    // only come from that field.
    TrayShown title_only = a;
    title_only.title = "41%";
    EXPECT_FALSE(tray_change(a, title_only).menu);
    EXPECT_TRUE(tray_change(a, title_only).title);
    TrayShown text = a;
    text.menu.lines[0].text = "a.mov 41%";
    EXPECT_TRUE(tray_change(a, text).menu);
    EXPECT_FALSE(tray_change(a, text).title);
    EXPECT_FALSE(tray_change(a, a).menu || tray_change(a, a).title);

    // The id is whatever follows "transfer:", and it may be empty, so code that uses the choice
    // has to expect an id that names no transfer.
    EXPECT_EQ(menu_choice("transfer:abc").action, MenuAction::transfer);
    EXPECT_EQ(menu_choice("transfer:abc").transfer_id, "abc");
    EXPECT_EQ(menu_choice("transfer:").transfer_id, "");
    EXPECT_EQ(menu_choice("quit").action, MenuAction::quit);
    EXPECT_EQ(menu_choice("none").action, MenuAction::none);
}

// The calls share one gate and their order matters. A request without a code is refused both
// before and after quitting begins. The first request with code 0 starts the quit task, and the
// second, which finds the gate already quitting, is let through.
TEST(ExitGate, OneQuitTaskThenThrough) {
    QuitGate gate;
    EXPECT_EQ(gate.on_exit_request(std::nullopt), ExitDecision::refuse);
    EXPECT_EQ(gate.on_exit_request(restart_code), ExitDecision::let_through);
    // A restart passes without marking the gate as quitting; otherwise the next request with code
    // 0 would be let through and the quit task would never start.
    EXPECT_FALSE(gate.quitting());
    EXPECT_EQ(gate.on_exit_request(0), ExitDecision::start_quit_task);
    EXPECT_EQ(gate.on_exit_request(0), ExitDecision::let_through);
    EXPECT_EQ(gate.on_exit_request(std::nullopt), ExitDecision::refuse);
}

}  // namespace
}  // namespace tundro::shell
