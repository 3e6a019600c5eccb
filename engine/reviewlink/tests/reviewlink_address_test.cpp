/*
 * Runs pasted text through parse_link and checks the token and canonical address that come out, or
 * the refusal. One parameterised test takes its rows from a table and reads an accepted address
 * back in, to show that parsing it again changes nothing. Smaller tests pin the refusal sentences,
 * the id derived from a token, the hex writer and the studio host comparison. The parsing and host
 * tests share one LinkHosts, built from the app's scheme and the studio host.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "engine/reviewlink/address.h"

namespace tundro::reviewlink {
namespace {

const LinkHosts& hosts() {
    static const LinkHosts h = LinkHosts::of("io.orvel.tundro", "share.orvel.io");
    return h;
}

const std::string kToken = "AbC123_-xyz";  // 11 characters: the shortest token

// One row of the table. The token decides which expectation is read: when it is empty the row
// expects a refusal, otherwise an accepted link, so a row cannot ask for both.
struct Case {
    // Becomes the last part of the gtest name, so it must be unique in the table and use only
    // ASCII letters, digits and underscores.
    const char* name;
    std::string text;
    // Either a token and its canonical address, or a refusal.
    std::string token;
    std::string url;
    // Read only when the token is empty. Rows that leave it out expect Other; a row such as
    // "old_transfer" has to name its refusal as the fifth value.
    NotALink refusal = NotALink::Other;
};

// Names the case in test names, which would otherwise hold the struct's bytes, addresses included.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string repeat(char c, std::size_t n) {
    // Parentheses pick the count-and-character constructor; braces would be taken as a list of two
    // characters.
    return std::string(n, c);
}

// Carries no state; it ties the TEST_P body to the table's Case type.
class ParseLink : public ::testing::TestWithParam<Case> {};

TEST_P(ParseLink, AnswersTokenAndAddressOrRefusal) {
    const Case& c = GetParam();
    const auto parsed = parse_link(c.text, hosts());
    if (c.token.empty()) {
        // The streamed std::get is evaluated only once the assertion has failed, which is when the
        // variant does hold a PastedLink. Evaluated on a refusal it would throw.
        ASSERT_TRUE(std::holds_alternative<NotALink>(parsed)) << std::get<PastedLink>(parsed).url;
        EXPECT_EQ(std::get<NotALink>(parsed), c.refusal);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<PastedLink>(parsed)) << message(std::get<NotALink>(parsed));
    const auto& link = std::get<PastedLink>(parsed);
    EXPECT_EQ(link.token, c.token);
    EXPECT_EQ(link.url, c.url);
    // The stored address must read back as the same link.
    const auto again = parse_link(link.url, hosts());
    // In "assets_form_non_ascii" the first pass turns the last segment into "%C3%A9". The second
    // pass must leave that as it is; escaping the percent signs again would give "%25C3%25A9" and
    // a different address on each reading.
    ASSERT_TRUE(std::holds_alternative<PastedLink>(again));
    EXPECT_EQ(std::get<PastedLink>(again), link);
}

const std::string kEncodedReview = "https%3A%2F%2Fshare.orvel.io%2Freview%2F" + kToken;

// Values stand in the order name, text, token, url, refusal. Many rows come in pairs that fix a
// limit from both sides: 512 characters pass and 513 do not; port 443 is dropped under https but
// kept under http; two unknown segments are a creator page on the studio host and Other elsewhere.
// When a rule changes, look for the neighbouring row too. The lambda at the end takes the test
// name from the row, so a failure reads as "bare_513" and not as an index.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseLink,
    ::testing::Values(
        // Empty text and white space.
        Case{"empty", "", "", ""}, Case{"blank", " \t\n ", "", ""},
        Case{"unicode_blank", "\u3000\u00a0", "", ""},
        // Bare tokens and their length limits.
        Case{"bare_11", kToken, kToken, "https://share.orvel.io/" + kToken},
        Case{"bare_10", kToken.substr(0, 10), "", ""},
        Case{"bare_512", repeat('a', 512), repeat('a', 512),
             "https://share.orvel.io/" + repeat('a', 512)},
        Case{"bare_513", repeat('a', 513), "", ""},
        Case{"bare_trailing_slashes", kToken + "//", kToken, "https://share.orvel.io/" + kToken},
        Case{"bare_surrounded_by_unicode_space", "\u2003" + kToken + "\u3000", kToken,
             "https://share.orvel.io/" + kToken},
        Case{"bare_with_dot", "abc.defghijk", "", ""},
        Case{"bare_multibyte", "abcdefghij\u00e9", "", ""},
        // Studio host without a scheme.
        Case{"studio_no_scheme", "share.orvel.io/" + kToken, kToken,
             "https://share.orvel.io/" + kToken},
        Case{"www_no_scheme_caps", "WWW.Share.Orvel.IO/" + kToken, kToken,
             "https://www.share.orvel.io/" + kToken},
        Case{"studio_bad_token", "https://share.orvel.io/short", "", ""},
        Case{"other_host_one_segment", "https://example.com/" + kToken, "", ""},
        // Case of scheme and host; query and fragment dropped.
        Case{"caps_query_fragment", "HTTPS://SHARE.Orvel.IO/review/" + kToken + "?a=1#frag", kToken,
             "https://share.orvel.io/review/" + kToken},
        Case{"review_any_host", "https://example.com/review/" + kToken + "/", kToken,
             "https://example.com/review/" + kToken},
        Case{"repeated_slashes", "https://example.com//review///" + kToken, kToken,
             "https://example.com/review/" + kToken},
        Case{"space_in_query", "https://example.com/review/" + kToken + "?note=a b", kToken,
             "https://example.com/review/" + kToken},
        Case{"space_in_path_studio", "https://share.orvel.io/abc def/x", "", "",
             NotALink::CreatorPage},
        Case{"user_dropped", "https://me:pw@example.com/review/" + kToken, kToken,
             "https://example.com/review/" + kToken},
        // Four segments, and a fifth.
        Case{"assets_form", "https://example.com/review/" + kToken + "/assets/a1", kToken,
             "https://example.com/review/" + kToken + "/assets/a1"},
        Case{"assets_form_non_ascii", "https://example.com/review/" + kToken + "/assets/\u00e9",
             kToken, "https://example.com/review/" + kToken + "/assets/%C3%A9"},
        Case{"five_segments", "https://example.com/review/" + kToken + "/assets/a1/b", "", ""},
        // Segment text is compared exactly.
        Case{"REVIEW_other_host", "https://example.com/REVIEW/" + kToken, "", ""},
        Case{"REVIEW_studio_host", "https://share.orvel.io/REVIEW/" + kToken, "", "",
             NotALink::CreatorPage},
        // c and t forms, on any host and any count.
        Case{"creator_page", "https://example.com/c/someone", "", "", NotALink::CreatorPage},
        Case{"creator_page_deep", "https://share.orvel.io/c/a/b/c", "", "", NotALink::CreatorPage},
        Case{"old_transfer", "https://example.com/t/" + kToken, "", "", NotALink::OldTransfer},
        Case{"old_transfer_alone", "https://example.com/t", "", "", NotALink::OldTransfer},
        Case{"studio_two_segments", "https://share.orvel.io/abc/def", "", "",
             NotALink::CreatorPage},
        Case{"other_two_segments", "https://example.com/abc/def", "", ""},
        Case{"no_path", "https://share.orvel.io/", "", ""},
        // Schemes.
        Case{"ftp", "ftp://example.com/review/" + kToken, "", ""},
        Case{"http_kept", "http://example.com/review/" + kToken, kToken,
             "http://example.com/review/" + kToken},
        Case{"mailto", "mailto:someone@example.com", "", ""},
        // Ports.
        Case{"port_kept", "https://example.com:8443/review/" + kToken, kToken,
             "https://example.com:8443/review/" + kToken},
        Case{"default_port_dropped", "https://example.com:443/review/" + kToken, kToken,
             "https://example.com/review/" + kToken},
        Case{"http_default_port_dropped", "http://example.com:80/review/" + kToken, kToken,
             "http://example.com/review/" + kToken},
        Case{"http_port_443_kept", "http://example.com:443/review/" + kToken, kToken,
             "http://example.com:443/review/" + kToken},
        Case{"port_leading_zero", "https://example.com:0443/review/" + kToken, kToken,
             "https://example.com/review/" + kToken},
        Case{"port_out_of_range", "https://example.com:99999/review/" + kToken, "", ""},
        // Ambiguous forms are refused, never guessed at.
        Case{"backslashes", "https://example.com\\review\\" + kToken, "", ""},
        Case{"tab_inside", "https://example.com/rev\tiew/" + kToken, "", ""},
        Case{"three_slashes", "https:///example.com/review/" + kToken, "", ""},
        Case{"two_at_signs", "https://a@b@example.com/review/" + kToken, "", ""},
        Case{"percent_host", "https://share.orvel%2Eio/" + kToken, "", ""},
        Case{"non_ascii_host", "https://sh\u00e4re.orvel.io/review/" + kToken, "", ""},
        Case{"dot_segment", "https://example.com/x/../review/" + kToken, "", ""},
        Case{"encoded_dot_segment", "https://example.com/x/%2E%2e/review/" + kToken, "", ""},
        // The app's own scheme.
        Case{"wrapper", "io.orvel.tundro://open?link=" + kEncodedReview, kToken,
             "https://share.orvel.io/review/" + kToken},
        Case{"wrapper_caps_scheme", "IO.Orvel.Tundro://open?x=1&link=" + kToken, kToken,
             "https://share.orvel.io/" + kToken},
        Case{"wrapper_plus_is_space", "io.orvel.tundro://open?link=+" + kToken + "+", kToken,
             "https://share.orvel.io/" + kToken},
        Case{"wrapper_first_pair_counts",
             "io.orvel.tundro://open?link=" + kToken + "&link=https://example.com/t/x", kToken,
             "https://share.orvel.io/" + kToken},
        Case{"wrapper_key_caps", "io.orvel.tundro://open?Link=" + kToken, "", ""},
        Case{"wrapper_no_key", "io.orvel.tundro://open?a=" + kToken, "", ""},
        Case{"wrapper_no_query", "io.orvel.tundro://open", "", ""},
        Case{"wrapper_other_host", "io.orvel.tundro://auth?link=" + kToken, "", ""},
        Case{"wrapper_host_caps", "io.orvel.tundro://OPEN?link=" + kToken, "", ""},
        Case{"wrapper_in_wrapper",
             "io.orvel.tundro://open?link=io.orvel.tundro%3A%2F%2Fopen%3Flink%3D" + kToken, "", ""},
        Case{"wrapper_refusal_passes_through",
             "io.orvel.tundro://open?link=https%3A%2F%2Fexample.com%2Ft%2Fx", "", "",
             NotALink::OldTransfer},
        // Exactly the prefix is no wrapper; a multi-byte character across its end is none either.
        Case{"prefix_only", "io.orvel.tundro://", "", ""},
        Case{"multibyte_across_prefix_end", "io.orvel.tundro:/\u00e9open?link=" + kToken, "", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Whole sentences are compared, so a change of wording in message() has to be made here as well.
TEST(LinkTexts, RefusalSentences) {
    EXPECT_EQ(message(NotALink::OldTransfer),
              "This is an old Transfer link. Open it in the browser.");
    EXPECT_EQ(message(NotALink::CreatorPage), "This is a creator page, not a review link.");
    EXPECT_EQ(message(NotALink::Other), "That isn't a review link.");
}

// The expected digits are written out, not computed, so a change of digest, length or letter case
// shows up. The client tests derive the keychain account from this id; with a different id, a
// session stored earlier would no longer be found.
TEST(LinkId, IsStableSixteenHexDigitsOfTheTokensDigest) {
    // The first eight bytes of SHA-256("AbC123_-xyz").
    const std::string id = link_id(kToken);
    // Eight bytes at two digits each give the sixteen characters.
    EXPECT_EQ(id, "860c47c13bb8d13d");
    EXPECT_NE(id, link_id(kToken + "a"));
    // The address is left empty on purpose: the id rests on the token alone, so one link pasted in
    // two forms, bare or as a /review/ address, shares one id.
    EXPECT_EQ((PastedLink{kToken, ""}.id()), id);
}

TEST(LinkId, HexWritesTwoLowerCaseDigitsPerByte) {
    // 0 needs padding to "00", 171 is 10 * 16 + 11 and so "ab", and 16 is "10". Together they
    // catch a dropped leading zero, capital letters and swapped digits.
    const std::array<std::byte, 3> bytes{std::byte{0}, std::byte{171}, std::byte{16}};
    EXPECT_EQ(hex(bytes), "00ab10");
    // No bytes give an empty text, not an error.
    EXPECT_EQ(hex({}), "");
}

TEST(StudioHost, ComparesExactlyWithBothNames) {
    EXPECT_TRUE(is_studio_host("share.orvel.io", hosts()));
    EXPECT_TRUE(is_studio_host("www.share.orvel.io", hosts()));
    // Capitals fail here although parse_link accepts them in the caps rows, so a caller has to
    // pass a host already in lower case. The trailing dot below is not trimmed either.
    EXPECT_FALSE(is_studio_host("SHARE.orvel.io", hosts()));
    EXPECT_FALSE(is_studio_host("share.orvel.io.", hosts()));
}

}  // namespace
}  // namespace tundro::reviewlink
