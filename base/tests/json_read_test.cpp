#include "base/json_read.h"

#include <gtest/gtest.h>

#include <functional>

namespace base {
namespace {

using nlohmann::json;

// The record the table reads: one field of each kind.
struct Record {
    std::string id;
    std::optional<std::uint64_t> size;
    bool live = false;
    std::int64_t offset = 0;
    std::optional<std::vector<std::string>> names;
};

std::expected<Record, JsonError> read_record(const json& v) {
    JsonReader r(v);
    Record rec;
    rec.id = r.required<std::string>("id");
    rec.size = r.optional<std::uint64_t>("size");
    rec.live = r.defaulted<bool>("live", false);
    rec.offset = r.defaulted<std::int64_t>("offset", 0);
    rec.names = r.optional<std::vector<std::string>>("names");
    if (!r.ok()) return std::unexpected(r.error());
    return rec;
}

TEST(JsonRead, RecordStrictness) {
    struct Case {
        std::string text;
        bool readable;
        std::string error_mentions;  // a part of the description when unreadable
    };
    const std::vector<Case> cases = {
        {R"({"id":"a"})", true, ""},
        {R"({"id":"a","unknown":[1,2,{"x":null}]})", true, ""},
        {R"({"id":"a","size":null,"names":null})", true, ""},
        {R"({"id":"a","size":0,"live":true,"offset":-5,"names":["x","y"]})", true, ""},
        {R"({"id":"a","size":18446744073709551615})", true, ""},
        {R"({"id":"a","offset":-9223372036854775808})", true, ""},
        {R"({})", false, "\"id\" is missing"},
        {R"({"id":null})", false, "\"id\": expected a string, found null"},
        {R"({"id":7})", false, "\"id\": expected a string"},
        {R"({"id":"a","live":null})", false, "\"live\""},
        {R"({"id":"a","live":"true"})", false, "expected a boolean"},
        {R"({"id":"a","size":-1})", false, "\"size\": expected an unsigned integer"},
        {R"({"id":"a","size":1.0})", false, "found a fractional number"},
        {R"({"id":"a","size":1.5})", false, "\"size\""},
        {R"({"id":"a","size":18446744073709551616})", false, "\"size\""},
        {R"({"id":"a","size":"12"})", false, "\"size\""},
        {R"({"id":"a","offset":9223372036854775808})", false, "in range"},
        {R"({"id":"a","names":["x",1]})", false, "\"names\""},
        {R"({"id":"a","names":"x"})", false, "expected an array"},
        {R"(["id","a"])", false, "expected an object, found an array"},
        {R"(null)", false, "expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_json(c.text);
        ASSERT_TRUE(parsed) << parsed.error().message();
        auto rec = read_record(*parsed);
        EXPECT_EQ(rec.has_value(), c.readable);
        if (!rec) {
            EXPECT_NE(rec.error().message().find(c.error_mentions), std::string::npos)
                << rec.error().message();
        }
    }
}

TEST(JsonRead, ValuesAndFirstErrorWins) {
    const auto v = json::parse(R"({"id":"x","size":42,"live":true,"names":["a"]})");
    auto rec = read_record(v);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->id, "x");
    EXPECT_EQ(rec->size, 42u);
    EXPECT_TRUE(rec->live);
    EXPECT_EQ(rec->names, std::vector<std::string>{"a"});

    const auto text = json::parse(R"({"a":"text","b":null})");
    JsonReader r(text);
    (void)r.required<int>("a");
    (void)r.required<int>("missing");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("\"a\""), std::string::npos) << r.error().message();

    // Narrow targets are range-checked; a number built in code (stored signed) reads as unsigned.
    const json narrow{{"small", 300}};
    JsonReader n(narrow);
    (void)n.required<std::uint8_t>("small");
    EXPECT_FALSE(n.ok());
    const json built{{"built", 5}, {"neg", -1}};
    JsonReader m(built);
    EXPECT_EQ(m.required<std::uint16_t>("built"), 5);
    EXPECT_EQ(m.required<int>("neg"), -1);
    EXPECT_EQ(m.required<double>("built"), 5.0);
    EXPECT_TRUE(m.ok());
    (void)m.required<std::uint32_t>("neg");
    EXPECT_FALSE(m.ok());
}

TEST(JsonRead, ParsingWholeTexts) {
    struct Case {
        std::string text;
        bool plain;   // parse_json accepts it
        bool unique;  // parse_json_unique_keys accepts it
    };
    const std::vector<Case> cases = {
        {" \t\r\n{\"a\":1} \n", true, true},
        {R"({"a":1,"a":2})", true, false},
        {R"({"a":{"b":1,"b":1}})", true, false},
        {R"([{"k":1},{"k":2}])", true, true},
        {R"({"a":{"k":1},"b":{"k":2}})", true, true},
        {R"({"a":1} x)", false, false},
        {R"({"a":1}{"b":2})", false, false},
        {R"({"a":1,})", false, false},
        {R"(// note
{"a":1})",
         false, false},
        {"", false, false},
        {"\"\xff\"", false, false},
        {R"({"token":"sekrit-value" )", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto plain = parse_json(c.text);
        auto unique = parse_json_unique_keys(c.text);
        EXPECT_EQ(plain.has_value(), c.plain);
        EXPECT_EQ(unique.has_value(), c.unique);
        // Descriptions never quote the text.
        for (const auto* result : {&plain, &unique}) {
            if (!*result) {
                EXPECT_EQ(result->error().message().find("sekrit"), std::string::npos);
            }
        }
    }

    // Of repeated keys the last one counts.
    auto repeated = parse_json(R"({"a":1,"a":2})");
    ASSERT_TRUE(repeated);
    EXPECT_EQ((*repeated)["a"], 2);
    EXPECT_EQ(parse_json_unique_keys(R"({"a":1,"a":2})").error().message(), "a key is given twice");
}

}  // namespace
}  // namespace base
