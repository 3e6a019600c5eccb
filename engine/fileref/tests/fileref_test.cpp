/*
 * Pins the key format, the request members and the reading of service records, together with the
 * fallbacks for expiry, checksum and reference. The record cases start from kFile, which is valid,
 * and use with() to change one member at a time, so a refusal can be traced to that member.
 */
#include "engine/fileref/fileref.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tundro::fileref {
namespace {

using json = nlohmann::json;

// The ids and paths with colons show that only the separators of the format split a key, and the
// empty id shows that "r:" is a key too.
TEST(FileRefKey, RoundTripsEveryKind) {
    const FileRef refs[] = {
        FileRef::Revision{"rev-1"},
        FileRef::Document{"doc:with:colons"},
        FileRef::Media{"00000000-0000-0000-0000-000000000001"},
        FileRef::Stored{"media", "a/b:c.mov"},
        FileRef::Revision{""},
    };
    for (const auto& ref : refs) {
        const auto back = FileRef::from_key(ref.key());
        ASSERT_TRUE(back.has_value()) << ref.key();
        EXPECT_EQ(*back, ref) << ref.key();
    }
    // Literal texts are needed as well: a round trip would still pass if key() and from_key()
    // changed together, yet keys already stored would no longer read back.
    EXPECT_EQ(FileRef(FileRef::Stored{"media", "a/b:c.mov"}).key(), "s:media:a/b:c.mov");
    EXPECT_EQ(FileRef(FileRef::Media{"x"}).key(), "m:x");
}

TEST(FileRefKey, ReadsTheRestWholeAndRefusesOtherTexts) {
    EXPECT_EQ(FileRef::from_key("r:"), FileRef(FileRef::Revision{""}));
    EXPECT_EQ(FileRef::from_key("r:a:b"), FileRef(FileRef::Revision{"a:b"}));
    EXPECT_EQ(FileRef::from_key("s::p"), FileRef(FileRef::Stored{"", "p"}));
    // In turn: too short twice, no colon as second byte twice, an unknown letter, a stored key
    // without its second colon, and a capital letter, as prefixes are case-sensitive.
    for (const char* bad : {"", "r", ":x", "rr:1", "x:1", "s:media", "R:1"})
        EXPECT_EQ(FileRef::from_key(bad), std::nullopt) << bad;
}

TEST(FileRefJson, NamesLinkFilesOnlyAndReplacesMembers) {
    EXPECT_EQ(FileRef(FileRef::Revision{"r1"}).json(), (json{{"revisionId", "r1"}}));
    EXPECT_EQ(FileRef(FileRef::Document{"d1"}).json(), (json{{"documentId", "d1"}}));
    EXPECT_EQ(FileRef(FileRef::Media{"m"}).json(), json::object());
    EXPECT_EQ(FileRef(FileRef::Stored{"b", "p"}).json(), json::object());

    json request{{"grant", "g"}, {"revisionId", "old"}};
    FileRef(FileRef::Revision{"new"}).insert_into(request);
    EXPECT_EQ(request, (json{{"grant", "g"}, {"revisionId", "new"}}));
    // The request still holds a revisionId here, so this also shows that a reference without JSON
    // members doesn't remove one set earlier.
    const json before = request;
    FileRef(FileRef::Stored{"b", "p"}).insert_into(request);
    FileRef(FileRef::Media{"m"}).insert_into(request);
    EXPECT_EQ(request, before);
}

// Holds just the four required members, so dropping any one of them must make the reading fail.
const json kFile = {{"path", "a/b.mov"}, {"size", 10}, {"url", "https://x/d1/t"}, {"grant", "g"}};

json with(const json& base, const char* key, json value) {
    json out = base;
    // A discarded value stands for "remove the member", because null has to remain a value that a
    // case can set.
    if (value.is_discarded()) {
        out.erase(key);
    } else {
        out[key] = std::move(value);
    }
    return out;
}

TEST(FastFileRead, RequiresPathSizeUrlAndGrantAndDefaultsTheRest) {
    const auto file = FastFile::read(kFile);
    ASSERT_TRUE(file.has_value()) << file.error().description;
    EXPECT_EQ(file->kind, "");
    EXPECT_EQ(file->name, "");
    EXPECT_EQ(file->size, 10u);
    EXPECT_FALSE(file->file.has_value());

    const json discard = json::value_t::discarded;
    struct Bad {
        const char* key;
        json value;
    };
    // Absence is refused only for the required members, but a wrong type is refused for optional
    // ones too. A null kind or name fails although both have defaults, and 1e30 lies beyond 64
    // bits.
    const Bad bad[] = {
        {"path", discard},  {"size", discard}, {"url", discard},     {"grant", discard},
        {"size", -1},       {"size", 1.5},     {"size", "10"},       {"kind", nullptr},
        {"name", nullptr},  {"md5", 5},        {"expires_at", true}, {"revision_id", 1},
        {"grant", nullptr}, {"size", 1e30},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(FastFile::read(with(kFile, b.key, b.value)).has_value())
            << b.key << " = " << b.value.dump();
    }
    // Null is accepted for an optional member, unlike for the defaulted kind and name above.
    EXPECT_TRUE(FastFile::read(with(kFile, "md5", nullptr)).has_value());
    EXPECT_FALSE(FastFile::read(json::array()).has_value());
}

TEST(FastFileMd5, ThirtyTwoHexDigitsOfEitherCaseInLowerCase) {
    FastFile f;
    const std::string good = "0123456789abcdef0123456789abcdef";
    for (const std::string& given : {good, std::string("0123456789ABCDEF0123456789ABCDEF"),
                                     std::string("0123456789AbCdEf0123456789aBcDeF")}) {
        f.md5 = given;
        EXPECT_EQ(f.md5_hex(), good) << given;
    }
    // The first two have 31 and 33 digits; the others keep the length at 32, so only the character
    // check can refuse them.
    for (const std::string& bad : {good.substr(1), good + "0", "g" + good.substr(1),
                                   "G" + good.substr(1), " " + good.substr(1)}) {
        f.md5 = bad;
        EXPECT_EQ(f.md5_hex(), std::nullopt) << bad;
    }
    f.md5.reset();
    EXPECT_EQ(f.md5_hex(), std::nullopt);
}

TEST(FastFileExpiry, AppliesTheOffsetAndGivesZeroWhenUnreadable) {
    FastFile a;
    // Midnight at +01:00 is 23:00 UTC on the day before, the same instant as b.
    a.expires_at = "2026-01-01T00:00:00+01:00";
    FastFile b;
    b.expires_at = "2025-12-31T23:00:00Z";
    EXPECT_EQ(a.expires_at_unix(), b.expires_at_unix());
    EXPECT_EQ(b.expires_at_unix(), 1767222000);
    // The half second is dropped towards the past, giving -1; rounding to 0 would look like an
    // absent expiry.
    b.expires_at = "1969-12-31T23:59:59.5Z";
    EXPECT_EQ(b.expires_at_unix(), -1);
    b.expires_at = "tomorrow";
    EXPECT_EQ(b.expires_at_unix(), 0);
    b.expires_at.reset();
    EXPECT_EQ(b.expires_at_unix(), 0);
}

// Members are set from lowest to highest rank and none is cleared, so each step shows the new one
// winning over those already there.
TEST(FastFileRef, FileWinsThenRevisionThenDocument) {
    FastFile f;
    EXPECT_EQ(f.file_ref(), std::nullopt);
    f.document_id = "d";
    EXPECT_EQ(f.file_ref(), FileRef(FileRef::Document{"d"}));
    f.revision_id = "r";
    EXPECT_EQ(f.file_ref(), FileRef(FileRef::Revision{"r"}));
    f.file = FileRef::Media{"m"};
    EXPECT_EQ(f.file_ref(), FileRef(FileRef::Media{"m"}));
}

}  // namespace
}  // namespace tundro::fileref
