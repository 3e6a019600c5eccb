/*
 * Runs email normalization and the email shape check over tables of UTF-8 inputs, with a failing
 * row's input printed beside the mismatch.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/send/email.h"

namespace tundro::send {
namespace {

// White space goes from both ends before the result is compared, and case mapping may change the
// byte length: the two bytes C4 B0 become three.
TEST(Email, Normalize) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"  Ann@Example.COM \t\n", "ann@example.com"},
        {"\xC2\xA0\xE3\x80\x80"
         "Bo@x.io\xE2\x80\x83",
         "bo@x.io"},  // no-break, ideographic, em
        {"\xC3\x89LODIE@X.FR", "\xC3\xA9lodie@x.fr"},
        {"\xCE\x9F\xCE\xA3@x.gr", "\xCE\xBF\xCF\x82@x.gr"},  // final sigma
        {"\xC4\xB0@x.tr", "i\xCC\x87@x.tr"},                 // full mapping, one to two
        {"a\xE2\x80\x8B@x.io", "a\xE2\x80\x8B@x.io"},        // zero-width space is not white
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_email(c.in), c.out) << c.in;
}

// The length limit counts bytes after trimming: 314 + 6 = 320 passes and 321 fails, yet 320 with
// four outer spaces passes. One dot with text on both sides of it is enough, so "b..c" passes.
TEST(Email, Shape) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"a@b.c", true},
        {"  A@B.C  ", true},
        {"a@b..c", true},
        {"we!rd+tag@x.y.z", true},
        {"@b.c", false},
        {"a@bc", false},
        {"a@.bc", false},
        {"a@bc.", false},
        {"a@b@c.d", false},
        {"a b@c.d", false},
        {"a@c\xC2\xA0.d", false},
        {"a@c\xE3\x80\x80.d", false},
        {"abc", false},
        {"", false},
        {std::string(314, 'a') + "@b.com", true},
        {std::string(315, 'a') + "@b.com", false},
        {"  " + std::string(314, 'a') + "@b.com  ", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_email(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace tundro::send
