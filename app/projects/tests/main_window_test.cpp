#include "app/projects/main_window.h"

#include <gtest/gtest.h>

namespace tundro::projects::main_window {
namespace {

TEST(ReadError, ThreeSentences) {
    struct Case {
        SendError error;
        const char* want;
    };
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

TEST(Leaf, TheLastPartOfAPath) {
    EXPECT_EQ(leaf("a/b/c.mov"), "c.mov");
    EXPECT_EQ(leaf("c.mov"), "c.mov");
    EXPECT_EQ(leaf("a/"), "");
    EXPECT_EQ(app_origin().find('/', 8), std::string::npos) << app_origin();
}

}  // namespace
}  // namespace tundro::projects::main_window
