#include "base/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <limits>

#include "base/log.h"

namespace base {
namespace {

[[noreturn]] void fatal(const char* what) {
    log("fatal: OpenSSL {} failed (error {:#x})", what, ERR_get_error());
    std::abort();
}

struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;

MdPtr fetch(const char* name) {
    MdPtr md(EVP_MD_fetch(nullptr, name, nullptr));
    if (!md) fatal(name);
    return md;
}

// Fetched once: implicit fetching on every init costs a provider look-up each time.
const EVP_MD* algorithm(HashKind kind) {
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
    if (EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) fatal("EVP_MD_CTX_copy_ex");
}

EvpHash& EvpHash::operator=(const EvpHash& other) {
    if (this != &other) {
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
    if (size == 0) return;
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) fatal("EVP_DigestUpdate");
}

void EvpHash::finish(std::byte* out, std::size_t size) {
    unsigned int written = 0;
    EVP_MD_CTX* ctx = ctx_.get();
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
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(data.size() * 2, '\0');
    char* p = out.data();
    for (const std::byte b : data) {
        const auto v = std::to_integer<unsigned>(b);
        *p++ = digits[v >> 4];
        *p++ = digits[v & 0xf];
    }
    return out;
}

std::optional<std::vector<std::byte>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::byte> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::byte>((hi << 4) | lo);
    }
    return out;
}

namespace {

constexpr std::string_view std_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Values = std::array<signed char, 256>;

constexpr Values values_of(std::string_view alphabet) {
    Values value{};
    value.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    return value;
}

constexpr Values std_values = values_of(std_alphabet);
constexpr Values url_values = values_of(url_alphabet);

std::string encode64(std::span<const std::byte> data, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t rest = data.size();
    for (; rest >= 3; rest -= 3, p += 3) {
        const unsigned v = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    if (rest > 0) {
        const unsigned v = (unsigned{p[0]} << 16) | (rest == 2 ? unsigned{p[1]} << 8 : 0U);
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.append(rest == 2 ? 1 : 2, '=');
    }
    return out;
}

// Decodes `text` (no padding left in it) in the given alphabet; nullopt on any other character
// or a length no encoding produces.
std::optional<std::vector<std::byte>> decode64(std::string_view text, std::string_view alphabet) {
    if (text.size() % 4 == 1) return std::nullopt;
    const auto& value = alphabet == std_alphabet ? std_values : url_values;
    std::vector<std::byte> out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = value[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::byte>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// Strips correct padding: the padded length is a multiple of 4 and at most two '=' end it.
std::optional<std::string_view> strip_padding(std::string_view text) {
    const std::size_t first_pad = text.find('=');
    if (first_pad == std::string_view::npos) return text;
    const std::string_view pad = text.substr(first_pad);
    if (text.size() % 4 != 0 || pad.size() > 2 || pad.find_first_not_of('=') != pad.npos) {
        return std::nullopt;
    }
    return text.substr(0, first_pad);
}

}  // namespace

std::string base64(std::span<const std::byte> data) {
    return encode64(data, std_alphabet, true);
}
std::string base64(std::string_view data) {
    return base64(as_bytes(data));
}

std::optional<std::vector<std::byte>> from_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    const auto body = strip_padding(text);
    if (!body) return std::nullopt;
    return decode64(*body, std_alphabet);
}

std::string base64url(std::span<const std::byte> data) {
    return encode64(data, url_alphabet, false);
}
std::string base64url(std::string_view data) {
    return base64url(as_bytes(data));
}

std::optional<std::vector<std::byte>> from_base64url(std::string_view text) {
    const auto body = strip_padding(text);
    if (!body) return std::nullopt;
    return decode64(*body, url_alphabet);
}

std::expected<void, CryptoError> random_bytes(std::span<std::byte> out) {
    // RAND_bytes takes an int count; fill large buffers in pieces.
    constexpr std::size_t chunk = std::numeric_limits<int>::max();
    while (!out.empty()) {
        const std::size_t n = std::min(out.size(), chunk);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
            return std::unexpected(CryptoError{"the secure random generator failed"});
        }
        out = out.subspan(n);
    }
    return {};
}

std::expected<std::vector<std::byte>, CryptoError> random_bytes(std::size_t count) {
    std::vector<std::byte> out(count);
    if (auto done = random_bytes(std::span<std::byte>(out)); !done) {
        return std::unexpected(done.error());
    }
    return out;
}

bool is_uuid(std::string_view text) {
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
