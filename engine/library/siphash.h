// SipHash with 64-bit output through OpenSSL's "SIPHASH" MAC.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tundro::library {

// The 64-bit SipHash-c-d of data under the 16-byte key, as the little-endian number the
// algorithm defines; none only when OpenSSL cannot provide it.
std::optional<std::uint64_t> siphash(const std::array<std::uint8_t, 16>& key, int c_rounds,
                                     int d_rounds, std::string_view data);

}  // namespace tundro::library
