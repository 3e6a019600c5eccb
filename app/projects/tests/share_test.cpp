#include "app/projects/share.h"

#include <gtest/gtest.h>

#include "app/projects/main_window.h"
#include "app/projects/tests/projects_fixture.h"
#include "app/projects/workspaces.h"

namespace tundro::projects {
namespace {

using testing::kProject;
using testing::uuid;
using json = nlohmann::json;

class Share : public testing::ProjectsStandin {
  protected:
    // The base set-up comes first, then the state gets one project, folder, document and asset.
    // Documents are keyed with "doc:" in front of the id, the form in which a selection names
    // them. Ids such as uuid('a', 7) are left out on purpose by the tests that need an unknown
    // item.
    void SetUp() override {
        ProjectsStandin::SetUp();
        auto m = main.lock();
        m->projects = std::vector<library::ProjectRow>{{kProject, "Feature", 0}};
        m->folder_names[uuid('f', 1)] = "Cuts";
        m->asset_files.insert(
            {"doc:" + uuid('d', 1),
             AssetFile{fileref::FileRef::Stored{"project-documents", "x"}, "script.pdf"}});
        m->asset_files.insert(
            {uuid('a', 1), AssetFile{fileref::FileRef::Media{uuid('e', 1)}, "clip.mov"}});
    }
    std::expected<std::string, std::string> copy(
        std::vector<std::string> ids, std::string_view origin = "http://127.0.0.1:5173/") {
        // The build's own settings: the production web app and its share site.
        return copy_review_link(main, api(), kProject, ids, origin);
    }
    // Reads the newest call, so it belongs after a copy() that reached the service; with no such
    // request in the log, back() has nothing to return.
    json sent() {
        return json::parse(
            standin().log().find("POST", "/rest/v1/rpc/create_share_link").back().body);
    }
};

TEST_F(Share, SortsTheSelectionAndNamesTheLink) {
    struct Case {
        std::vector<std::string> ids;
        json items;
        const char* name;
    };
    // "doc:" marks a document and is cut off before sending, an id found in folder_names is a
    // folder, and whatever is left counts as an asset, even uuid('a', 9), which the state does not
    // know. A single item with a recorded name lends it to the link. Several items, or one without
    // a known name, fall back to the project's title "Feature".
    const std::vector<Case> cases = {
        {{"doc:" + uuid('d', 1), uuid('f', 1), uuid('a', 7)},
         {{"asset_ids", {uuid('a', 7)}},
          {"document_ids", {uuid('d', 1)}},
          {"folder_ids", {uuid('f', 1)}}},
         "Feature"},
        {{uuid('f', 1)},
         {{"asset_ids", json::array()},
          {"document_ids", json::array()},
          {"folder_ids", {uuid('f', 1)}}},
         "Cuts"},
        {{"doc:" + uuid('d', 1)},
         {{"asset_ids", json::array()},
          {"document_ids", {uuid('d', 1)}},
          {"folder_ids", json::array()}},
         "script.pdf"},
        {{uuid('a', 1)},
         {{"asset_ids", {uuid('a', 1)}},
          {"document_ids", json::array()},
          {"folder_ids", json::array()}},
         "clip.mov"},
        {{uuid('a', 9)},
         {{"asset_ids", {uuid('a', 9)}},
          {"document_ids", json::array()},
          {"folder_ids", json::array()}},
         "Feature"},
        {{uuid('a', 1), uuid('f', 1)},
         {{"asset_ids", {uuid('a', 1)}},
          {"document_ids", json::array()},
          {"folder_ids", {uuid('f', 1)}}},
         "Feature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto address = copy(c.ids);
        ASSERT_TRUE(address) << address.error();
        const auto body = sent();
        EXPECT_EQ(body["p_items"], c.items);
        // Compared as a whole object, so a further setting in the request would fail here too.
        EXPECT_EQ(body["p_settings"], json({{"name", c.name}}));
        const auto token = standin().state().rows("share_links").back()["token"].get<std::string>();
        // No second "/" before "review".
        EXPECT_EQ(*address, "http://127.0.0.1:5173/review/" + token);
    }
}

TEST_F(Share, TheAddressFollowsTheWebAppTheBuildNames) {
    struct Case {
        std::string origin;
        std::string prefix;
    };
    // The production app's links live on the share host with the token right after the slash. The
    // other origins keep their own host and add "review/", and an origin that already ends in "/"
    // does not get a second one.
    for (const auto& c : {
             Case{"https://app.orvel.io", "https://share.orvel.io/"},
             Case{"http://127.0.0.1:8787", "http://127.0.0.1:8787/review/"},
             Case{"https://staging.orvel.io/", "https://staging.orvel.io/review/"},
         }) {
        SCOPED_TRACE(c.origin);
        const auto address = copy({uuid('a', 1)}, c.origin);
        ASSERT_TRUE(address) << address.error();
        const auto token = standin().state().rows("share_links").back()["token"].get<std::string>();
        EXPECT_EQ(*address, c.prefix + token);
    }
}

TEST_F(Share, FailuresAreLoggedAndWorded) {
    const auto none = copy({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Pick files or folders first.");
    // "doc:" alone is an empty document id: refused before anything is sent.
    const auto bare = copy({"doc:"});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "Something went wrong on ORVEL's side. Try again in a minute.");
    // Covers the empty selection as well: both refusals happen before any request.
    EXPECT_TRUE(standin().requests().empty());

    struct Case {
        // A function and not a ready fault, so it is armed when its turn comes, after the previous
        // case's faults are cleared.
        std::function<void()> fault;
        const char* want;
    };
    const char* path = "/rest/v1/rpc/create_share_link";
    // Status 403 decides the wording whatever code the body carries: P0001 means no permission at
    // 403 but a general failure at 400. The last two rows answer 200 with a token holding "/" or
    // ".", which is refused because the token becomes part of the address.
    const std::vector<Case> cases = {
        {[&] { fail("POST", path, 403, R"({"code":"42501","message":"denied"})"); },
         "This account can't share from this project."},
        {[&] { fail("POST", path, 403, R"({"code":"P0001","message":"no"})"); },
         "This account can't share from this project."},
        {[&] { fail("POST", path, 400, R"({"code":"P0001","message":"no"})"); },
         "Something went wrong on ORVEL's side. Try again in a minute."},
        {[&] { drop("POST", path); }, "Can't reach ORVEL. Check the connection and try again."},
        {[&] { fail("POST", path, 200, R"({"token":"a/b"})"); },
         "Something went wrong on ORVEL's side. Try again in a minute."},
        {[&] { fail("POST", path, 200, R"({"token":"a.b"})"); },
         "Something went wrong on ORVEL's side. Try again in a minute."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // A fault the previous case did not use up would otherwise answer this one.
        standin().clear_faults();
        c.fault();
        const auto got = copy({uuid('a', 1)});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
    }
    // When there is no client, its error text is passed on unchanged and not replaced by one of
    // the sentences above.
    const auto no_client =
        copy_review_link(main, std::unexpected("no client"), kProject, {uuid('a', 1)}, "https://x");
    EXPECT_EQ(no_client.error(), "no client");
}

}  // namespace
}  // namespace tundro::projects
