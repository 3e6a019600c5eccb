/*
 * Checks, without contacting a service, how picked project files become a download.
 * AssetItem::media and AssetItem::stored validate what was picked and give each item a file
 * reference with a text key; items_from_json builds the same items from a JSON list.
 * AssetFiles::create then drops repeated keys, enforces the count and derives the selection's id,
 * while AssetFiles::restore rebuilds a selection from a saved id and a map of keys to names. The
 * remaining tests cover the helpers used around signing: the address check, the translation of
 * service errors and the reading of a size from a probe's answer.
 */
#include "engine/download/assets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/service/send_error.h"

namespace tundro {
namespace {

using json = nlohmann::json;

// Shared by the tests of media, stored and items_from_json, which refuse with the same sentence
// whatever part of the item was wrong.
const std::string kCant = "ORVEL Tundro can't download one of those files.";
constexpr const char* kUuid = "00000000-0000-0000-0000-000000000001";

// Gives AssetFiles the SendApi it has to be built with. The address is on the loopback and the
// token source answers SignInNeeded, so a signing call added here by mistake would get no token to
// send.
SendApi offline_api() {
    // Never called by these tests: nothing here signs.
    struct NoToken : AccessToken {
        std::expected<std::string, SendError> token() override {
            return std::unexpected(SendError::SignInNeeded{});
        }
        void refused(std::string_view) override {}
    };
    return SendApi(Endpoints{"http://127.0.0.1:9", "key", true}, std::make_shared<NoToken>());
}

// The key is built from the lower-cased id, so the same asset given in two spellings has one key
// and counts as one file. The name loses its surrounding spaces and tabs. The refused ids are, in
// order, one without hyphens, one with 11 digits in the last group, one with 13, one of the right
// length whose first hyphen sits a place too early, one with a letter outside hex, and the empty
// text.
TEST(AssetItemMedia, TakesUuidsOfEitherCaseAsLowerCase) {
    const auto item = AssetItem::media("ABCDEF01-2345-6789-ABCD-EF0123456789", "  clip.mov \t");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->file.key(), "m:abcdef01-2345-6789-abcd-ef0123456789");
    EXPECT_EQ(item->name, "clip.mov");
    for (const char* bad :
         {"abcdef0123456789abcdef0123456789", "00000000-0000-0000-0000-00000000001",
          "00000000-0000-0000-0000-0000000000001", "0000000-00000-0000-0000-000000000001",
          "g0000000-0000-0000-0000-000000000001", ""}) {
        const auto refused = AssetItem::media(bad, "x");
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error().message(), kCant);
    }
}

TEST(AssetItemStored, ChecksBucketAndObjectPath) {
    const auto ok = AssetItem::stored("media-2", "a/b:c.mov", " name ");
    ASSERT_TRUE(ok.has_value());
    // A colon inside the path stays as it is in the key, so splitting the key at its last colon
    // would give the wrong bucket.
    EXPECT_EQ(ok->file.key(), "s:media-2:a/b:c.mov");
    EXPECT_EQ(ok->name, "name");
    // Both values sit exactly on their limit: 63 characters of bucket and 1024 bytes of path. The
    // table below holds the same values one longer, 64 and 1025, which are refused.
    EXPECT_TRUE(AssetItem::stored(std::string(63, 'b'), std::string(1024, 'p'), "").has_value());
    // Letters outside ASCII are fine in a path. U+00A0 is the first code point after the C1
    // control range, so it passes while U+0085, inside that range, is refused below.
    EXPECT_TRUE(AssetItem::stored("b", "caf\u00e9/\u00a0x", "").has_value());

    struct Bad {
        std::string bucket;
        std::string path;
    };
    // The first four rows break the bucket rules: upper case, too long, empty, underscore. The
    // others break the path: an empty segment at the start, middle or end, a "." or ".." segment,
    // a control character (tab, DEL and U+0085), too many bytes, or bytes that are not UTF-8.
    const Bad bad[] = {
        {"Media", "a"},
        {std::string(64, 'b'), "a"},
        {"", "a"},
        {"me_dia", "a"},
        {"media", ""},
        {"media", "/a"},
        {"media", "a//b"},
        {"media", "a/./b"},
        {"media", "a/../b"},
        {"media", "a/"},
        {"media", "."},
        {"media", "a\tb"},
        {"media", "a\x7f"},
        {"media", "a\u0085b"},
        {"media", std::string(1025, 'p')},
        {"media", "bad\xff utf"},
    };
    for (const auto& b : bad) {
        const auto refused = AssetItem::stored(b.bucket, b.path, "");
        ASSERT_FALSE(refused.has_value()) << b.bucket << " " << b.path;
        EXPECT_EQ(refused.error().message(), kCant);
    }
}

