// Rows read from an answer's text: the named columns of each element, as a parse of the whole
// document would give them to the row readers.
#include "engine/library/rows.h"

#include <gtest/gtest.h>

namespace tundro::library {
namespace {

using json = nlohmann::json;

// Every row's cells of the columns "id" and "n", as one JSON array of pairs.
json cells(std::string_view text) {
    const Rows rows(text, {"id", "n"});
    json out = json::array();
    for (std::size_t i = 0; i < rows.size(); ++i)
        out.push_back({rows.at(i, 0), rows.at(i, 1)});
    return out;
}

TEST(Rows, KeepTheNamedColumnsOfEachElement) {
    struct Case {
        const char* name;
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"rows in any member order, others left out",
         R"([{"id":"a","x":[1,{"n":9}],"n":1},{"n":-2,"id":"b"},{"id":"c","n":2.5}])",
         R"([["a",1],["b",-2],["c",2.5]])"},
        {"a large count stays unsigned", R"([{"id":"a","n":18446744073709551615}])",
         R"([["a",18446744073709551615]])"},
        {"a member missing or null is null", R"([{"id":"a"},{"id":null,"n":null}])",
         R"([["a",null],[null,null]])"},
        {"an object or array is no cell", R"([{"id":{"id":"x"},"n":[1,2]}])", R"([[null,null]])"},
        {"the last of a name given twice", R"([{"id":"a","id":"b","n":1,"n":{"k":2}}])",
         R"([["b",null]])"},
        {"an element that is not an object is a row of nulls", R"(["a",[1,{"id":"x"}],null,{}])",
         R"([[null,null],[null,null],[null,null],[null,null]])"},
        {"no rows", "[]", "[]"},
        {"an object answer has none", R"({"id":"a","n":1})", "[]"},
        {"a plain value has none", R"("text")", "[]"},
        {"an empty answer has none", "", "[]"},
        {"a cut answer has none, not its first rows", R"([{"id":"a","n":1},{"id":"b")", "[]"},
        {"text after the answer makes it none", R"([{"id":"a","n":1}] x)", "[]"},
        {"bytes that are not UTF-8 make it none", "[{\"id\":\"\xff\"}]", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json got = cells(c.text);
        EXPECT_EQ(got, json::parse(c.want)) << got.dump();
    }
    // Numbers keep their kinds, which the readers of sizes and durations go by.
    const Rows rows(R"([{"n":-2},{"n":18446744073709551615},{"n":2.5}])", {"n"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows.at(0, 0).is_number_integer() && !rows.at(0, 0).is_number_unsigned());
    EXPECT_TRUE(rows.at(1, 0).is_number_unsigned());
    EXPECT_TRUE(rows.at(2, 0).is_number_float());
}

}  // namespace
}  // namespace tundro::library
