// Names split at Unicode white space, as the review-link identity gate sends them.
#include "engine/text/unicode_text.h"

#include <gtest/gtest.h>

namespace tundro::unicode {
namespace {

TEST(SplitName, AtTheFirstWhiteSpaceOfAnyKind) {
    struct Case {
        const char* name;
        const char* first;
        const char* last;
    };
    for (const auto& c : {
             Case{"  Ana   de la Cruz ", "Ana", "de la Cruz"},
             Case{" Ana ", "Ana", ""},
             Case{"", "", ""},
             Case{"Ana\u00a0Lind", "Ana", "Lind"},
             Case{"Ana\u3000Ruiz", "Ana", "Ruiz"},
             Case{"\u2003Ana\u2009\u2009Lind\u00a0", "Ana", "Lind"},
             Case{"Ana\tMaria Lind", "Ana", "Maria Lind"},
             // Not white space: a zero-width space stays inside the name.
             Case{"Ana\u200bLind", "Ana\u200bLind", ""},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_name(c.name), (std::pair<std::string, std::string>{c.first, c.last}));
    }
}

}  // namespace
}  // namespace tundro::unicode
