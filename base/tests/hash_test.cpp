/*
 * Checks the hashers, the hex and base64 codecs and the random source. Digests are compared with
 * published vectors first, then the incremental hashers are compared with the one-shot functions
 * on generated data. The codecs are tested in both directions, with malformed input that must give
 * no value. Generated data comes from a seeded generator, so a failing case repeats on the next
 * run.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace base {
namespace {

// Copies the text into an owning vector, the form the decoders' results are compared with.
std::vector<std::byte> bytes_of(std::string_view text) {
    const auto b = as_bytes(text);
    return {b.begin(), b.end()};
}

// Takes the low eight bits of each generator output; the same size and seed give the same bytes
// again.
std::vector<std::byte> noise(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::byte> out(size);
    for (auto& b : out)
        b = static_cast<std::byte>(gen() & 0xff);
    return out;
}

struct DigestCase {
    std::string input;
    std::string md5;
    std::string sha256;
    std::string sha512;
};

TEST(Hash, KnownVectors) {
    // A long input in a single call: exactly 15,625 blocks of 64 bytes, but 7,812 blocks of 128
    // bytes with 64 bytes left over.
    const std::string million_a(1'000'000, 'a');
    // MD5 from RFC 1321 appendix A.5; SHA-2 from FIPS 180 examples (empty where none).
    const std::vector<DigestCase> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2"
         "877eec2f63b931bd47417a81a538327af927da3e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", "", ""},
        {"abc", "900150983cd24fb0d6963f7d28e17f72",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "", ""},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", "", ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f", "", ""},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", "", ""},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", ""},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "", "",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99de"
         "c4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {million_a, "7707d6ae4e027c70eea2a935c2296f21",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432c"
         "e577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const auto& c : cases) {
        // Cut short so that a failure on the million-byte input does not flood the output.
        SCOPED_TRACE(c.input.substr(0, 40));
        if (!c.md5.empty()) {
            EXPECT_EQ(hex(md5(c.input)), c.md5);
        }
        if (!c.sha256.empty()) {
            EXPECT_EQ(hex(sha256(c.input)), c.sha256);
        }
        if (!c.sha512.empty()) {
            EXPECT_EQ(hex(sha512(c.input)), c.sha512);
        }
    }
}

// Feeds `data` in pieces of `chunk` bytes.
template <typename H>
typename H::Digest in_chunks(std::span<const std::byte> data, std::size_t chunk) {
    H h;
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        // The last piece may be shorter, and subspan must not be asked for more than remains:
        // 10,000 bytes in pieces of 4096 go in as 4096, 4096 and 1808. Empty data skips the loop
        // and gives the digest of nothing.
        h.update(data.subspan(at, std::min(chunk, data.size() - at)));
    }
    return h.finish();
}

TEST(Hash, IncrementalEqualsOneShotAcrossBlockBoundaries) {
    const auto data = noise(10'000, 1);
    const auto want_md5 = md5(data);
    const auto want_sha256 = sha256(data);
    const auto want_sha512 = sha512(data);
    // Sizes just below, at and above 64 and 128 bytes make pieces end on either side of a block
    // edge, for MD5 and SHA-256 (64) and SHA-512 (128). Only the split varies: the total always
    // leaves 16 bytes for finish to pad.
    for (const std::size_t chunk : {1, 3, 55, 63, 64, 65, 111, 127, 128, 129, 4096, 10'000}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(in_chunks<Md5>(data, chunk), want_md5);
        EXPECT_EQ(in_chunks<Sha256>(data, chunk), want_sha256);
        EXPECT_EQ(in_chunks<Sha512>(data, chunk), want_sha512);
    }
}

TEST(Hash, FinishStartsOverAndCopyForks) {
    Md5 h;
    h.update("ab");
    // Copied halfway through a message; the "c" added to h next must not reach the copy.
    Md5 fork = h;
    h.update(std::string_view("c"));
    EXPECT_EQ(hex(h.finish()), "900150983cd24fb0d6963f7d28e17f72");
    // After finish the hasher is fresh again.
    EXPECT_EQ(hex(h.finish()), "d41d8cd98f00b204e9800998ecf8427e");
    h.update("abc");
    EXPECT_EQ(hex(h.finish()), "900150983cd24fb0d6963f7d28e17f72");
    // The copy kept "ab" and goes on from there.
    EXPECT_EQ(hex(fork.finish()), hex(md5("ab")));

    Sha256 moved_from;
    moved_from.update("abc");
    // The bytes taken in before the move must travel with the state, or the digest would be that
    // of an empty message.
    Sha256 moved = std::move(moved_from);
    EXPECT_EQ(moved.finish(), sha256("abc"));
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    // 0x00 and 0x0f show that leading zeros are kept: each byte gives two digits.
    const std::vector<std::byte> data = {std::byte{0x00}, std::byte{0x0f}, std::byte{0xa0},
                                         std::byte{0xff}};
    EXPECT_EQ(hex(data), "000fa0ff");
    EXPECT_EQ(from_hex("000fa0ff"), data);
    EXPECT_EQ(from_hex("000FA0FF"), data);
    EXPECT_EQ(hex({}), "");
    EXPECT_EQ(from_hex(""), std::vector<std::byte>{});
    const auto random = noise(257, 2);
    EXPECT_EQ(from_hex(hex(random)), random);
}

TEST(Hex, RejectsMalformed) {
    // Odd lengths, a bad digit in either place, and the spaces, sign and 0x prefix that a lenient
    // number parser would accept.
    for (const std::string_view bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1", "zz"}) {
        EXPECT_FALSE(from_hex(bad)) << bad;
    }
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        std::string_view plain, std, url;
    };
    // The lengths run through every remainder by three: one byte over ends in "==", two in "=",
    // none in no padding.
    for (const Case& c : std::initializer_list<Case>{{"", "", ""},
                                                     {"f", "Zg==", "Zg"},
                                                     {"fo", "Zm8=", "Zm8"},
                                                     {"foo", "Zm9v", "Zm9v"},
                                                     {"foob", "Zm9vYg==", "Zm9vYg"},
                                                     {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                                                     {"foobar", "Zm9vYmFy", "Zm9vYmFy"}}) {
        EXPECT_EQ(base64(c.plain), c.std);
        EXPECT_EQ(base64url(c.plain), c.url);
        EXPECT_EQ(from_base64(c.std), bytes_of(c.plain));
        EXPECT_EQ(from_base64url(c.url), bytes_of(c.plain));
        // Padded base64url is read too.
        EXPECT_EQ(from_base64url(c.std), bytes_of(c.plain));
    }
}

TEST(Base64, AlphabetsDifferInTheLastTwoDigits) {
    // These 24 bits split into the six-bit values 62, 63, 62, 63, the two digits on which the
    // alphabets disagree.
    const std::vector<std::byte> data = {std::byte{0xfb}, std::byte{0xff}, std::byte{0xbf}};
    EXPECT_EQ(base64(data), "+/+/");
    EXPECT_EQ(base64url(data), "-_-_");
    EXPECT_EQ(from_base64("+/+/"), data);
    EXPECT_EQ(from_base64url("-_-_"), data);
}

TEST(Base64, RoundTripsEveryLength) {
    // Covers each remainder by three many times, and the length doubles as the seed so the data
    // differs too.
    for (std::size_t n = 0; n <= 70; ++n) {
        const auto data = noise(n, static_cast<unsigned>(n));
        EXPECT_EQ(from_base64(base64(data)), data) << n;
        EXPECT_EQ(from_base64url(base64url(data)), data) << n;
        EXPECT_EQ(base64(data).size() % 4, 0u);
        EXPECT_EQ(base64url(data).find('='), std::string::npos);
    }
}

TEST(Base64, RejectsMalformed) {
    // The element type is spelled out because literals and a string_view are mixed. That
    // string_view carries its length, since a plain literal would end at the embedded zero byte.
    for (const std::string_view bad : std::initializer_list<std::string_view>{
             "Z", "Zg", "Zg=", "Zm9", "Z===", "====", "=Zg=", "Zg==Zg==", "Zm9v\n", "Zm9v YmFy",
             " Zm9v", "Zm-v", "Zm_v", "Zm9v!", std::string_view("Zm\0v", 4),
             // Padding bits must be zero: only "QQ==" and "QUE=" decode to "A" and "AA".
             "QR==", "QUF="}) {
        EXPECT_FALSE(from_base64(bad)) << bad;
    }
    // Padding may be left out but not halved, so "Zg=" fails although "Zg" and "Zg==" are read.
    // "Zm9vY" ends in a lone digit, six bits that cannot make a byte. "QR" holds the eight bits of
    // "A" followed by 0001, and such leftover bits must be zero.
    for (const std::string_view bad : {"Z", "Zm9vY", "Zg=", "Zg===", "Z===", "=Zg=", "Zg==Zg",
                                       "Zm+v", "Zm/v", "Zm9v\n", "Zm 9", "QR", "QUF"}) {
        EXPECT_FALSE(from_base64url(bad)) << bad;
    }
}

TEST(Random, FillsAndDiffers) {
    const auto a = random_bytes(32);
    const auto b = random_bytes(32);
    // Stops the test here on failure, because the next lines dereference both results.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    // Asking for nothing is a success with an empty result, not an error.
    EXPECT_TRUE(random_bytes(0).value().empty());

    std::array<std::byte, 16> buf{};
    ASSERT_TRUE(random_bytes(std::span<std::byte>(buf)));
    // Sixteen random bytes are all zero once in 2^128 draws, so equality means the buffer was not
    // filled.
    EXPECT_NE(buf, (std::array<std::byte, 16>{}));
}

}  // namespace
}  // namespace base
