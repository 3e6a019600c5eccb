/*
 * Computes a 64-bit SipHash by taking OpenSSL's MAC interface through init, update and final. The
 * fetched algorithm is shared by all calls, while each call makes its own context, so no hash
 * state carries over. A failed step gives none.
 */
#include "engine/library/siphash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace tundro::library {

namespace {

struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct CtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

std::optional<std::uint64_t> siphash(const std::array<std::uint8_t, 16>& key, int c_rounds,
                                     int d_rounds, std::string_view data) {
    // Fetched once, on the first call. A failed fetch is kept too, so later calls also give none.
    static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
    if (!mac) return std::nullopt;
    const std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return std::nullopt;
    // The parameters hold the addresses of size, c and d, so these must live until init has read
    // them.
    unsigned int size = 8;
    unsigned int c = static_cast<unsigned int>(c_rounds);
    unsigned int d = static_cast<unsigned int>(d_rounds);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d),
        OSSL_PARAM_construct_end(),
    };
    std::array<unsigned char, 8> out{};
    std::size_t written = 0;
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != 8) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // Runs from the last byte to the first, so out[0] ends up lowest: bytes 01 02 and six zeros
    // give 0x0201, or 513.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | out[static_cast<std::size_t>(i)];
    return value;
}

}  // namespace tundro::library
