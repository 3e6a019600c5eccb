/*
 * Turns pasted text into a review link's token and a rebuilt address, or into the reason why it is
 * none. parse_link hands the text to parse_inner, which unwraps an app link by calling itself on
 * the inner one, takes a bare token as it is and leaves the rest to parse_web. There parse_address
 * splits the address with curl after unambiguous has let it through, and the path segments and
 * host decide the kind of link. found writes the address anew from the checked parts, so user
 * info, query and fragment are not carried over. LinkHosts supplies the app scheme and studio
 * hosts.
 */
#include "engine/reviewlink/address.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "base/build_settings.h"
#include "base/hash.h"
#include "base/url.h"
#include "engine/text/unicode_text.h"

namespace tundro {
namespace {

// Both limits are themselves allowed. They count bytes, which equals characters here because
// is_token accepts ASCII only. A word of ten letters is thus too short to pass for a token.
constexpr std::size_t kTokenMin = 11;
constexpr std::size_t kTokenMax = 512;

// Strings handed out by curl must go back through curl_free, not delete.
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};

// Changes A to Z only and ignores the locale, so the bytes of UTF-8 text pass through as they are.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda is needed because lower has two overloads and its bare name can't be passed as a
    // function.
    std::ranges::transform(out, out.begin(), [](char c) { return lower(c); });
    return out;
}

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The parts of an address that the rules read, as curl's URL API gives them.
struct Address {
    std::string scheme;  // lower case
    std::string host;    // as written; lower-cased by the caller where the rules say so
    // Empty when the address names no port; the scheme's default is not filled in.
    std::optional<std::uint16_t> port;
    std::string path;  // percent-encoded, as written
    std::string query;
};

// Forms on which curl and a WHATWG parser could disagree are refused, never guessed at:
// control characters (WHATWG drops tabs and newlines inside), backslashes before the query
// (WHATWG reads them as '/'), other than exactly two slashes after the scheme, more than one
// '@' in the authority, and hosts that are percent-encoded or not ASCII.
bool unambiguous(std::string_view text) {
    if (std::ranges::any_of(text, [](char c) {
            // char may be signed. Without the cast, bytes from 0x80 up would be negative and count
            // as control characters.
            const auto b = static_cast<unsigned char>(c);
            return b < 0x20 || b == 0x7F;
        })) {
        return false;
    }
    const auto scheme_end = text.find(':');
    if (scheme_end == std::string_view::npos) return false;
    const std::string_view rest = text.substr(scheme_end + 1);
    // The check for backslashes ends at the first "?" or "#", so one inside a query is allowed.
    const std::string_view before_query = rest.substr(0, rest.find_first_of("?#"));
    if (before_query.find('\\') != std::string_view::npos) return false;
    if (!rest.starts_with("//") || rest.starts_with("///")) return false;
    // Both slashes are known to be there, so starting at 2 is valid. For "//host/x" the slash is
    // at 6 and the length is 4. With no further slash, npos - 2 is still larger than the text, and
    // substr takes the rest.
    const std::string_view authority = before_query.substr(2, before_query.find('/', 2) - 2);
    if (std::ranges::count(authority, '@') > 1) return false;
    // Without an "@", npos + 1 wraps round to 0 and the whole authority is looked at.
    const std::string_view host_port = authority.substr(authority.find('@') + 1);
    return std::ranges::none_of(
        host_port, [](char c) { return c == '%' || static_cast<unsigned char>(c) >= 0x80; });
}

// A part the address doesn't have is an error to curl and comes back as nullopt. The text is
// copied before curl's own string is released.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    const std::unique_ptr<char, CurlFree> owned(raw);
    return std::string(raw);
}

std::optional<Address> parse_address(std::string_view text) {
    if (!unambiguous(text)) return std::nullopt;
    const base::UrlHandle url(curl_url());
    if (!url) return std::nullopt;
    // curl expects a string that ends in NUL, which a string_view doesn't promise.
    const std::string owned(text);
    // Any scheme parses, so that the rules can refuse it by name; the path stays as written so
    // that dot segments can be seen (and refused) rather than resolved.
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), flags) != CURLUE_OK)
        return std::nullopt;

    Address a;
    a.scheme = lower(part(url.get(), CURLUPART_SCHEME).value_or(""));
    a.host = part(url.get(), CURLUPART_HOST).value_or("");
    a.path = part(url.get(), CURLUPART_PATH).value_or("");
    a.query = part(url.get(), CURLUPART_QUERY).value_or("");
    if (const auto port = part(url.get(), CURLUPART_PORT)) {
        std::uint16_t n = 0;
        const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
        // 65536 doesn't fit the type and sets ec; the comparison of end catches text left over
        // after the digits. Either refuses the whole address.
        if (ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
        a.port = n;
    }
    // CURLU_ALLOW_SPACE is there for paths and queries; a space in the host is still refused.
    if (a.host.find(' ') != std::string::npos) return std::nullopt;
    return a;
}

