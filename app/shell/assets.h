// The page bundle embedded at build time: its table, how a request path finds its asset, the
// decoded bytes, content types and the Content-Security-Policy header of HTML answers.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tundro::shell {

// One file of the bundle, stored as one Brotli stream.
struct BundleAsset {
    std::string_view path;  // "/index.html"
    std::span<const unsigned char> packed;
    std::size_t size = 0;  // decoded bytes
};

// The generated table (tundro_bundle_tool) and the SHA-256 policy sources of its scripts.
std::span<const BundleAsset> bundle_assets();
std::span<const std::string_view> bundle_script_hashes();

// The asset a request path is answered with: the path percent-decoded, a trailing "/" cut and
// an empty path taken as "index.html"; then the path as is, with ".html", with "/index.html",
// and otherwise the page shell. Null only when the table has no "/index.html" either.
const BundleAsset* find_asset(std::span<const BundleAsset> table, std::string_view request_path);

std::expected<std::string, std::string> decode_asset(const BundleAsset& asset);

std::string_view content_type_of(std::string_view path);

// The policy with a script-src directive that admits 'self' and the given hash sources,
// extending a script-src the policy already has.
std::string csp_header(std::string_view policy, std::span<const std::string_view> script_hashes);

}  // namespace tundro::shell
