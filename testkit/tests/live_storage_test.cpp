// Turning a project's Live storage on and off at the stand-in: the project's row changes and
// its workspace's Live summary lists it while it is Live, with the bytes of the files its drive
// lists; other workspaces' summaries stay.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/support.h"

namespace testkit {
namespace {

using nlohmann::json;

constexpr const char* kLiveUser = "at_demo_user";
constexpr const char* kLiveWorkspace = "1c6f2a1d-7d2b-4b9f-8b68-3a2e4d5c6b02";
constexpr const char* kLiveProject = "2d7a3b2e-8e3c-4caf-9c79-4b3f5e6d7c03";
constexpr const char* kLiveOtherWorkspace = "9a9a9a9a-0000-4000-8000-000000000001";

class LiveStorageTest : public StandinTest {
  protected:
    json seed() const override {
        auto seed = load_seed(TUNDRO_STANDIN_DEFAULT_SEED);
        EXPECT_TRUE(seed) << seed.error().message();
        if (!seed) return json::object();
        const json kept{{"project_id", "kept"}, {"title", "Kept"}, {"bytes", 7}};
        (*seed)["live_summaries"] = {{{"organization_id", kLiveWorkspace},
                                      {"cap_bytes", 100},
                                      {"used_bytes", 7},
                                      {"projects", {kept}}},
                                     {{"organization_id", kLiveOtherWorkspace},
                                      {"cap_bytes", 5},
                                      {"projects", json::array()}}};
        return *seed;
    }

    httplib::Result rpc(const std::string& name, const json& body) {
        httplib::Client cli(standin().base_url());
        const httplib::Headers h{{"apikey", standin().state().publishable_key()},
                                 {"Authorization", std::string("Bearer ") + kLiveUser}};
        return cli.Post("/rest/v1/rpc/" + name, h, body.dump(), "application/json");
    }

    json summary(const char* workspace) {
        const auto res = rpc("org_tundro_live_summary", {{"p_organization_id", workspace}});
        EXPECT_TRUE(res);
        if (!res) return json();
        EXPECT_EQ(res->status, 200) << res->body;
        return json::parse(res->body).at(0);
    }

    // The titles the workspace's summary lists, in order.
    std::vector<std::string> listed(const char* workspace) {
        std::vector<std::string> titles;
        const auto now = summary(workspace);
        for (const auto& p : now.at("projects"))
            titles.push_back(p.at("title").get<std::string>());
        return titles;
    }
};

TEST_F(LiveStorageTest, TheSummaryListsTheProjectWhileItIsLive) {
    struct Step {
        bool on;
        std::vector<std::string> titles;
    };
    // Twice on lists it once; off removes it and keeps the rest.
    for (const auto& step : std::vector<Step>{{true, {"Kept", "Harbour Lights"}},
                                              {true, {"Kept", "Harbour Lights"}},
                                              {false, {"Kept"}}}) {
        SCOPED_TRACE(step.on);
        const auto res =
            rpc("set_project_live_storage", {{"p_project_id", kLiveProject}, {"p_on", step.on}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(standin().state().row("projects", "id", kLiveProject).value()["live_storage"],
                  step.on);
        EXPECT_EQ(listed(kLiveWorkspace), step.titles);
        EXPECT_EQ(listed(kLiveOtherWorkspace), std::vector<std::string>{});
    }
    // An unknown project changes nothing.
    const auto res =
        rpc("set_project_live_storage",
            {{"p_project_id", "00000000-0000-4000-8000-000000000000"}, {"p_on", true}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(listed(kLiveWorkspace), std::vector<std::string>{"Kept"});
}

TEST_F(LiveStorageTest, ALiveProjectHoldsTheBytesOfTheFilesItsDriveLists) {
    ASSERT_EQ(
        rpc("set_project_live_storage", {{"p_project_id", kLiveProject}, {"p_on", true}})->status,
        200);
    // The seeded project's drive lists its four clips and notes: 32, 16 and 48 MiB and 12 bytes.
    constexpr std::uint64_t kHeld = 33'554'432 + 16'777'216 + 50'331'648 + 12;
    auto now = summary(kLiveWorkspace);
    EXPECT_EQ(now["projects"], json::parse(R"([
        {"project_id": "kept", "title": "Kept", "bytes": 7},
        {"project_id": "2d7a3b2e-8e3c-4caf-9c79-4b3f5e6d7c03", "title": "Harbour Lights",
         "bytes": )" + std::to_string(kHeld) +
                                           "}]"));
    // A seeded figure stands; the Live project's bytes add to the workspace's use.
    EXPECT_EQ(now["used_bytes"], 7 + kHeld);

    ASSERT_EQ(
        rpc("set_project_live_storage", {{"p_project_id", kLiveProject}, {"p_on", false}})->status,
        200);
    now = summary(kLiveWorkspace);
    EXPECT_EQ(now["used_bytes"], 7);
    EXPECT_EQ(now["projects"].size(), 1u);
}

}  // namespace
}  // namespace testkit