std::string percent_decode(std::string_view text) {
    std::string plus(text);
    // Has to come before the unescaping, so that an encoded plus survives: "a+b%2Bc" becomes "a
    // b+c".
    std::ranges::replace(plus, '+', ' ');
    int length = 0;
    char* raw = curl_easy_unescape(nullptr, plus.data(), static_cast<int>(plus.size()), &length);
    if (raw == nullptr) return plus;
    const std::unique_ptr<char, CurlFree> owned(raw);
    // Uses the length curl reports, as the decoded text may hold a NUL byte from "%00". If curl
    // can't decode, the text is returned with only its plus signs replaced.
    return std::string(raw, static_cast<std::size_t>(length));
}

// The value of the first application/x-www-form-urlencoded pair whose decoded key is `key`.
std::optional<std::string> form_value(std::string_view query, std::string_view key) {
    // Takes one pair off the front in each round. Pairs and keys are split before decoding, so
    // "a=1&link=x%26y" gives "x&y" for "link" and the encoded "&" doesn't end the value.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) != key) continue;
        // A key without "=" is present with an empty value, which differs from the nullopt for a
        // missing key.
        return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

// The results point into `path`, which must outlive them. Empty segments are dropped, so doubled
// and trailing slashes change neither the count that parse_web goes by nor the rebuilt address.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view seg = path.substr(0, slash);
        if (!seg.empty()) out.push_back(seg);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// "." and ".." in any spelling ("%2e", "%2E", mixed): a WHATWG parser resolves them.
bool is_dot_segment(std::string_view seg) {
    std::string plain;
    for (std::size_t i = 0; i < seg.size(); ++i) {
        // The length test keeps both look-aheads inside the segment. Escapes are decoded once:
        // ".%2E" counts as "..", while "%252e" stays an ordinary name.
        if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' && lower(seg[i + 2]) == 'e') {
            plain += '.';
            i += 2;
        } else {
            plain += seg[i];
        }
    }
    return plain == "." || plain == "..";
}

// A path segment as a WHATWG serializer writes it: bytes outside printable ASCII and the
// few characters of its path set percent-encoded, existing escapes kept.
void append_segment(std::string& out, std::string_view seg) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : seg) {
        // Unsigned, so that the shift below gives an index from 0 to 15; a negative char would
        // read outside the digits. The bytes C3 A9 come out as "%C3%A9".
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
            c == '}') {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        } else {
            out += c;
        }
    }
}

// Any scheme but http gets 443, which holds because parse_web lets only http and https through.
std::uint16_t default_port(std::string_view scheme) {
    return scheme == "http" ? 80 : 443;
}

PastedLink found(const Address& a, std::string_view host, std::span<const std::string_view> segs,
                 std::string_view token) {
    std::string url = a.scheme + "://" + std::string(host);
    // A port is written only if it differs from the scheme's own: 443 is dropped for https but
    // kept for http.
    if (a.port && *a.port != default_port(a.scheme)) url += ":" + std::to_string(*a.port);
    for (const auto seg : segs) {
        url += '/';
        append_segment(url, seg);
    }
    return PastedLink{std::string(token), std::move(url)};
}

reviewlink::ParsedLink parse_web(std::string_view text, const reviewlink::LinkHosts& hosts) {
    // A host and path pasted without a scheme are read as https, since parse_address refuses text
    // that has none.
    const std::string address = text.find("://") != std::string_view::npos
                                    ? std::string(text)
                                    : "https://" + std::string(text);
    const auto a = parse_address(address);
    if (!a) return NotALink::Other;
    if ((a->scheme != "http" && a->scheme != "https") || a->host.empty()) return NotALink::Other;
    // is_studio_host compares exactly, so the host must be in lower case from here on.
    const std::string host = lower(a->host);
    const auto segs = segments(a->path);
    // Runs before the segments are counted, because resolving a dot segment would change which of
    // the shapes below the path has.
    if (std::ranges::any_of(segs, is_dot_segment)) return NotALink::Other;
    const std::size_t n = segs.size();
    // The checks below read segs[0], so an empty path has to leave here.
    if (n == 0) return NotALink::Other;

    // The two review shapes count on whatever host they come from; the studio host matters only
    // for the shorter forms further down. For an asset the token is still the second segment,
    // while the address keeps all four.
    if (n == 2 && segs[0] == "review" && reviewlink::is_token(segs[1]))
        return found(*a, host, segs, segs[1]);
    if (n == 4 && segs[0] == "review" && segs[2] == "assets" && reviewlink::is_token(segs[1]))
        return found(*a, host, segs, segs[1]);
    if (segs[0] == "c") return NotALink::CreatorPage;
    if (segs[0] == "t") return NotALink::OldTransfer;
    const bool studio = reviewlink::is_studio_host(host, hosts);
    if (n == 1) {
        if (studio && reviewlink::is_token(segs[0])) return found(*a, host, segs, segs[0]);
        return NotALink::Other;
    }
    // Must stay below the review check, or a review link on the studio host would be taken for a
    // creator page.
    if (n == 2 && studio) return NotALink::CreatorPage;
    return NotALink::Other;
}

