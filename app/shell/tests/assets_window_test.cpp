// The Assets window's decisions: its address, the origin script, navigation verdicts, the
// caller test of its page commands and where a page download is saved.
#include "app/shell/assets_window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/shell/assets_page.h"
#include "testkit/scratch.h"

namespace tundro::shell {
namespace {

constexpr const char* kOrigin = "https://app.orvel.io";

// The scheme's default port is dropped (443 for https, 80 for http), another port such as 8443
// stays, and the host is lowercased. Addresses without a host give an empty string, which can
// never equal a real origin.
TEST(AssetsWindow, Origins) {
    EXPECT_EQ(origin_of("https://app.orvel.io/assets?x=1#y"), "https://app.orvel.io");
    EXPECT_EQ(origin_of("https://APP.orvel.io:443/"), "https://app.orvel.io");
    EXPECT_EQ(origin_of("https://localhost:8443/a"), "https://localhost:8443");
    EXPECT_EQ(origin_of("http://127.0.0.1:80/"), "http://127.0.0.1");
    EXPECT_EQ(origin_of("data:text/html,hi"), "");
    EXPECT_EQ(origin_of("about:blank"), "");
    EXPECT_EQ(origin_of(""), "");
}

// Only a path that starts with a single slash is used. No path, an empty one or a relative one
// falls back to /assets, and so does one with two slashes, which would otherwise name another
// host. Dot segments are resolved, so "/a/../b" becomes "/b" with query and fragment kept.
TEST(AssetsWindow, AddressForAPath) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "https://app.orvel.io/assets"},
        {"", "https://app.orvel.io/assets"},
        {"/projects/p/assets/a", "https://app.orvel.io/projects/p/assets/a"},
        {"/", "https://app.orvel.io/"},
        {"projects/p", "https://app.orvel.io/assets"},
        {"//evil.example/x", "https://app.orvel.io/assets"},
        {"/a/../b?q=1#f", "https://app.orvel.io/b?q=1#f"},
    };
    for (const auto& [path, want] : cases)
        EXPECT_EQ(assets_address(kOrigin, path), want) << path.value_or("(none)");
}

// The sample origin holds a quote and a backslash to show that both are escaped inside the
// script's string; unescaped, the quote would end the literal early.
TEST(AssetsWindow, OriginScript) {
    EXPECT_EQ(origin_script("https://a\"b\\c", "0.1.0"),
              "if (location.origin === \"https://a\\\"b\\\\c\") { Object.defineProperty(window, "
              "'__ORVEL_TUNDRO__', { value: Object.freeze({ version: \"0.1.0\" }), writable: "
              "false, configurable: false }); }");
}

// Any https address stays in the window, but plain http stays only for the local hosts. The host
// is compared whole, so localhost.evil goes to the system like example.com. Files, ftp and the
// application's own scheme are blocked outright.
TEST(AssetsWindow, NavigationVerdicts) {
    const std::pair<const char*, Verdict> cases[] = {
        {"https://anything.example/x", Verdict::stay},
        {"about:blank", Verdict::stay},
        {"blob:https://app.orvel.io/1234", Verdict::stay},
        {"data:text/plain,hi", Verdict::stay},
        {"http://localhost:3000/x", Verdict::stay},
        {"http://127.0.0.1/", Verdict::stay},
        {"http://localhost.evil/", Verdict::system},
        {"http://example.com/", Verdict::system},
        {"mailto:ana@example.com", Verdict::system},
        {"tel:+15550100", Verdict::system},
        {"webcal://example.com/cal.ics", Verdict::system},
        {"file:///etc/passwd", Verdict::block},
        {"ftp://example.com/", Verdict::block},
        {"io.orvel.tundro://open", Verdict::block},
    };
    for (const auto& [url, want] : cases)
        EXPECT_EQ(navigation(url), want) << url;
    // A new window has a different rule from navigation: an https address, which would stay in the
    // window there, goes to the system here, while blob and data addresses do not.
    EXPECT_TRUE(new_window_to_system("https://example.com/"));
    EXPECT_TRUE(new_window_to_system("http://example.com/"));
    EXPECT_TRUE(new_window_to_system("mailto:a@b.c"));
    EXPECT_FALSE(new_window_to_system("blob:https://app.orvel.io/1"));
    EXPECT_FALSE(new_window_to_system("data:text/html,x"));
}

