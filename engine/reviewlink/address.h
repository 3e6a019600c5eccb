// Review-link addresses: pasted or stored text turned into the link's token, canonical web
// address and identifier, or the reason it is none.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tundro {

// Why a text is not a usable review link.
enum class NotALink { OldTransfer, CreatorPage, Other };

// The sentence the user reads.
std::string_view message(NotALink reason);

struct PastedLink {
    std::string token;  // always satisfies reviewlink::is_token
    std::string url;    // canonical web address; parses again to the same token

    // reviewlink::link_id of the token.
    std::string id() const;

    bool operator==(const PastedLink&) const = default;
};

namespace reviewlink {

// Where links live: the app's URL scheme and the studio site's host names.
struct LinkHosts {
    std::string app_scheme;   // the application identifier
    std::string studio_host;  // lower case
    std::string www_host;     // "www." + studio_host

    // From the build settings: the application identifier and the share site's host.
    static const LinkHosts& from_settings();
    static LinkHosts of(std::string app_scheme, std::string studio_host);
};

using ParsedLink = std::variant<PastedLink, NotALink>;

// The public entry: parse_inner at depth 0.
ParsedLink parse_link(std::string_view text, const LinkHosts& hosts = LinkHosts::from_settings());

// depth counts the app-scheme wrappers already taken off; a second one is refused.
ParsedLink parse_inner(std::string_view text, unsigned depth, const LinkHosts& hosts);

// 11 to 512 bytes, each an ASCII letter, digit, '-' or '_'.
bool is_token(std::string_view text);

// host (already lower case) is the studio host or its www form.
bool is_studio_host(std::string_view host, const LinkHosts& hosts = LinkHosts::from_settings());

// The first 16 lower-case hex digits of the token's SHA-256.
std::string link_id(std::string_view token);

// Every byte as two lower-case hex digits.
std::string hex(std::span<const std::byte> bytes);

}  // namespace reviewlink
}  // namespace tundro
