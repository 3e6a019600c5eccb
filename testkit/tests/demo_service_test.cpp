// The stand-in on the shipped demo seed, as the app meets it on a newcomer's first session:
// the seed's objects match the MD5s it states, the device sign-in waits for the code typed at
// the device page, a finished project upload becomes a review asset and then a new version,
// and the Live drive lists the project from its library and grants https addresses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <string>
#include <vector>

#include "testkit/support.h"

namespace testkit {
namespace {

using nlohmann::json;

constexpr const char* kDemoToken = "at_demo_user";
constexpr const char* kDemoUser = "0b5e1f0c-6c1a-4a8e-9a57-2f1d3c4b5a01";
constexpr const char* kDemoProject = "2d7a3b2e-8e3c-4caf-9c79-4b3f5e6d7c03";
constexpr const char* kDailies = "3e8b4c3f-9f4d-4dba-8d8a-5c4a6f7e8d04";

class DemoService : public ::testing::Test {
  protected:
    void SetUp() override {
        auto seed = load_seed(TUNDRO_STANDIN_DEFAULT_SEED);
        ASSERT_TRUE(seed) << seed.error().message();
        Options options;
        options.seed = std::move(*seed);
        options.https_dir = dir_ / "tls";
        standin_ = start_standin(std::move(options));
        ASSERT_NE(standin_, nullptr);
    }
    Standin& standin() { return *standin_; }

    httplib::Headers headers() const {
        return {{"apikey", "sb_publishable_standin"},
                {"Authorization", std::string("Bearer ") + kDemoToken},
                {"X-Orvel-Client", "transfer-linux/0.1.0"}};
    }
    json media(const json& body, int want = 200) {
        httplib::Client cli(standin().base_url());
        const auto res =
            cli.Post("/functions/v1/media", headers(), body.dump(), "application/json");
        EXPECT_TRUE(res);
        if (!res) return nullptr;
        EXPECT_EQ(res->status, want) << body.dump() << " -> " << res->body;
        return json::parse(res->body, nullptr, false);
    }
    json select(const std::string& query) {
        httplib::Client cli(standin().base_url());
        const auto res = cli.Get("/rest/v1/" + query, headers());
        EXPECT_TRUE(res);
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200) << query << " -> " << res->body;
        return json::parse(res->body, nullptr, false);
    }
    // Opens an upload of `bytes`, puts every part and completes it; the create-upload answer.
    json upload(json create, const std::string& bytes, bool all_parts = true) {
        create["action"] = "create-upload";
        create["sizeBytes"] = bytes.size();
        create["contentType"] = "video/quicktime";
        const auto opened = media(create);
        const auto part_size = opened["partSizeBytes"].get<std::size_t>();
        const auto count = opened["partCount"].get<std::size_t>();
        for (const auto& p : opened["parts"]) {
            const auto n = p["partNumber"].get<std::size_t>();
            if (!all_parts && n == count) continue;
            const auto url = p["url"].get<std::string>();
            httplib::Client cli(standin().base_url());
            const auto put =
                cli.Put(url.substr(url.find("/u1/")), bytes.substr((n - 1) * part_size, part_size),
                        "application/octet-stream");
            EXPECT_TRUE(put && put->status == 200);
        }
        media({{"action", "complete-upload"}, {"mediaAssetId", opened["mediaAssetId"]}},
              all_parts ? 200 : 409);
        return opened;
    }