// The window label, the page's address, the frame's origin and the main-frame flag must all fit.
// Several refused cases spoil just one of them: "another window" changes only the label, and the
// page that navigated away still carries the right frame origin.
TEST(AssetsWindow, CallerGuard) {
    struct Case {
        const char* what;
        Caller caller;
        bool admitted;
    };
    const std::string page = "https://app.orvel.io/assets/p";
    const Case cases[] = {
        {"main frame at the origin", {"assets", page, kOrigin, true}, true},
        {"any path, query and fragment", {"assets", page + "?a=1#b", kOrigin, true}, true},
        {"another window", {"main", page, kOrigin, true}, false},
        {"a subframe of another origin", {"assets", page, "https://evil.example", false}, false},
        {"a subframe at the origin", {"assets", page, kOrigin, false}, false},
        {"a look-alike host",
         {"assets", "http://localhost.evil/", "http://localhost.evil", true},
         false},
        {"the origin with a port",
         {"assets", "https://app.orvel.io:8443/assets", "https://app.orvel.io:8443", true},
         false},
        {"the same host over http",
         {"assets", "http://app.orvel.io/", "http://app.orvel.io", true},
         false},
        {"after the window navigated away",
         {"assets", "https://elsewhere.example/", kOrigin, true},
         false},
        {"an unreadable address", {"assets", "", kOrigin, true}, false},
        {"a data page", {"assets", "data:text/html,x", "null", true}, false},
    };
    for (const auto& c : cases) {
        const auto r = from_assets(c.caller, kOrigin);
        EXPECT_EQ(r.has_value(), c.admitted) << c.what;
        if (!r) {
            // Every refusal has the same text, so the caller does not learn which condition
            // failed.
            EXPECT_EQ(r.error(), "Only the Assets window can ask ORVEL Tundro for that.");
        }
    }
}

// A required argument given as null reads as missing, as an absent one does; a wrong type
// other than null keeps the reader's words.
TEST(AssetsPage, NullOrAbsentRequiredArgumentsReadAsMissing) {
    // The host has no core, no dragged paths and a picker that never answers; the refusals tested
    // here need none of them. Work runs inline in place of a pool, so nothing is left for another
    // thread.
    AssetsPage page(AssetsHost{nullptr, kOrigin,
                               [] { return std::vector<std::filesystem::path>{}; }, [](auto) {},
                               [](std::function<void()> work) { work(); }});
    const Caller caller{"assets", "https://app.orvel.io/assets/p", kOrigin, true};
    // Builds the expected text, in which the key comes first and the command twice: for
    // tundro_drop and items it begins "invalid args `items` for command `tundro_drop`".
    const auto missing = [](const char* cmd, const char* key) {
        return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                           key, cmd, cmd, key);
    };
    struct Case {
        const char* cmd;
        nlohmann::json args;
        std::string want;
    };
    // Each tundro_upload case has one bad argument, and the ones before it are valid, so the
    // message must name exactly that key. The number 5 for drop_id shows the other wording, for a
    // value of the wrong type.
    const Case cases[] = {
        {"tundro_drop", nlohmann::json::object(), missing("tundro_drop", "items")},
        {"tundro_drop", {{"items", nullptr}}, missing("tundro_drop", "items")},
        {"tundro_download", {{"items", nullptr}}, missing("tundro_download", "items")},
        {"tundro_upload",
         {{"drop_id", nullptr}, {"project_id", "p"}},
         missing("tundro_upload", "drop_id")},
        {"tundro_upload",
         {{"drop_id", "d"}, {"project_id", nullptr}},
         missing("tundro_upload", "project_id")},
        {"tundro_upload",
         {{"drop_id", "d"}, {"project_id", "p"}, {"files", nullptr}},
         missing("tundro_upload", "files")},
        {"tundro_upload",
         {{"drop_id", 5}, {"project_id", "p"}},
         "invalid args `drop_id` for command `tundro_upload`: invalid type: number, expected a "
         "string"},
    };
    for (const auto& c : cases) {
        // Starts empty for each case, so the assertion below proves that invoke answered before it
        // returned. The callback captures this local by reference and must not run later.
        std::optional<Answer> answer;
        page.invoke(caller, c.cmd, c.args, [&](Answer a) { answer = std::move(a); });
        ASSERT_TRUE(answer.has_value()) << c.args.dump();
        EXPECT_FALSE(answer->ok) << c.args.dump();
        EXPECT_EQ(answer->value, c.want) << c.args.dump();
    }
}

