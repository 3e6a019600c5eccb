// Reads of the library's tables at the stand-in: which rows a query answers, in which order and
// page, while rows are added, changed and removed between reads by every way the model changes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "testkit/support.h"

namespace testkit {
namespace {

using nlohmann::json;

constexpr const char* kReader = "at_table_reader";

json asset(const char* id, json project, json folder, int position) {
    return {{"id", id}, {"project_id", project}, {"folder_id", folder}, {"position", position}};
}

class TableReadsTest : public StandinTest {
  protected:
    json seed() const override {
        json rows = json::array({
            asset("a1", "P1", "F1", 3),
            asset("a2", "p1", "f1", 1),
            asset("a3", "P1", "F2", 2),
            asset("a4", "P2", nullptr, 5),
            // No folder_id at all: a missing cell reads as null.
            {{"id", "a5"}, {"project_id", "P1"}, {"position", 4}},
            // The text "null" is not a null cell, but "eq.null" compares it as text.
            asset("a6", "P1", "NULL", 6),
            // Not a row object: never answered.
            "stray",
            asset("a7", "P1", 7, 0),
        });
        rows[0]["kind"] = "video";
        rows[2]["kind"] = "Video";
        rows[0]["hidden"] = true;
        rows[1]["hidden"] = false;
        rows[2]["hidden"] = 1;
        rows[3]["hidden"] = "TRUE";
        return {{"tokens", {{{"token", kReader}, {"user_id", "u1"}}}},
                {"projects", {{{"id", "P1"}}}},
                {"review_assets", rows},
                {"project_documents",
                 {{{"id", "d1"}, {"project_id", "P1"}, {"folder_id", "F1"}, {"file_name", "x"}},
                  {{"id", "d2"}, {"project_id", "P1"}, {"folder_id", "F2"}, {"file_name", "y"}}}}};
    }

    httplib::Result get(const std::string& target) {
        httplib::Client cli(standin().base_url());
        const httplib::Headers h{{"apikey", standin().state().publishable_key()},
                                 {"Authorization", std::string("Bearer ") + kReader}};
        return cli.Get(target, h);
    }

    // The ids a read answers in order; "<status> <code>" for a refusal.
    std::vector<std::string> ids(const std::string& query) {
        const auto res = get("/rest/v1/" + query);
        if (!res) return {"no answer"};
        const auto body = json::parse(res->body, nullptr, false);
        if (res->status != 200) {
            return {std::to_string(res->status) + " " + body.value("code", std::string())};
        }
        std::vector<std::string> out;
        for (const auto& row : body)
            out.push_back(row.value("id", json("?")).dump());
        return out;
    }

    struct Read {
        std::string query;
        std::vector<std::string> ids;  // JSON texts of the ids
    };
    void expect(const std::vector<Read>& reads) {
        for (const auto& r : reads)
            EXPECT_EQ(ids(r.query), r.ids) << r.query;
    }
};

using V = std::vector<std::string>;

TEST_F(TableReadsTest, FiltersOrderAndPagesAnswerTheRowsAScanWould) {
    // Each read twice: the first makes the column's index, the second uses it.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        expect({
            // Ids compare without regard to case.
            {"review_assets?folder_id=eq.F1", V{"\"a1\"", "\"a2\""}},
            {"review_assets?folder_id=eq.f1&project_id=eq.p1", V{"\"a1\"", "\"a2\""}},
            {"review_assets?project_id=eq.P2&folder_id=eq.F1", V{}},
            {"review_assets?folder_id=eq.nowhere", V{}},
            // A number compares by its JSON text.
            {"review_assets?folder_id=eq.7", V{"\"a7\""}},
            // "in" with a repeated value and one in another case answers each row once.
            {"review_assets?folder_id=in.(F2,f1,F2)", V{"\"a1\"", "\"a2\"", "\"a3\""}},
            {"review_assets?folder_id=in.()", V{}},
            // Null cells, missing cells; not the text "NULL", which "eq.null" does take.
            {"review_assets?folder_id=is.null", V{"\"a4\"", "\"a5\""}},
            {"review_assets?folder_id=is.null&project_id=eq.P1", V{"\"a5\""}},
            {"review_assets?folder_id=eq.null", V{"\"a4\"", "\"a5\"", "\"a6\""}},
            // A column only some rows have, and one no row has.
            {"review_assets?kind=eq.VIDEO", V{"\"a1\"", "\"a3\""}},
            {"review_assets?kind=is.null&project_id=eq.P1",
             V{"\"a2\"", "\"a5\"", "\"a6\"", "\"a7\""}},
            {"review_assets?colour=eq.red", V{}},
            // Booleans: "is." takes only true and false themselves, "eq." compares text.
            {"review_assets?hidden=is.true", V{"\"a1\""}},
            {"review_assets?hidden=is.false", V{"\"a2\""}},
            {"review_assets?hidden=eq.true", V{"\"a1\"", "\"a4\""}},
            {"review_assets?hidden=eq.1&project_id=eq.P1", V{"\"a3\""}},
            {"review_assets?colour=is.null&folder_id=eq.F2", V{"\"a3\""}},
            // No filter: every row object, in table order.
            {"review_assets?select=id",
             V{"\"a1\"", "\"a2\"", "\"a3\"", "\"a4\"", "\"a5\"", "\"a6\"", "\"a7\""}},
            // Order and pages over the filtered rows.
            {"review_assets?project_id=eq.P1&order=position.asc",
             V{"\"a7\"", "\"a2\"", "\"a3\"", "\"a1\"", "\"a5\"", "\"a6\""}},
            {"review_assets?project_id=eq.P1&order=position.desc&offset=1&limit=2",
             V{"\"a5\"", "\"a1\""}},
            {"review_assets?project_id=eq.P1&order=position.asc&offset=5&limit=5", V{"\"a6\""}},
            {"review_assets?project_id=eq.P1&order=position.asc&offset=6", V{}},
            // Nulls first, then numbers before text, text by its bytes.
            {"review_assets?project_id=eq.P1&order=folder_id.asc.nullsfirst,id.desc",
             V{"\"a5\"", "\"a7\"", "\"a1\"", "\"a3\"", "\"a6\"", "\"a2\""}},
            {"review_assets?project_id=eq.P1&limit=0", V{}},
            // Refusals stay as they were.
            {"review_assets?folder_id=like.F*", V{"400 PGRST100"}},
            {"review_assets?folder_id=eq.F1&limit=x", V{"400 PGRST100"}},
            // A table the model does not have.
            {"media_assets?id=eq.a1", V{}},
        });
    }
}

