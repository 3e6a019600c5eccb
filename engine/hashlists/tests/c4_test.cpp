/*
 * Pins the C4 identifier from three sides: known answers, digests at both ends of the range, and
 * the outward form. c4_id hashes text or bytes and is compared with fixed identifiers, while
 * c4_from_sha512 encodes a digest made by hand, which reaches values that no known input hashes
 * to. The fixed answers keep a mistake shared by hashing and encoding from passing unnoticed.
 */
#include "engine/hashlists/c4.h"

#include <gtest/gtest.h>

#include <string>

namespace tundro::mhl {
namespace {

// Expected identifiers were computed outside this code: Python's hashlib SHA-512 of the input,
// read as a big-endian integer and written in Base58 with the C4 alphabet.
TEST(C4Id, MatchesIndependentlyComputedIdentifiers) {
    std::string all_bytes;
    for (int i = 0; i < 256; ++i)
        all_bytes += static_cast<char>(i);
    const struct {
        std::string input;
        std::string id;
    } cases[] = {
        {"",
         "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1s"
         "FT"},
        {"foo",
         "c45xZeXwMSpqXjpDumcHMA6mhoAmGHkUo7r9WmN2UgSEQzj9KjgseaQdkEJ11fGb5S1WEENcV3q8RFWwEeVpC7Fj"
         "k2"},
        {"abc",
         "c45S4rnaTNWonxss1u8LzsaJdEph1AJhWUF4sh2waXKMsutyfAxg4ybUeuXVWS9HdNcEypmeXn8FZGonD4w1rj9D"
         "Zp"},
        {std::string(1000000, 'a'),
         "c45cyn6un3EqFJFn2oic1DDN8Cd7xVrpEaMiDKL2BzPZ2jDMx2vpF3KybRoxnpcpFGjRN6ve8WeqLTEJjFLQ5VpQ"
         "st"},
        {all_bytes,
         "c41cMALymXqcj9SE6kbKtEQeGwJRSeGwjJL5ykoDoFLGYLjrHVtWsbugNR6VnVZBCBK1EMfCrDtiL5pxy4nTDdzk"
         "fW"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c4_id(c.input), c.id) << c.input.size() << " bytes";
        EXPECT_EQ(c4_id(base::as_bytes(c.input)), c.id);
    }
}

// Digests that are small numbers need the leading zero digit "1" up to 88 digits.
TEST(C4Id, PadsSmallDigestsWithLeadingOnes) {
    const auto digest_of = [](std::initializer_list<unsigned> tail) {
        base::Sha512::Digest digest{};
        // The tail goes to the low end of the big-endian digest: for {57} the index starts at 63,
        // so the number is 57.
        std::size_t i = digest.size() - tail.size();
        for (const unsigned byte : tail)
            digest[i++] = static_cast<std::byte>(byte);
        return digest;
    };
    const std::string ones(87, '1');
    EXPECT_EQ(c4_from_sha512(digest_of({})), "c4" + ones + "1");
    EXPECT_EQ(c4_from_sha512(digest_of({1})), "c4" + ones + "2");
    EXPECT_EQ(c4_from_sha512(digest_of({57})), "c4" + ones + "z");
    // 58 is the first value with two Base58 digits, 1 and 0, written "21", so one padding digit
    // fewer is left: 86.
    EXPECT_EQ(c4_from_sha512(digest_of({58})), "c4" + std::string(86, '1') + "21");

    base::Sha512::Digest top{};
    // The largest digest, 2^512 - 1, fills all 88 digits without padding.
    top.fill(std::byte{0xFF});
    EXPECT_EQ(c4_from_sha512(top),
              "c467rpwLCuS5DGA8KGZXKsVQ7dnPb9goRLoKfgGbLfQg9WoLUgNY77E2jT11fem3coV9nAkguBACzrU1iy"
              "ZM4B8roQ");
}

TEST(C4Id, HasTheFixedShape) {
    constexpr std::string_view alphabet =
        "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    for (int i = 0; i < 200; ++i) {
        const std::string id = c4_id(std::to_string(i));
        ASSERT_EQ(id.size(), 90u);
        EXPECT_TRUE(id.starts_with("c4"));
        // The search starts at 2, behind the prefix, so it covers just the 88 digits.
        EXPECT_EQ(id.find_first_not_of(alphabet, 2), std::string::npos) << id;
    }
}

}  // namespace
}  // namespace tundro::mhl
