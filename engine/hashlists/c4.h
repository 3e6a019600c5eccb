// C4 identifiers (SMPTE ST 2114): the SHA-512 digest of some bytes written as 88 Base58 digits
// after "c4". They name generation files in the hash-list chain.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/hash.h"

namespace tundro::mhl {

inline constexpr std::string_view c4_prefix = "c4";
inline constexpr std::size_t c4_digits = 88;

// The identifier of the bytes (always 90 characters).
std::string c4_id(std::span<const std::byte> bytes);
std::string c4_id(std::string_view bytes);

// The identifier of a SHA-512 digest already taken (for bytes hashed as they stream).
std::string c4_from_sha512(const base::Sha512::Digest& digest);

}  // namespace tundro::mhl