// Only the name matters to these tests. The temporary stream closes at the end of the statement,
// so the file exists when the call returns.
void touch(const std::filesystem::path& p) {
    std::ofstream(p) << "x";
}

TEST(AssetsWindow, FreeDownloadNames) {
    const testkit::TempDir dir;
    const auto d = dir.path();
    struct Case {
        std::vector<std::string> taken;
        std::string name;
        std::string want;
    };
    const Case cases[] = {
        {{}, "report.pdf", "report.pdf"},
        {{"report.pdf", "report 2.pdf"}, "report.pdf", "report 3.pdf"},
        {{".profile"}, ".profile", ".profile 2"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar 2.gz"},
        {{"notes"}, "notes", "notes 2"},
        {{}, "", "Download"},
        {{"Download"}, "", "Download 2"},
        {{}, "..", "Download"},
    };
    for (const auto& c : cases) {
        // The case's index in the array names its folder, so files taken in one case cannot affect
        // the next.
        const auto folder = d / ("case" + std::to_string(&c - cases));
        std::filesystem::create_directories(folder);
        for (const auto& t : c.taken)
            touch(folder / t);
        EXPECT_EQ(free_download_path(folder, c.name), folder / c.want) << c.name;
    }
    // A name that is a dangling link is taken too: nothing is written through it.
    std::filesystem::create_symlink(d / "nowhere", d / "link.mov");
    // A check that follows links would call this name free, because the target does not exist.
    EXPECT_EQ(free_download_path(d, "link.mov"), d / "link 2.mov");
}

// With the plain name and numbers 2 to 9999 all taken the search gives up with no path. Freeing
// "clip 9999.mov" then shows that the last number is itself tried and not just the bound.
TEST(AssetsWindow, NoFreeNameAfter9999Tries) {
    const testkit::TempDir dir;
    touch(dir.path() / "clip.mov");
    for (int n = 2; n <= 9999; ++n)
        touch(dir.path() / ("clip " + std::to_string(n) + ".mov"));
    EXPECT_EQ(free_download_path(dir.path(), "clip.mov"), std::nullopt);
    std::filesystem::remove(dir.path() / "clip 9999.mov");
    EXPECT_EQ(free_download_path(dir.path(), "clip.mov"), dir.path() / "clip 9999.mov");
}

// The order of the checks matters: the bare home must still lack Downloads while the fallback to
// the file's own folder is tested, since a later call creates it.
TEST(AssetsWindow, DownloadFolders) {
    const testkit::TempDir dir;
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home / "Downloads");
    const auto other = dir.path() / "other";
    std::filesystem::create_directories(other);
    // Downloads under HOME first.
    EXPECT_EQ(download_folder(home, other / "a.mov"), home / "Downloads");
    EXPECT_EQ(download_saved_text(home, home / "Downloads" / "a.mov"), "Saved to Downloads.");
    // Without it, the suggested file's own folder, and the text names it.
    const auto bare = dir.path() / "bare";
    std::filesystem::create_directories(bare);
    EXPECT_EQ(download_folder(bare, other / "a.mov"), other);
    EXPECT_EQ(download_saved_text(bare, other / "a.mov"), "Saved to " + other.string() + ".");
    EXPECT_EQ(download_folder(std::nullopt, other / "a.mov"), other);
    // A bare name never lands in the working folder: Downloads is made under HOME.
    EXPECT_EQ(download_folder(bare, "a.mov"), bare / "Downloads");
    // The folder must really exist after the call above, not just be named in its result.
    EXPECT_TRUE(std::filesystem::is_directory(bare / "Downloads"));
    EXPECT_EQ(download_folder(std::nullopt, "a.mov"), std::nullopt);
    // A relative home counts as no home, for it would resolve against the working folder.
    EXPECT_EQ(download_folder(std::filesystem::path("relative"), "a.mov"), std::nullopt);
}

}  // namespace
}  // namespace tundro::shell
