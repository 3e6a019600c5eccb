/*
 * Compares the results of the main window's free functions with exact expected text, with no
 * service and no window state behind them. Most tests keep a table of inputs and walk it in one
 * loop, so a new rule is usually one more row. Between them they fix the sentence shown for a
 * failed read, the format label taken from a file name, the key and address of a thumbnail, and
 * the web path opened for an item.
 */
#include "app/projects/main_window.h"

#include <gtest/gtest.h>

namespace tundro::projects::main_window {
namespace {

TEST(ReadError, ThreeSentences) {
    struct Case {
        SendError error;
        const char* want;
    };
    // NoConnection alone advises checking the connection, and SignInNeeded leaves the name out.
    // The last three kinds share one sentence, so neither the status 503 nor the text "cursor"
    // reaches the user.
    const std::vector<Case> cases = {
        {SendError::SignInNeeded{}, "Sign in to ORVEL Tundro to keep going."},
        {SendError::NoConnection{"could not connect"},
         "Couldn't load Feature. Check the connection and try again."},
        {SendError::ServiceTrouble{503, ""}, "Couldn't load Feature. Try again in a minute."},
        {SendError::Forbidden{}, "Couldn't load Feature. Try again in a minute."},
        {SendError::Unexpected{"cursor"}, "Couldn't load Feature. Try again in a minute."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error(c.error, "Feature"), c.want);
}

TEST(FormatOf, TheLastExtensionOfOneToFiveBytes) {
    struct Case {
        const char* name;
        std::optional<std::string> want;
    };
    // The limit counts the bytes after the last dot: "12345" has five and passes, "backup" and
    // "tiff56" have six and give nothing. Upper-casing leaves "é" as it is.
    const std::vector<Case> cases = {
        {"clip.mov", "MOV"},
        {"archive.tar.gz", "GZ"},
        {".mov", "MOV"},
        {"notes.", std::nullopt},
        {"report.backup", std::nullopt},
        {"README", std::nullopt},
        {"a.MxF", "MXF"},
        {"a.tiff56", std::nullopt},
        {"b.12345", "12345"},
        {"é.é", "é"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_of(c.name), c.want) << c.name;
}

TEST(ThumbKey, SixteenHexDigitsStableEverywhere) {
    struct Case {
        const char* path;
        const char* want;
    };
    // Cross-checked against an independent SipHash-1-3 with zero keys.
    const std::vector<Case> cases = {
        {"review-posters/p/poster.jpg", "0e1aeb372a0011fd"},  // a leading zero is kept
        {"abc", "ef09e0f4895a251d"},
        {"", "30406ea523c53def"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thumb_key(c.path), c.want) << c.path;
    EXPECT_EQ(thumb_address("0e1aeb372a0011fd"), "tundro-thumb://localhost/0e1aeb372a0011fd");
}

TEST(OrvelPath, PlainIdsOnlyAndDocumentsOpenTheAssetsPage) {
    constexpr const char* kGone = "That file isn't in this project any more. Open the folder again.";
    struct Case {
        std::optional<std::string> project;
        std::string item;
        std::expected<std::string, std::string> want;
    };
    // A missing project and an empty one differ: nullopt asks for a project, "" is refused like
    // any bad id. A "doc:" id may hold "/" and "?" because it is left out of the path, while an
    // asset id with those characters is refused.
    const std::vector<Case> cases{
        {std::nullopt, "a1", std::unexpected("Open a project first.")},
        {"p-1", "a-1", "/projects/p-1/assets/a-1"},
        {"p-1", "doc:9f/x?y", "/projects/p-1/assets"},
        {"p-1", "a/../b", std::unexpected(kGone)},
        {"p-1", "a?x=1", std::unexpected(kGone)},
        {"p-1", "", std::unexpected(kGone)},
        {"", "a1", std::unexpected(kGone)},
        {"p/1", "a1", std::unexpected(kGone)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(orvel_path(c.project, c.item), c.want);
    }
}

TEST(Leaf, TheLastPartOfAPath) {
    EXPECT_EQ(leaf("a/b/c.mov"), "c.mov");
    EXPECT_EQ(leaf("c.mov"), "c.mov");
    EXPECT_EQ(leaf("a/"), "");
    EXPECT_EQ(app_origin().find('/', 8), std::string::npos) << app_origin();
}

}  // namespace
}  // namespace tundro::projects::main_window
