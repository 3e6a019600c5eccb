/*
 * Turns the SHA-512 digest of some bytes into a fixed-width Base58 identifier: both c4_id
 * overloads hash their input and hand the digest to c4_from_sha512, which does the conversion.
 */
#include "engine/hashlists/c4.h"

#include <array>
#include <cstdint>

namespace tundro::mhl {

namespace {

constexpr std::string_view base58_alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

std::string c4_from_sha512(const base::Sha512::Digest& digest) {
    // The digest is one big-endian number; divide it by 58 repeatedly, least significant digit
    // first, padding with the zero digit "1" up to the fixed width.
    std::array<std::uint8_t, base::Sha512::size> number{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        number[i] = std::to_integer<std::uint8_t>(digest[i]);
    std::string out(c4_prefix.size() + c4_digits, base58_alphabet[0]);
    std::copy(c4_prefix.begin(), c4_prefix.end(), out.begin());
    std::size_t first_nonzero = 0;
    for (std::size_t position = out.size(); position > c4_prefix.size(); --position) {
        while (first_nonzero < number.size() && number[first_nonzero] == 0)
            ++first_nonzero;
        // The number is used up, so the positions further left keep their "1" fill; an all-zero
        // digest leaves all 88 that way.
        if (first_nonzero == number.size()) break;
        unsigned remainder = 0;
        for (std::size_t i = first_nonzero; i < number.size(); ++i) {
            // The remainder is at most 57, so value is at most 57 * 256 + 255 = 14847, and 14847 /
            // 58 = 255 still fits the byte.
            const unsigned value = (remainder << 8) | number[i];
            number[i] = static_cast<std::uint8_t>(value / 58);
            remainder = value % 58;
        }
        out[position - 1] = base58_alphabet[remainder];
    }
    return out;
}

std::string c4_id(std::span<const std::byte> bytes) {
    return c4_from_sha512(base::sha512(bytes));
}

std::string c4_id(std::string_view bytes) {
    return c4_from_sha512(base::sha512(bytes));
}

}  // namespace tundro::mhl