TEST(ItemsFromJson, ReadsTheListTheAssetsPageHandsOver) {
    const auto items = assets::items_from_json(
        json::array({{{"kind", "media"}, {"media_asset_id", kUuid}, {"name", "A/clip.mov"}},
                     {{"kind", "stored"}, {"bucket", "media"}, {"path", "a/b.mov"}, {"name", 7}}}));
    // A wrong type is treated differently by field: the number given as a name only empties the
    // name, while a number given as the kind refuses the list further down.
    ASSERT_TRUE(items.has_value()) << items.error().message();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].name, "A/clip.mov");
    EXPECT_EQ((*items)[1].file, fileref::FileRef(fileref::FileRef::Stored{"media", "a/b.mov"}));
    EXPECT_EQ((*items)[1].name, "");  // not a text: empty

    // One bad entry refuses the whole list: the last case opens with a valid media item and still
    // fails because the second has no id. A value that is not an array is refused with the same
    // sentence.
    const json bad[] = {
        json::object(),
        json::array({{{"kind", "video"}}}),
        json::array({{{"media_asset_id", kUuid}}}),
        json::array({{{"kind", 1}}}),
        json::array({"media"}),
        json::array({{{"kind", "stored"}, {"path", "a"}}}),  // no bucket: empty bucket
        json::array({{{"kind", "media"}, {"media_asset_id", kUuid}}, {{"kind", "media"}}}),
    };
    for (const auto& value : bad) {
        const auto refused = assets::items_from_json(value);
        ASSERT_FALSE(refused.has_value()) << value.dump();
        EXPECT_EQ(refused.error().message(), kCant);
    }
    // Each of the 501 entries is valid by itself and has its own key, so the count is the only
    // reason left for the refusal.
    json many = json::array();
    for (int i = 0; i < 501; ++i)
        many.push_back({{"kind", "stored"}, {"bucket", "b"}, {"path", std::to_string(i)}});
    EXPECT_EQ(assets::items_from_json(many).error().message(), "Up to 500 files at a time.");
}

// The literal ids pin the derivation: a change to it would give an unchanged selection a new id.
// Order and repeats have no effect, as {stored, media, stored} gives the id of {media, stored}.
// Names have none either: the create test below gets 8d3fb9f7964fd68c for the same asset under
// another name.
TEST(SelectionId, DependsOnlyOnTheSetOfKeys) {
    const auto media = AssetItem::media(kUuid, "one").value();
    const auto stored = AssetItem::stored("media", "a/b.mov", "two").value();
    EXPECT_EQ(assets::selection_id({media}), "assets:8d3fb9f7964fd68c");
    EXPECT_EQ(assets::selection_id({media, stored}), "assets:6c6adaf688be20cd");
    EXPECT_EQ(assets::selection_id({stored, media, stored}), "assets:6c6adaf688be20cd");
    EXPECT_TRUE(assets::is_selection_id("assets:6c6adaf688be20cd"));
    // Only the prefix is looked at, and its case matters; nothing after the colon is required.
    EXPECT_TRUE(assets::is_selection_id("assets:"));
    EXPECT_FALSE(assets::is_selection_id("Assets:1"));
}

TEST(AssetFilesCreate, KeepsTheFirstItemOfEachKeyAndLimitsTheCount) {
    const auto first = AssetItem::media(kUuid, "first").value();
    const auto again = AssetItem::media(std::string(kUuid), "second").value();
    const auto files = AssetFiles::create(offline_api(), {first, again});
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->items().size(), 1u);
    EXPECT_EQ(files->items()[0].name, "first");
    EXPECT_EQ(files->id(), "assets:8d3fb9f7964fd68c");

    // An empty selection is an error with a message for the user, not a download of nothing.
    EXPECT_EQ(AssetFiles::create(offline_api(), {}).error().message(),
              "Pick files to download first.");
    std::vector<AssetItem> many;
    for (int i = 0; i < 501; ++i)
        many.push_back(AssetItem::stored("b", std::to_string(i), "").value());
    EXPECT_EQ(AssetFiles::create(offline_api(), many).error().message(),
              "Up to 500 files at a time.");
    // The list is 501 long again but holds 500 different keys, so it passes only if repeats are
    // dropped before the count is checked.
    many.pop_back();
    many.push_back(many.front());  // a repeat does not count
    EXPECT_TRUE(AssetFiles::create(offline_api(), many).has_value());
}