bool has_scheme_prefix(std::string_view text, std::string_view prefix) {
    // Text that is just the prefix doesn't count, since nothing follows it to parse. This also
    // keeps the loop inside the text.
    if (text.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i];
        const char b = prefix[i];
        if (a == b) continue;
        if (!is_ascii_alpha(a) || lower(a) != lower(b)) return false;
    }
    return true;
}

}  // namespace

std::string_view message(NotALink reason) {
    switch (reason) {
        case NotALink::OldTransfer:
            return "This is an old Transfer link. Open it in the browser.";
        case NotALink::CreatorPage:
            return "This is a creator page, not a review link.";
        case NotALink::Other:
            break;
    }
    // Other leaves the switch to reach this line, which also gives the function a result for a
    // value outside the enum. The texts are literals, so the returned views stay valid.
    return "That isn't a review link.";
}

std::string PastedLink::id() const {
    // Depends on the token alone, so one token pasted bare or as a full address has the same id.
    return reviewlink::link_id(token);
}

namespace reviewlink {

LinkHosts LinkHosts::of(std::string app_scheme, std::string studio_host) {
    studio_host = lower(studio_host);
    // Built before studio_host is moved away in the next line. The app scheme keeps its case, as
    // has_scheme_prefix ignores it.
    std::string www = "www." + studio_host;
    return LinkHosts{std::move(app_scheme), std::move(studio_host), std::move(www)};
}

const LinkHosts& LinkHosts::from_settings() {
    // Built on the first call and shared after that; C++ makes the initialisation of a local
    // static run once even with several threads.
    static const LinkHosts hosts = [] {
        std::string host;
        const base::UrlHandle url(curl_url());
        const std::string site(base::settings::share_site_url);
        if (url && curl_url_set(url.get(), CURLUPART_URL, site.c_str(), 0) == CURLUE_OK)
            host = part(url.get(), CURLUPART_HOST).value_or("");
        return of(std::string(base::settings::app_identifier), std::move(host));
    }();
    return hosts;
}

ParsedLink parse_link(std::string_view text, const LinkHosts& hosts) {
    return parse_inner(text, 0, hosts);
}

ParsedLink parse_inner(std::string_view text, unsigned depth, const LinkHosts& hosts) {
    const std::string_view trimmed = unicode::trim_white_space(text);
    // The depth allows one app link around a link. A second one inside it is still opened, but its
    // content arrives with depth 2 and is refused, which also bounds the recursion.
    if (trimmed.empty() || depth >= 2) return NotALink::Other;

    // With an empty app scheme the prefix would be just "://", so that case is left out first.
    if (!hosts.app_scheme.empty() && has_scheme_prefix(trimmed, hosts.app_scheme + "://")) {
        const auto a = parse_address(trimmed);
        if (!a || a->host != "open") return NotALink::Other;
        // form_value has decoded the inner link once, so a "&" of its own must have been
        // percent-encoded to arrive here.
        const auto value = form_value(a->query, "link");
        if (!value) return NotALink::Other;
        return parse_inner(*value, depth + 1, hosts);
    }

    std::string_view bare = trimmed;
    // Slashes are dropped only for the token check; parse_web gets the text with them. Text of
    // nothing but slashes ends up empty and fails the minimum length.
    while (bare.ends_with('/'))
        bare.remove_suffix(1);
    // Has to come before parse_web, which would take a bare token for a host without a path and
    // refuse it.
    if (is_token(bare))
        return PastedLink{std::string(bare),
                          "https://" + hosts.studio_host + "/" + std::string(bare)};

    return parse_web(trimmed, hosts);
}

bool is_token(std::string_view text) {
    if (text.size() < kTokenMin || text.size() > kTokenMax) return false;
    // None of these characters needs percent-encoding, so a token can go into an address as it
    // stands.
    return std::ranges::all_of(text, [](char c) {
        return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool is_studio_host(std::string_view host, const LinkHosts& hosts) {
    return host == hosts.studio_host || host == hosts.www_host;
}

std::string link_id(std::string_view token) {
    // Kept in a variable because the span below points into it. The id is the first eight bytes of
    // the hash in hex, so it doesn't show the token itself.
    const auto digest = base::sha256(token);
    return hex(std::span(digest).first(8));
}

std::string hex(std::span<const std::byte> bytes) {
    return base::hex(bytes);
}

}  // namespace reviewlink
}  // namespace tundro
