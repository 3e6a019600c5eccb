/*
 * Computes digests and random bytes with OpenSSL and converts bytes to and from hex and Base64
 * with libsodium. The free digest functions run through one_shot(), which drives a Hasher and,
 * beneath it, EvpHash; the string overloads only view the text as bytes first. Failure is reported
 * in three ways: a digest call that fails ends the process through fatal(), text that does not
 * decode gives nullopt, and a failing random generator gives a CryptoError.
 */
#include "base/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <limits>

#include "base/log.h"

namespace base {
namespace {

// Logs the oldest error in the calling thread's OpenSSL queue, then aborts, so code after a call
// to fatal() can rely on the step having worked.
[[noreturn]] void fatal(const char* what) {
    log("fatal: OpenSSL {} failed (error {:#x})", what, ERR_get_error());
    std::abort();
}

struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;

// The null arguments select OpenSSL's default library context and no property query. The result is
// never null.
MdPtr fetch(const char* name) {
    MdPtr md(EVP_MD_fetch(nullptr, name, nullptr));
    if (!md) fatal(name);
    return md;
}

// Fetched once: implicit fetching on every init costs a provider look-up each time.
const EVP_MD* algorithm(HashKind kind) {
    // Each static is filled the first time its kind is asked for, and C++ makes that
    // initialisation thread-safe. Callers borrow the pointer and must not free it.
    switch (kind) {
        case HashKind::md5: {
            static const MdPtr md = fetch("MD5");
            return md.get();
        }
        case HashKind::sha256: {
            static const MdPtr md = fetch("SHA256");
            return md.get();
        }
        case HashKind::sha512: {
            static const MdPtr md = fetch("SHA512");
            return md.get();
        }
    }
    // Reached only by a value outside the enumerators, as every case above returns.
    fatal("digest kind");
}

template <typename Digest, typename Hash>
Digest one_shot(std::span<const std::byte> data) {
    Hash h;
    h.update(data);
    return h.finish();
}

}  // namespace

namespace detail {

// The header only forward-declares the context type, so the OpenSSL call that frees it sits here.
void EvpHash::CtxFree::operator()(EVP_MD_CTX* ctx) const {
    EVP_MD_CTX_free(ctx);
}

EvpHash::EvpHash(HashKind kind) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) fatal("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex2(ctx_.get(), algorithm(kind), nullptr) != 1) {
        fatal("EVP_DigestInit_ex2");
    }
}

EvpHash::EvpHash(const EvpHash& other) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) fatal("EVP_MD_CTX_new");
    // Copies the running state, not just the algorithm. After "ab" has been hashed, the copy can
    // go on with "c" while the original still finishes as the digest of "ab".
    if (EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) fatal("EVP_MD_CTX_copy_ex");
}

EvpHash& EvpHash::operator=(const EvpHash& other) {
    if (this != &other) {
        // A moved-from hasher has no context, so assigning to it makes a new one. Otherwise the
        // existing context is reused.
        if (!ctx_) ctx_.reset(EVP_MD_CTX_new());
        if (!ctx_) fatal("EVP_MD_CTX_new");
        if (EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) {
            fatal("EVP_MD_CTX_copy_ex");
        }
    }
    return *this;
}

EvpHash::~EvpHash() = default;

void EvpHash::update(const void* data, std::size_t size) {
    // An empty span may carry a null pointer, and no bytes leave the digest unchanged.
    if (size == 0) return;
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) fatal("EVP_DigestUpdate");
}

void EvpHash::finish(std::byte* out, std::size_t size) {
    unsigned int written = 0;
    EVP_MD_CTX* ctx = ctx_.get();
    // The buffer must have room for the whole digest, because OpenSSL writes it before the length
    // can be compared. Hasher passes an array of exactly N bytes, such as 32 for SHA-256.
    if (EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out), &written) != 1 ||
        written != size) {
        fatal("EVP_DigestFinal_ex");
    }
    // Start over with the same algorithm, keeping the context's memory.
    if (EVP_DigestInit_ex2(ctx, nullptr, nullptr) != 1) fatal("EVP_DigestInit_ex2");
}

}  // namespace detail