TEST_F(TableReadsTest, AnswersHoldTheSelectedColumnsInNameOrder) {
    struct Case {
        std::string query;
        std::string body;
    };
    for (
        const auto& c : std::vector<Case>{
            // Named twice, in any order; a column a row lacks is null.
            {"review_assets?select=position,id,kind,id&folder_id=eq.F1&order=id.desc",
             R"([{"id":"a2","kind":null,"position":1},{"id":"a1","kind":"video","position":3}])"},
            {"review_assets?folder_id=eq.F2",
             R"([{"folder_id":"F2","hidden":1,"id":"a3","kind":"Video","position":2,"project_id":"P1"}])"},
            {"review_assets?select=*&folder_id=eq.F2&limit=1",
             R"([{"folder_id":"F2","hidden":1,"id":"a3","kind":"Video","position":2,"project_id":"P1"}])"},
            {"review_assets?select=id&folder_id=eq.nowhere", "[]"},
        }) {
        const auto res = get("/rest/v1/" + c.query);
        ASSERT_TRUE(res) << c.query;
        EXPECT_EQ(res->status, 200) << c.query;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.query;
        EXPECT_EQ(res->body, c.body) << c.query;
    }
}

TEST_F(TableReadsTest, ReadsFollowRowsAddedChangedAndRemovedBetweenThem) {
    const std::string f1 = "review_assets?folder_id=eq.F1&select=id";
    const std::string f2 = "review_assets?folder_id=in.(F2)&select=id";
    const std::string p1 = "review_assets?project_id=eq.P1&order=position.asc&limit=3";
    const std::string none = "review_assets?folder_id=is.null";
    struct Step {
        const char* what;
        std::function<void(Standin&)> change;
        std::vector<Read> reads;
    };
    const std::vector<Step> steps{
        {"as seeded",
         [](Standin&) {},
         {{f1, V{"\"a1\"", "\"a2\""}},
          {f2, V{"\"a3\""}},
          {p1, V{"\"a7\"", "\"a2\"", "\"a3\""}},
          {none, V{"\"a4\"", "\"a5\""}}}},
        {"a row added",
         [](Standin& s) { s.state().insert("review_assets", asset("a8", "p1", "f1", -1)); },
         {{f1, V{"\"a1\"", "\"a2\"", "\"a8\""}},
          {f2, V{"\"a3\""}},
          {p1, V{"\"a8\"", "\"a7\"", "\"a2\""}}}},
        {"a row moved to another folder",
         [](Standin& s) {
             s.state().update("review_assets", "id", "a1", {{"folder_id", "F2"}});
         },
         {{f1, V{"\"a2\"", "\"a8\""}}, {f2, V{"\"a1\"", "\"a3\""}}}},
        {"a row's folder taken away",
         [](Standin& s) {
             s.state().update("review_assets", "id", "a2", {{"folder_id", nullptr}});
         },
         {{f1, V{"\"a8\""}}, {none, V{"\"a2\"", "\"a4\"", "\"a5\""}}}},
        {"a change to a column no read filters on",
         [](Standin& s) {
             s.state().update("review_assets", "id", "a8", {{"position", 10}});
         },
         {{f1, V{"\"a8\""}}, {p1, V{"\"a7\"", "\"a2\"", "\"a3\""}}}},
        {"rows removed before others",
         [](Standin& s) { s.state().remove("review_assets", "project_id", "P1"); },
         // "p1" and "P1" are different values to remove(), as to the model.
         {{f1, V{"\"a8\""}},
          {f2, V{}},
          {none, V{"\"a2\"", "\"a4\""}},
          {p1, V{"\"a2\"", "\"a8\""}}}},
        {"rows changed in place by a test",
         [](Standin& s) {
             s.state().write([](json& m) {
                 m["review_assets"][0]["folder_id"] = "F1";
                 m["review_assets"].push_back(asset("a9", "P1", "F2", 0));
             });
         },
         {{f1, V{"\"a2\"", "\"a8\""}}, {f2, V{"\"a9\""}}, {none, V{"\"a4\""}}}},
        {"the table replaced by something else",
         [](Standin& s) { s.state().write([](json& m) { m["review_assets"] = json::object(); }); },
         {{f1, V{}}, {none, V{}}}},
        {"a row added to the replaced table",
         [](Standin& s) { s.state().insert("review_assets", asset("b1", "P1", "F1", 1)); },
         {{f1, V{"\"b1\""}}, {f2, V{}}, {p1, V{"\"b1\""}}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(standin());
        expect(step.reads);
    }
}

TEST_F(TableReadsTest, DocumentsAddedAndPatchedOverHttpAreReadBack) {
    const std::string f1 = "project_documents?folder_id=eq.F1&select=id,file_name";
    ASSERT_EQ(ids(f1), V{"\"d1\""});

    httplib::Client cli(standin().base_url());
    const httplib::Headers h{{"apikey", standin().state().publishable_key()},
                             {"Authorization", std::string("Bearer ") + kReader}};
    const auto made =
        cli.Post("/rest/v1/project_documents", h,
                 json{{"project_id", "P1"}, {"folder_id", "F1"}, {"file_name", "z"}}.dump(),
                 "application/json");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 201) << made->body;
    const auto id = json::parse(made->body).at(0).at("id");
    EXPECT_EQ(ids(f1), (V{"\"d1\"", id.dump()}));

    const auto moved = cli.Patch("/rest/v1/project_documents?id=eq.d1", h,
                                 json{{"folder_id", "F2"}}.dump(), "application/json");
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->status, 200) << moved->body;
    EXPECT_EQ(ids(f1), V{id.dump()});
    EXPECT_EQ(ids("project_documents?folder_id=eq.F2&order=file_name.desc"),
              (V{"\"d2\"", "\"d1\""}));
}

