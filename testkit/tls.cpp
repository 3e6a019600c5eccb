/*
 * Builds a P-256 key and a certificate signed with that same key, then stores both as PEM files
 * that later calls with the same directory reuse. The certificate is filled in memory first, with
 * extensions after the public key and names, and the signature last. Nothing but the directory is
 * touched on disk until signing has succeeded. Failures come back as a message in the unexpected
 * value.
 */
#include "testkit/tls.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <system_error>

namespace testkit {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
// unique_ptr skips its deleter for null, so fclose never sees a failed open.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Passes the certificate as both issuer and subject, since it signs itself. X509_add_ext stores a
// copy, so the local extension is freed whether or not adding worked.
bool add_ext(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

std::expected<TlsFiles, std::string> ensure_certificate(const std::filesystem::path& dir) {
    TlsFiles files{dir / "cert.pem", dir / "key.pem"};
    std::error_code ec;
    // One file alone is not enough: a lone key or certificate is replaced along with its partner,
    // so the two match. A lookup error counts as missing.
    if (std::filesystem::exists(files.cert, ec) && std::filesystem::exists(files.key, ec)) {
        return files;
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot make " + dir.string() + ": " + ec.message());

    const std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(std::string("cannot make a key"));
    const std::unique_ptr<X509, X509Free> cert(X509_new());
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starts an hour in the past to tolerate clock differences; the end is 2,592,000 seconds, or
    // 30 days, from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("orvel-standin"), -1, -1, 0);
    // The same name as issuer and subject makes the certificate self-issued.
    X509_set_issuer_name(cert.get(), name);
    if (!add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_ext(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
        !add_ext(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !add_ext(cert.get(), NID_subject_key_identifier, "hash") ||
        !add_ext(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
        return std::unexpected(std::string("cannot set certificate extensions"));
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return std::unexpected(std::string("cannot sign the certificate"));
    }
    {
        // The key is made private from the start, not after it is written.
        const int fd = ::open(files.key.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::unique_ptr<std::FILE, FileClose> f(fd < 0 ? nullptr : ::fdopen(fd, "wb"));
        // fdopen owns the descriptor only when it succeeds.
        if (!f && fd >= 0) ::close(fd);
        if (!f ||
            PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            return std::unexpected("cannot write " + files.key.string());
        }
    }
    const std::unique_ptr<std::FILE, FileClose> f(std::fopen(files.cert.c_str(), "wb"));
    if (!f || PEM_write_X509(f.get(), cert.get()) != 1) {
        return std::unexpected("cannot write " + files.cert.string());
    }
    return files;
}

}  // namespace testkit
