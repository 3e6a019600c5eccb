// The media function's signing actions on the default seed: addresses that download the
// object's bytes, expire when they say, and the refusals for unknown files and outsiders.
#include <gtest/gtest.h>
#include <httplib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testkit/support.h"

namespace testkit {
namespace {

using nlohmann::json;

constexpr const char* kMember = "at_demo_user";
constexpr const char* kOutsider = "at_outsider";
constexpr const char* kProject = "2d7a3b2e-8e3c-4caf-9c79-4b3f5e6d7c03";
constexpr const char* kClip = "4f9c5d4a-a05e-4ecb-9e9b-6d5b7a8f9e05";
constexpr const char* kNotes = "5a0d6e5b-b16f-4fdc-8fac-7e6c8b9aaf06";

// Reads only the exact UTC form with whole seconds and a final Z; empty text, a fraction of a
// second or anything after the Z gives nullopt. timegm() takes the fields as UTC, so the result
// does not shift with the machine's time zone.
std::optional<std::int64_t> unix_of(const std::string& rfc3339) {
    std::tm tm{};
    const char* end = ::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return ::timegm(&tm);
}

class MediaAssetsTest : public StandinTest {
  protected:
    json seed() const override {
        auto seed = load_seed(TUNDRO_STANDIN_DEFAULT_SEED);
        EXPECT_TRUE(seed) << seed.error().message();
        return seed ? *seed : json::object();
    }
    void SetUp() override {
        StandinTest::SetUp();
        standin().state().add_token(kOutsider, "9d2f0a4e-0000-4000-8000-00000000beef",
                                    std::chrono::hours(1));
    }

    httplib::Result media(const json& body, const char* token = kMember) {
        httplib::Client cli(standin().base_url());
        const httplib::Headers h{{"apikey", standin().state().publishable_key()},
                                 {"Authorization", std::string("Bearer ") + token},
                                 {"X-Orvel-Client", "transfer-mac/0.1.0"}};
        return cli.Post("/functions/v1/media", h, body.dump(), "application/json");
    }
    // Returns a value, so it can only use EXPECT and has to go on after a failure: no response
    // gives JSON null, and a body that is not JSON gives a discarded value instead of an
    // exception. Callers check is_object() or contains() before relying on the fields.
    json answer(const json& body, const char* token = kMember) {
        const auto res = media(body, token);
        EXPECT_TRUE(res);
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200) << res->body;
        return json::parse(res->body, nullptr, false);
    }
    httplib::Result get(const std::string& url, const std::string& range = {}) {
        httplib::Client cli(standin().base_url());
        httplib::Headers h;
        if (!range.empty()) h.emplace("Range", range);
        return cli.Get(url.substr(standin().base_url().size()), h);
    }
};

TEST_F(MediaAssetsTest, DownloadUrlSignsTheSeededAssetsObject) {
    const auto a = answer({{"action", "download-url"}, {"mediaAssetId", kNotes}});
    ASSERT_TRUE(a.is_object()) << a;
    EXPECT_EQ(a["filename"], "notes.txt");
    const std::string url = a["url"];
    ASSERT_TRUE(url.starts_with(standin().base_url() + "/d1/")) << url;

    const auto res = get(url);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello world\n");
    // A missing object turns into "?", which no hex digest can equal, so the comparison fails
    // without throwing.
    EXPECT_EQ(md5_hex(res->body), standin().store().md5("files/ast-0002").value_or("?"));

    // The service compares ids without regard to case; the big clip answers a one-byte probe.
    std::string upper = kClip;
    // toupper() is undefined for negative values, hence the cast through unsigned char.
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto clip = answer({{"action", "download-url"}, {"mediaAssetId", upper}});
    EXPECT_EQ(clip["filename"], "A001_C002.mov");
    // One byte is enough to check the size of the whole clip: Content-Range carries the total,
    // 33554432 bytes or 32 MiB, without downloading it.
    const auto probe = get(clip.value("url", ""), "bytes=0-0");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 206);
    EXPECT_EQ(probe->get_header_value("Content-Range"), "bytes 0-0/33554432");
}

TEST_F(MediaAssetsTest, AddressLivesUntilItsExpiresAt) {
    const auto before = standin().state().now_unix();
    const auto a = answer({{"action", "download-url"}, {"mediaAssetId", kNotes}});
    const auto at = unix_of(a.value("expiresAt", ""));
    ASSERT_TRUE(at) << a;
    EXPECT_GT(*at, before);
    const std::string url = a["url"];

    // A few seconds short of the time it gave, and a few past it.
    standin().state().advance(std::chrono::seconds(*at - standin().state().now_unix() - 5));
    ASSERT_EQ(get(url)->status, 200);
    // With an expiry of 1000, the first move brings the clock to 995 and this one to 1005. The
    // margin of five seconds on each side keeps a small drift during the requests from changing
    // the outcome.
    standin().state().advance(std::chrono::seconds(10));
    const auto late = get(url);
    EXPECT_EQ(late->status, 403);
    EXPECT_NE(late->body.find("Request has expired"), std::string::npos);
}

