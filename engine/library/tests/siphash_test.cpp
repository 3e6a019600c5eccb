#include "engine/library/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace tundro::library {
namespace {

constexpr std::array<std::uint8_t, 16> kCountingKey = {0, 1, 2,  3,  4,  5,  6,  7,
                                                       8, 9, 10, 11, 12, 13, 14, 15};

std::string counting(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<char>(i));
    return out;
}

// The published vectors of the algorithm's authors (key 00..0f, message 00..n-1), through the
// same rounds parameters: they pin the byte order of the answer as well as the rounds.
TEST(SipHash, PublishedTwoFourVectors) {
    struct Case {
        std::size_t length;
        std::uint64_t want;
    };
    for (const Case& c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{1, 0x74f839c593dc67fdULL},
                          Case{7, 0xab0200f58b01d137ULL}, Case{8, 0x93f5f5799a932462ULL},
                          Case{15, 0xa129ca6149be45e5ULL}, Case{63, 0x958a324ceb064572ULL}}) {
        EXPECT_EQ(siphash(kCountingKey, 2, 4, counting(c.length)), c.want) << c.length;
    }
}

TEST(SipHash, OneThreeVectors) {
    // Published with a scripting language's hash functions.
    std::array<std::uint8_t, 16> key{};
    const std::string seed = "Call me Ishmael.";
    std::copy(seed.begin(), seed.end(), key.begin());
    EXPECT_EQ(siphash(key, 1, 3, "It is not down on any map; true places never are."),
              0xB70339FD9E758A5CULL);
    // Zero keys, as a runtime whose string hashing is SipHash-1-3 answers with its seed at 0.
    struct Case {
        std::string data;
        std::uint64_t want;
    };
    for (const Case& c :
         {Case{"\xff", 0x30406ea523c53defULL}, Case{"abc\xff", 0xef09e0f4895a251dULL},
          Case{"review-posters/p/poster.jpg\xff", 0x0e1aeb372a0011fdULL}}) {
        EXPECT_EQ(siphash({}, 1, 3, c.data), c.want) << c.data;
    }
}

}  // namespace
}  // namespace tundro::library