// The id is taken as saved and not derived again from the items. Of the four keys only those
// starting with "m:" and "s:" become items; the revision key and the unreadable one are dropped
// without failing the rest.
TEST(AssetFilesRestore, KeepsTheSavedIdAndOnlyProjectFiles) {
    const auto files = AssetFiles::restore(
        "assets:1234", offline_api(),
        {{"r:rev", "x"}, {"m:ABC", "Shots/a.mov"}, {"garbage", "y"}, {"s:media:a/b.mov", ""}});
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->id(), "assets:1234");
    ASSERT_EQ(files->items().size(), 2u);
    EXPECT_EQ(files->items()[0].file,
              fileref::FileRef(fileref::FileRef::Media{"ABC"}));  // not checked again
    // The stored file came with an empty name, so it is an item but has no entry among the labels.
    EXPECT_EQ(files->labels(), (std::map<std::string, std::string>{{"m:ABC", "Shots/a.mov"}}));

    // Restoring fails when no usable key is left, when the id lacks the "assets:" prefix, even
    // with a good key, and when the map is empty.
    EXPECT_FALSE(AssetFiles::restore("assets:1234", offline_api(), {{"r:a", "x"}, {"d:b", "y"}}));
    EXPECT_FALSE(AssetFiles::restore("link1234", offline_api(), {{"m:a", "x"}}));
    EXPECT_FALSE(AssetFiles::restore("assets:1", offline_api(), {}));
}

TEST(AssetFilesCheckUrl, UsesTheDownloadAddressRulesWithoutTheLinkPath) {
    // with_id accepts an empty list, which create and restore refuse; check_url looks at the
    // address alone and needs no items.
    const auto files = AssetFiles::with_id("assets:x", offline_api(), {});
    EXPECT_TRUE(files.check_url("https://cdn.example.com/any/path?sig=1").has_value());
    // Plain http passes for the loopback address, with a port, but not for another host on the
    // next line.
    EXPECT_TRUE(files.check_url("http://127.0.0.1:8080/x").has_value());
    EXPECT_FALSE(files.check_url("http://cdn.example.com/x").has_value());
    EXPECT_FALSE(files.check_url("https://user:pw@cdn.example.com/x").has_value());
    EXPECT_FALSE(files.check_url("file:///etc/passwd").has_value());
}

// A 403 and a 404 end in the same text as AssetNotFound, so the user is not told whether the file
// is missing or merely out of reach. A 429 becomes RateLimited and not a message, and a refusal
// with another status keeps its own wording. NoConnection loses its detail, while ServiceTrouble
// carries its status and text across.
TEST(AssetsLinkError, TurnsMediaRefusalsIntoLinkRefusals) {
    const LinkError gone = LinkError::Message{std::string(assets::kGone)};
    struct Case {
        SendError in;
        LinkError out;
    };
    const Case cases[] = {
        {SendError::Forbidden{}, gone},
        {SendError::AssetNotFound{}, gone},
        {SendError::Refused{403, "x"}, gone},
        {SendError::Refused{404, ""}, gone},
        {SendError::Refused{429, ""}, LinkError::RateLimited{}},
        {SendError::Refused{400, "bad"},
         LinkError::Message{SendError(SendError::Refused{400, "bad"}).message()}},
        {SendError::SignInNeeded{}, LinkError::Message{"Sign in to ORVEL Tundro to download."}},
        {SendError::NoConnection{"timed out"}, LinkError::Network{}},
        {SendError::ServiceTrouble{502, "gateway"}, LinkError::Trouble{502, "gateway"}},
        {SendError::Busy{}, LinkError::Message{SendError(SendError::Busy{}).message()}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(assets::link_error(c.in), c.out) << c.in.message();
}

// An unknown size is nullopt and must stay apart from 0, which is a real size.
TEST(ProbedSize, ReadsTheTotalOfARangeOrTheLength) {
    struct Case {
        long status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::uint64_t> size;
    };
    // A 206 is sized by the total after the slash, never by a guess: "*", a sign below zero, stray
    // characters and a number beyond 64 bits all give nullopt, though blanks and a plus sign are
    // tolerated. A 200 is sized by its Content-Length. A 416 means 0, since even the first byte of
    // an empty file cannot be served. The length on a 302 belongs to the redirect's own body, so
    // it is ignored.
    const Case cases[] = {
        {206, {{"Content-Range", "bytes 0-0/1234"}}, 1234},
        {206, {{"Content-Range", "bytes 0-0/ +1234\t"}}, 1234},
        {206, {{"Content-Range", "bytes 0-0/*"}}, std::nullopt},
        {206, {{"Content-Range", "bytes 0-0/12a"}}, std::nullopt},
        {206, {{"Content-Range", "bytes 0-0/-5"}}, std::nullopt},
        {206, {{"Content-Range", "bytes 0-0/99999999999999999999"}}, std::nullopt},
        {206, {{"Content-Range", "bytes 0-0/1\x01"}}, std::nullopt},
        {206, {}, std::nullopt},
        {200, {{"Content-Length", "5000"}}, 5000},
        {200, {}, std::nullopt},
        {416, {}, 0},
        {302, {{"Content-Length", "10"}}, std::nullopt},
        {204, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        base::HttpHeaders headers;
        for (const auto& [k, v] : c.headers)
            headers.add(k, v);
        EXPECT_EQ(assets::probed_size(c.status, headers), c.size)
            << c.status << " " << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

}  // namespace
}  // namespace tundro