    TempDir dir_;
    std::unique_ptr<Standin> standin_;
};

TEST_F(DemoService, EveryObjectTheSeedNamesHoldsWhatItSays) {
    // Media assets with their MD5s, posters, and the review links' files.
    const auto seed = *load_seed(TUNDRO_STANDIN_DEFAULT_SEED);
    std::size_t checked = 0;
    for (const auto& a : seed["assets"]) {
        SCOPED_TRACE(a["name"].get<std::string>());
        EXPECT_EQ(standin().store().md5(a["file_key"].get<std::string>()), a["md5"]);
        ++checked;
    }
    for (const auto& r : seed["deliverable_revisions"]) {
        if (!r["poster_path"].is_string()) continue;
        const auto poster =
            standin().store().object("review-posters/" + r["poster_path"].get<std::string>());
        ASSERT_NE(poster, nullptr) << r["poster_path"];
        EXPECT_EQ(poster->content_type, "image/jpeg");
    }
    std::set<bool> gates;
    for (const auto& link : seed["review_links"]) {
        gates.insert(link.value("requires_passphrase", false));
        for (const auto& f : link["files"]) {
            EXPECT_EQ(standin().store().md5(f["object"].get<std::string>()), f["md5"]);
        }
    }
    EXPECT_EQ(checked, 4u);
    EXPECT_EQ(gates, (std::set<bool>{false, true})) << "one open link and one behind a passphrase";
}

TEST_F(DemoService, TheDeviceSignInWaitsForTheCodeTypedAtTheDevicePage) {
    httplib::Client cli(standin().base_url());
    const auto started = cli.Post("/user_management/authorize/device", "client_id=client_standin",
                                  "application/x-www-form-urlencoded");
    ASSERT_TRUE(started && started->status == 200);
    const auto device = json::parse(started->body);
    EXPECT_EQ(device["verification_uri"], standin().base_url() + "/device");
    const auto poll = [&] {
        const auto res = cli.Post("/user_management/authenticate",
                                  "grant_type=urn:ietf:params:oauth:grant-type:device_code"
                                  "&client_id=client_standin&device_code=" +
                                      device["device_code"].get<std::string>(),
                                  "application/x-www-form-urlencoded");
        EXPECT_TRUE(res);
        return res ? json::parse(res->body, nullptr, false) : json();
    };
    EXPECT_EQ(poll()["error"], "authorization_pending");

    // The page the flow hands out, with the code filled in.
    const auto page = cli.Get("/device?user_code=" + device["user_code"].get<std::string>());
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_NE(page->body.find("value=\"ABCDEFGH\""), std::string::npos) << page->body;

    struct Typed {
        std::string code;
        int status;
    };
    // A wrong code changes nothing; the code as a person types it signs in.
    for (const auto& t : {Typed{"WXYZ-0000", 400}, Typed{"", 400}, Typed{" abcd efgh ", 200}}) {
        SCOPED_TRACE(t.code);
        const auto res = cli.Post("/device", httplib::Params{{"user_code", t.code}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, t.status);
        if (t.status == 200) {
            EXPECT_NE(res->body.find("Ada Lovelace"), std::string::npos) << res->body;
        } else {
            EXPECT_EQ(poll()["error"], "authorization_pending");
        }
    }
    const auto tokens = poll();
    ASSERT_TRUE(tokens.contains("access_token")) << tokens.dump();
    EXPECT_EQ(tokens["user"]["id"], kDemoUser);
    // The access token works at the service as that user, a member of the demo workspace.
    EXPECT_EQ(standin().state().user_of(tokens["access_token"].get<std::string>()), kDemoUser);
    // The code does not sign in a second time.
    const auto again = cli.Post("/device", httplib::Params{{"user_code", "ABCD-EFGH"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);
}

TEST_F(DemoService, AFinishedProjectUploadBecomesAnAssetInItsFolderThenANewVersion) {
    // An upload cut short makes nothing.
    upload({{"projectId", kDemoProject},
            {"filename", "half.mov"},
            {"newAsset", {{"name", "half.mov"}, {"folderId", kDailies}}}},
           std::string(20u << 20, 'h'), false);
    const auto listed = [&] {
        std::vector<std::string> names;
        for (const auto& a :
             select(std::string("review_assets?select=id,name&project_id=eq.") + kDemoProject +
                    "&folder_id=eq." + kDailies + "&order=position.asc"))
            names.push_back(a["name"]);
        return names;
    };
    EXPECT_EQ(listed(), (std::vector<std::string>{"A001_C002.mov", "notes.txt"}));

    const std::string first(20u << 20, 'a');
    const auto made = upload({{"projectId", kDemoProject},
                              {"filename", "drop.mov"},
                              {"newAsset", {{"name", "drop.mov"}, {"folderId", kDailies}}}},
                             first);
    EXPECT_EQ(listed(), (std::vector<std::string>{"A001_C002.mov", "notes.txt", "drop.mov"}));
    const std::string asset = made["assetId"];
    const auto versions = [&] {
        return select("deliverable_revisions?select=version_number,media_asset_id&asset_id=eq." +
                      asset + "&order=version_number.desc");
    };
    auto v = versions();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]["version_number"], 1);
    EXPECT_EQ(v[0]["media_asset_id"], made["mediaAssetId"]);

    // A save of the asset's file: the next version, in the same folder, found from its media.
    const std::string second(3u << 20, 'b');
    const auto again =
        upload({{"projectId", kDemoProject}, {"filename", "drop.mov"}, {"assetId", asset}}, second);
    v = versions();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]["version_number"], 2);
    EXPECT_EQ(v[0]["media_asset_id"], again["mediaAssetId"]);
    EXPECT_EQ(listed().size(), 3u);
    const auto media_row =
        select("media_assets?select=revision_id&id=eq." + again["mediaAssetId"].get<std::string>());
    ASSERT_EQ(media_row.size(), 1u);
    const auto revision = select("deliverable_revisions?select=asset_id&id=eq." +
                                 media_row[0]["revision_id"].get<std::string>());
    ASSERT_EQ(revision.size(), 1u);
    EXPECT_EQ(revision[0]["asset_id"], asset);
    // Its bytes download as the media asset the version names.
    const auto url = media({{"action", "download-url"}, {"mediaAssetId", again["mediaAssetId"]}});
    httplib::Client cli(standin().base_url());
    const auto got = cli.Get(url["url"].get<std::string>().substr(standin().base_url().size()));
    ASSERT_TRUE(got);
    EXPECT_EQ(md5_hex(got->body), md5_hex(second));
}

