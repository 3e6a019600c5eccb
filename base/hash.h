// Digests (MD5, SHA-256, SHA-512) and secure random bytes on OpenSSL 3; hex and Base64
// encodings on libsodium.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace base {

struct CryptoError {
    std::string detail;
    std::string message() const { return detail; }
};

enum class HashKind { md5, sha256, sha512 };

// 64-bit FNV-1a of `bytes`, going on from `h` so that several pieces hash as one: for stable
// names and keys, never for security.
constexpr std::uint64_t kFnv1aStart = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t h = kFnv1aStart) {
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

namespace detail {

// One EVP digest context, made once per hasher and reused after every finish().
class EvpHash {
  public:
    explicit EvpHash(HashKind kind);
    EvpHash(const EvpHash& other);
    EvpHash& operator=(const EvpHash& other);
    EvpHash(EvpHash&&) noexcept = default;
    EvpHash& operator=(EvpHash&&) noexcept = default;
    ~EvpHash();

    void update(const void* data, std::size_t size);
    void finish(std::byte* out, std::size_t size);

  private:
    struct CtxFree {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

}  // namespace detail

// Incremental digest. finish() returns the digest and starts over, so one hasher can be reused.
// Copying forks the running state (digest of a prefix, then continue).
// OpenSSL failing a digest call is treated as fatal: it only happens when the library itself is
// broken (no provider, out of memory), never because of the data.
template <HashKind Kind, std::size_t N>
class Hasher {
  public:
    static constexpr std::size_t size = N;
    using Digest = std::array<std::byte, N>;

    Hasher() : evp_(Kind) {}

    void update(std::span<const std::byte> data) { evp_.update(data.data(), data.size()); }
    void update(std::string_view data) { evp_.update(data.data(), data.size()); }

    Digest finish() {
        Digest out;
        evp_.finish(out.data(), out.size());
        return out;
    }

  private:
    detail::EvpHash evp_;
};

using Md5 = Hasher<HashKind::md5, 16>;
using Sha256 = Hasher<HashKind::sha256, 32>;
using Sha512 = Hasher<HashKind::sha512, 64>;

Md5::Digest md5(std::span<const std::byte> data);
Md5::Digest md5(std::string_view data);
Sha256::Digest sha256(std::span<const std::byte> data);
Sha256::Digest sha256(std::string_view data);
Sha512::Digest sha512(std::span<const std::byte> data);
Sha512::Digest sha512(std::string_view data);

// 8-4-4-4-12 hex digits with hyphens, either case.
bool is_uuid(std::string_view text);

// Lower-case hex.
std::string hex(std::span<const std::byte> data);
// Hex of either case, an even number of digits and nothing else; nullopt otherwise.
std::optional<std::vector<std::byte>> from_hex(std::string_view text);

// Standard Base64 with padding.
std::string base64(std::span<const std::byte> data);
std::string base64(std::string_view data);
// Standard Base64; the padding must be there and right, the bits it pads zero, and no white
// space or other characters.
std::optional<std::vector<std::byte>> from_base64(std::string_view text);

// URL-safe Base64 ('-' and '_') without padding.
std::string base64url(std::span<const std::byte> data);
std::string base64url(std::string_view data);
// URL-safe Base64, without padding or with correct padding; nothing else.
std::optional<std::vector<std::byte>> from_base64url(std::string_view text);

// Fills `out` from the operating system's secure generator.
std::expected<void, CryptoError> random_bytes(std::span<std::byte> out);
std::expected<std::vector<std::byte>, CryptoError> random_bytes(std::size_t count);

// The bytes of a text, for hashing and encoding without copies.
inline std::span<const std::byte> as_bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace base
