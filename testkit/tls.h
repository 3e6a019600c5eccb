// A self-signed certificate for 127.0.0.1 and localhost, made for a test run.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace testkit {

struct TlsFiles {
    std::filesystem::path cert;  // also the CA file clients trust
    std::filesystem::path key;
};

// Uses dir/cert.pem and dir/key.pem, making both when either is missing.
std::expected<TlsFiles, std::string> ensure_certificate(const std::filesystem::path& dir);

}  // namespace testkit