TEST_F(TableReadsTest, PagesOfALargeFolderFollowEachOther) {
    // 600 rows over three folders; folder k holds the rows i with i % 3 == k.
    standin().state().write([](json& m) {
        auto& rows = m["review_assets"] = json::array();
        for (int i = 0; i < 600; ++i) {
            rows.push_back(asset("", "P1", "F" + std::to_string(i % 3), 1000 - i));
            rows.back()["id"] = "r" + std::to_string(i);
        }
    });
    struct Case {
        std::string order;
        int folder;
        bool descending;
    };
    for (const auto& c : std::vector<Case>{
             {"position.asc,id.asc", 1, false}, {"position.desc", 2, true}, {"id.asc", 0, false}}) {
        SCOPED_TRACE(c.order);
        V want;
        for (int i = 0; i < 600; ++i) {
            if (i % 3 == c.folder) want.push_back("\"r" + std::to_string(i) + "\"");
        }
        if (c.order.starts_with("position.asc")) std::ranges::reverse(want);
        if (c.order == "id.asc") std::ranges::sort(want);
        V got;
        for (int offset = 0;; offset += 75) {
            const auto page =
                ids("review_assets?project_id=eq.P1&folder_id=eq.F" + std::to_string(c.folder) +
                    "&order=" + c.order + "&offset=" + std::to_string(offset) + "&limit=75");
            got.insert(got.end(), page.begin(), page.end());
            if (page.size() < 75) break;
        }
        EXPECT_EQ(got, want);
    }
}

}  // namespace
}  // namespace testkit
