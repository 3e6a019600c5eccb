// A selection of the default seed's files signed through the stand-in's own model of the media
// function, and the signed addresses downloaded whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/download/assets.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro {
namespace {

using json = nlohmann::json;

constexpr const char* kMember = "at_demo_user";
constexpr const char* kProject = "2d7a3b2e-8e3c-4caf-9c79-4b3f5e6d7c03";
constexpr const char* kClip = "4f9c5d4a-a05e-4ecb-9e9b-6d5b7a8f9e05";
constexpr const char* kNotes = "5a0d6e5b-b16f-4fdc-8fac-7e6c8b9aaf06";
constexpr const char* kUnknown = "00000000-0000-0000-0000-000000000001";

class AssetsStandinTest : public testkit::StandinTest {
  protected:
    json seed() const override {
        auto seed = testkit::load_seed(TUNDRO_STANDIN_DEFAULT_SEED);
        EXPECT_TRUE(seed) << seed.error().message();
        return seed ? *seed : json::object();
    }
    void SetUp() override {
        StandinTest::SetUp();
        standin().store().put_bytes("media/" + stored_path(), "stored object bytes");
    }
    static std::string stored_path() { return std::string(kProject) + "/cut/a.mov"; }

    AssetFiles selection(const char* token) {
        const SendApi api(testkit::endpoints_of(standin()),
                          std::make_shared<testkit::FixedToken>(token));
        std::vector<AssetItem> items{AssetItem::media(kClip, "Dailies/A001_C002.mov").value(),
                                     AssetItem::media(kUnknown, "gone.mov").value(),
                                     AssetItem::media(kNotes, "").value(),
                                     AssetItem::stored("media", stored_path(), "").value()};
        return AssetFiles::create(api, std::move(items)).value();
    }

    static std::string fetch(const std::string& url) {
        const base::HttpClient client(base::HttpOptions{});
        base::HttpRequest request;
        request.url = url;
        const auto answer = client.send(request);
        EXPECT_TRUE(answer) << url;
        if (!answer) return {};
        EXPECT_EQ(answer->status, 200) << url;
        return answer->body;
    }
};

TEST_F(AssetsStandinTest, SeededSelectionSignsAndDownloads) {
    const auto files = selection(kMember);
    const auto batch = files.download_batch(BatchRequest{});
    ASSERT_TRUE(batch) << batch.error().message();

    // The asset the service does not know is simply missing from the page.
    struct Want {
        std::string path;
        std::uint64_t size;
        std::string object;
    };
    const std::vector<Want> want{
        {"Dailies/A001_C002.mov", 33554432, "files/ast-0001"},
        {"notes.txt", 12, "files/ast-0002"},
        {"a.mov", 19, "media/" + stored_path()},
    };
    ASSERT_EQ(batch->files.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& f = batch->files[i];
        EXPECT_EQ(f.path, want[i].path);
        EXPECT_EQ(f.size, want[i].size) << f.path;
        EXPECT_FALSE(f.expires_at.value_or("").empty()) << f.path;
        EXPECT_TRUE(f.url.starts_with(standin().base_url() + "/d1/")) << f.path;
        // The big clip is left to the probe; the small files are fetched whole.
        if (f.size > 1024) continue;
        EXPECT_EQ(testkit::md5_hex(fetch(f.url)), standin().store().md5(want[i].object)) << f.path;
    }

    // Signing one file again hands out a fresh address for the same bytes.
    ASSERT_TRUE(batch->files[1].file);
    const auto again = files.sign(*batch->files[1].file);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_NE(again->url, batch->files[1].url);
    EXPECT_EQ(fetch(again->url), "hello world\n");
}

// Someone outside the workspace may have none of it: an empty page, not a refusal.
TEST_F(AssetsStandinTest, OutsiderGetsAnEmptyBatch) {
    standin().state().add_token("at_outsider", "9d2f0a4e-0000-4000-8000-00000000beef",
                                std::chrono::hours(1));
    const auto files = selection("at_outsider");
    const auto batch = files.download_batch(BatchRequest{});
    ASSERT_TRUE(batch) << batch.error().message();
    EXPECT_TRUE(batch->files.empty());
    EXPECT_EQ(files.sign(fileref::FileRef::Media{kNotes}).error(),
              LinkError(LinkError::Message{std::string(assets::kGone)}));
}

}  // namespace
}  // namespace tundro
