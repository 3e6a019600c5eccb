#include "base/markup.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Markup, EscapesTheFiveCharactersAndLeavesTheRest) {
    EXPECT_EQ(escape_xml("\"&'<>"), "&quot;&amp;&apos;&lt;&gt;");
    EXPECT_EQ(escape_xml("plain \x01 \u00E9"), "plain \x01 \u00E9");
    EXPECT_EQ(escape_xml("&amp;"), "&amp;amp;");
    EXPECT_EQ(escape_xml(""), "");
}

}  // namespace
}  // namespace base