Md5::Digest md5(std::span<const std::byte> data) {
    return one_shot<Md5::Digest, Md5>(data);
}
Md5::Digest md5(std::string_view data) {
    return md5(as_bytes(data));
}
Sha256::Digest sha256(std::span<const std::byte> data) {
    return one_shot<Sha256::Digest, Sha256>(data);
}
Sha256::Digest sha256(std::string_view data) {
    return sha256(as_bytes(data));
}
Sha512::Digest sha512(std::span<const std::byte> data) {
    return one_shot<Sha512::Digest, Sha512>(data);
}
Sha512::Digest sha512(std::string_view data) {
    return sha512(as_bytes(data));
}

std::string hex(std::span<const std::byte> data) {
    // One byte more than the digits, for the NUL that libsodium writes and pop_back() removes: 2
    // bytes of data need 5 and return 4.
    std::string out(data.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    out.pop_back();
    return out;
}

std::optional<std::vector<std::byte>> from_hex(std::string_view text) {
    // Two digits make one byte, so an odd count can't be valid and the halved size below is exact.
    if (text.size() % 2 != 0) return std::nullopt;
    if (text.empty()) return std::vector<std::byte>{};  // libsodium takes no null buffer
    std::vector<std::byte> out(text.size() / 2);
    std::size_t length = 0;
    // No end pointer: any character that is not a hex digit fails the whole text.
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                       text.size(), nullptr, &length, nullptr) != 0 ||
        length != out.size()) {
        return std::nullopt;
    }
    return out;
}

namespace {

std::string encode64(std::span<const std::byte> data, int variant) {
    // The length from libsodium includes the terminating NUL: 3 bytes of data give 5, of which 4
    // are returned.
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size(), variant);
    out.pop_back();  // the terminating NUL
    return out;
}

// libsodium refuses stray characters, wrong padding and non-zero padding bits ("QR==").
std::optional<std::vector<std::byte>> decode64(std::string_view text, int variant) {
    // An upper bound: 3 bytes for each full group of 4 characters, plus 3 for a partial one. Six
    // unpadded characters reserve 6 bytes and decode to 4. It is never 0, so empty text still
    // passes a real buffer.
    std::vector<std::byte> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, nullptr, variant) != 0) {
        return std::nullopt;
    }
    // Cuts the estimate down to what was really decoded.
    out.resize(length);
    return out;
}

}  // namespace

std::string base64(std::span<const std::byte> data) {
    return encode64(data, sodium_base64_VARIANT_ORIGINAL);
}
std::string base64(std::string_view data) {
    return base64(as_bytes(data));
}

std::optional<std::vector<std::byte>> from_base64(std::string_view text) {
    return decode64(text, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url(std::span<const std::byte> data) {
    return encode64(data, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::string base64url(std::string_view data) {
    return base64url(as_bytes(data));
}

std::optional<std::vector<std::byte>> from_base64url(std::string_view text) {
    // Padded or not; when padded, the padding must be complete.
    const bool padded = text.find('=') != std::string_view::npos;
    // "QQ" and "QQ==" both decode to the same byte, while "QQ=" is refused because a single sign
    // already selects the padded variant.
    return decode64(
        text, padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::expected<void, CryptoError> random_bytes(std::span<std::byte> out) {
    // RAND_bytes takes an int count; fill large buffers in pieces.
    constexpr std::size_t chunk = std::numeric_limits<int>::max();
    while (!out.empty()) {
        // Capping n at the largest int keeps the cast below from changing its value.
        const std::size_t n = std::min(out.size(), chunk);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
            // Pieces filled before the failure stay in the buffer, so the caller must not use its
            // contents after an error. An empty span succeeds without asking the generator.
            return std::unexpected(CryptoError{"the secure random generator failed"});
        }
        out = out.subspan(n);
    }
    return {};
}

std::expected<std::vector<std::byte>, CryptoError> random_bytes(std::size_t count) {
    std::vector<std::byte> out(count);
    // The vector starts out zeroed, so on failure only the error is returned and those zeros can't
    // pass for random bytes.
    if (auto done = random_bytes(std::span<std::byte>(out)); !done) {
        return std::unexpected(done.error());
    }
    return out;
}

bool is_uuid(std::string_view text) {
    // With the length fixed at 36, hyphens at 8, 13, 18 and 23 leave groups of 8, 4, 4, 4 and 12
    // digits. Only this shape is checked, not the version or variant digits.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (hyphen ? c != '-' : !hex) return false;
    }
    return true;
}

}  // namespace base