// An upload's record is merged into its row, which drops its null members: an upload at the
// project's top level has no folder, and a new version may name only its asset.
TEST_F(DemoService, AnUploadAtTheTopLevelBecomesAnAssetThereAndItsVersionFindsItsProject) {
    const auto made = upload(
        {{"projectId", kDemoProject}, {"filename", "top.mov"}, {"newAsset", {{"name", "top.mov"}}}},
        std::string(1u << 20, 't'));
    const std::string asset = made["assetId"];
    const auto top = select("review_assets?select=name,folder_id&id=eq." + asset);
    // An unreadable answer (a cell that is no JSON value) is no array.
    ASSERT_TRUE(top.is_array() && top.size() == 1u) << top.dump();
    EXPECT_EQ(top[0]["name"], "top.mov");
    EXPECT_TRUE(top[0]["folder_id"].is_null()) << top.dump();

    const auto again =
        upload({{"filename", "top.mov"}, {"assetId", asset}}, std::string(1u << 20, 'u'));
    const auto media_row = select("media_assets?select=project_id,revision_id&id=eq." +
                                  again["mediaAssetId"].get<std::string>());
    ASSERT_TRUE(media_row.is_array() && media_row.size() == 1u) << media_row.dump();
    EXPECT_EQ(media_row[0]["project_id"], kDemoProject);
    const auto versions =
        select("deliverable_revisions?select=version_number&asset_id=eq." + asset);
    EXPECT_EQ(versions.size(), 2u);
}

// A file dropped on a folder becomes an asset named without its extension, while its media
// asset keeps the file's name: downloads and the Live drive name the file by it, as they do the
// seed's files.
TEST_F(DemoService, AnUploadedFileKeepsItsNameForDownloadsAndTheDrive) {
    const std::string bytes(1u << 20, 'd');
    const auto made = upload({{"projectId", kDemoProject},
                              {"filename", "clip_upload.mov"},
                              {"newAsset", {{"name", "clip_upload"}, {"folderId", kDailies}}}},
                             bytes);
    const auto asset =
        select("review_assets?select=name&id=eq." + made["assetId"].get<std::string>());
    ASSERT_EQ(asset.size(), 1u);
    EXPECT_EQ(asset[0]["name"], "clip_upload");

    const auto url = media({{"action", "download-url"}, {"mediaAssetId", made["mediaAssetId"]}});
    EXPECT_EQ(url["filename"], "clip_upload.mov");
    std::set<std::string> in_dailies;
    const auto list = media({{"action", "live-drive-list"}, {"projectId", kDemoProject}});
    for (const auto& e : list["entries"]) {
        if (e["kind"] == "file" && e["parent_id"] == kDailies)
            in_dailies.insert(e["name"].get<std::string>());
    }
    EXPECT_EQ(in_dailies, (std::set<std::string>{"A001_C002.mov", "notes.txt", "clip_upload.mov"}));
}

TEST_F(DemoService, TheLiveDriveListsTheLibraryAndItsFilesReadOverHttps) {
    const auto list = media({{"action", "live-drive-list"}, {"projectId", kDemoProject}});
    std::set<std::string> folders;
    json clip;
    for (const auto& e : list["entries"]) {
        if (e["kind"] == "folder") folders.insert(e["name"].get<std::string>());
        if (e["name"] == "A001_C002.mov") clip = e;
    }
    EXPECT_EQ(folders, (std::set<std::string>{"Dailies", "Day 2", "Edit"}));
    EXPECT_FALSE(list.contains("next_cursor"));
    ASSERT_TRUE(clip.is_object()) << list.dump();
    EXPECT_EQ(clip["parent_id"], kDailies);
    EXPECT_EQ(clip["size_bytes"], 33554432);
    EXPECT_TRUE(clip["path"].get<std::string>().starts_with("m/"));

    const auto grant = media({{"action", "live-drive-grant"}, {"projectId", kDemoProject}});
    const std::string base = grant["base_url"];
    ASSERT_TRUE(base.starts_with(standin().secure_base_url() + "/d1/")) << base;
    ASSERT_TRUE(base.starts_with("https://127.0.0.1:"));

    httplib::SSLClient tls("127.0.0.1", std::stoi(base.substr(18, base.find('/', 18) - 18)));
    tls.set_ca_cert_path(standin().ca_file().c_str());
    tls.enable_server_certificate_verification(true);
    const auto got = tls.Get("/d1/" + clip["path"].get<std::string>(), {{"Range", "bytes=0-1023"}});
    ASSERT_TRUE(got) << httplib::to_string(got.error());
    EXPECT_EQ(got->status, 206);
    EXPECT_EQ(got->body.size(), 1024u);
    const auto whole = tls.Get("/d1/" + clip["path"].get<std::string>());
    ASSERT_TRUE(whole);
    EXPECT_EQ(md5_hex(whole->body), "fc6d53659159cef9e4568a514183bc64");

    // An unknown project has nothing to grant.
    media({{"action", "live-drive-grant"}, {"projectId", "00000000-0000-4000-8000-000000000000"}},
          404);
}

}  // namespace
}  // namespace testkit