TEST_F(MediaAssetsTest, DownloadUrlRefusals) {
    // An asset whose object never arrived in the store.
    standin().state().insert("assets", {{"id", "7c2f8a7d-d38b-41fe-8bce-9a8e0dbcc108"},
                                        {"project_id", kProject},
                                        {"name", "lost.mov"},
                                        {"file_key", "files/never-uploaded"}});
    struct Case {
        const char* what;
        const char* id;
        const char* token;
        int status;
        const char* error;
    };
    // The first two rows must look the same to the caller: an asset row without its object answers
    // just like an id that has no row. The third asks for an asset that does exist, so only the
    // token accounts for the 403.
    const Case cases[] = {
        {"unknown asset", "00000000-0000-0000-0000-000000000001", kMember, 404, "asset_not_found"},
        {"no object", "7c2f8a7d-d38b-41fe-8bce-9a8e0dbcc108", kMember, 404, "asset_not_found"},
        {"not a member", kNotes, kOutsider, 403, "forbidden"},
    };
    for (const auto& c : cases) {
        const auto res = media({{"action", "download-url"}, {"mediaAssetId", c.id}}, c.token);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        // Parsing does not throw here, but value() does on anything that is not an object, so a
        // refusal without a JSON object as its body fails the test too.
        EXPECT_EQ(json::parse(res->body, nullptr, false).value("error", ""), c.error) << c.what;
    }
}

TEST_F(MediaAssetsTest, FileUrlsSignsWhatTheCallerMayHave) {
    const std::string mine = std::string(kProject) + "/cut/a.mov";
    // The store's key is the bucket, a slash and the name. The first name starts with the
    // project's id, which ties it to that project's members; "loose.bin" has no such prefix.
    standin().store().put_bytes("media/" + mine, "abc");
    standin().store().put_bytes("media/loose.bin", "loose");
    // Of the four names, the one without an object and the number 5 are left out without failing
    // the request. The two others come back in the order they were asked for.
    const json body{{"action", "file-urls"},
                    {"bucket", "media"},
                    {"names", {mine, "missing.mov", 5, "loose.bin"}},
                    {"expiresIn", 60}};

    const auto a = answer(body);
    ASSERT_TRUE(a.contains("urls") && a["urls"].is_array()) << a;
    ASSERT_EQ(a["urls"].size(), 2u) << a;
    EXPECT_EQ(a["urls"][0]["name"], mine);
    EXPECT_EQ(a["urls"][1]["name"], "loose.bin");
    const std::string url = a["urls"][0]["url"];
    const auto res = get(url);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "abc");
    EXPECT_EQ(md5_hex(res->body), standin().store().md5("media/" + mine).value_or("?"));

    // Another workspace's user gets only what belongs to no project.
    const auto other = answer(body, kOutsider);
    ASSERT_EQ(other.value("urls", json::array()).size(), 1u) << other;
    EXPECT_EQ(other["urls"][0]["name"], "loose.bin");

    // "expiresIn" is the address's lifetime.
    standin().state().advance(std::chrono::seconds(61));
    EXPECT_EQ(get(url)->status, 403);
}

// Scripted answers win over the model, and bodies the model does not cover get the echo.
TEST_F(MediaAssetsTest, ScriptedAnswersAndUnmodelledBodies) {
    const json scripted = {{"status", "preparing"}};
    standin().state().write([&](json& m) {
        // Scripted answers are keyed by action, so this one replaces "download-url" while
        // "file-urls" still goes through the usual handling below.
        m["free"]["media_answers"]["download-url"] = {{"status", 200}, {"body", scripted}};
    });
    EXPECT_EQ(answer({{"action", "download-url"}, {"mediaAssetId", kNotes}}), scripted);

    // The first body has neither bucket nor names, and the second gives names as a string where
    // the signing action takes an array.
    for (const json& body : {json{{"action", "file-urls"}, {"ids", {1, 2}}},
                             json{{"action", "file-urls"}, {"bucket", "media"}, {"names", "x"}}}) {
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(answer(body), (json{{"action", "file-urls"}, {"received", body}})) << body;
    }
}

}  // namespace
}  // namespace testkit
