/*
 * Converts the chain between its XML text and a list of entries. Writing sorts the entries by
 * sequence number and escapes their text. Reading is a tolerant scan, not a full XML parse: it
 * cuts the text into blocks at the closing tags, takes the number from the opening tag with a
 * regular expression and the path and c4 with plain searches, and skips a block that lacks a
 * usable value. The pieces stay views into the input until unescape_xml copies them into an entry.
 */
#include "engine/hashlists/mhl_chain.h"

// Must come before pcre2.h, which uses it to map the unsuffixed pcre2 names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "base/markup.h"
#include "engine/text/unicode_text.h"

namespace tundro::mhl {

namespace {

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchFree>;

// A pattern that does not compile gives a null Code, which parse_chain tests before it matches;
// the error code and offset are dropped.
Code compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UCP gives \b and \s their Unicode meaning; damaged UTF-8 still yields what it can.
    return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                              nullptr));
}

// The opening tag of a block, matched anchored on the tag alone.
struct Patterns {
    // [^>]* keeps the match inside one tag, and group 1 holds the digits: <hashlist
    // sequencenr="12"> gives "12".
    Code opening = compile(R"re(<hashlist\b[^>]*\bsequencenr\s*=\s*"([0-9]+)"[^>]*>)re");
};

// Compiled on the first call and shared by later ones; initialization of a local static is
// thread-safe. The match data is written during a match, so parse_chain creates its own.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// Group `group` of the match, as offsets into the subject.
std::string_view group_of(std::string_view subject, pcre2_match_data* data, int group) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const auto start = ovector[2 * group];
    const auto end = ovector[2 * group + 1];
    if (start == PCRE2_UNSET || end < start) return {};
    return subject.substr(start, end - start);
}

// A byte that may continue a name: "<c4x" is not a <c4> tag. Bytes of multi-byte characters
// count as letters.
bool name_byte(char c) {
    // char may be signed, and then the comparison with 0x80 would fail for bytes of multi-byte
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
           u >= 0x80;
}

// Where the first tag `<name ...>` at or after `from` ends, with the position it starts at.
std::optional<std::pair<std::size_t, std::size_t>> find_opening(std::string_view text,
                                                                std::string_view open,
                                                                std::size_t from) {
    for (auto at = text.find(open, from); at != std::string_view::npos;
         at = text.find(open, at + 1)) {
        const auto after = at + open.size();
        if (after < text.size() && name_byte(text[after])) continue;
        const auto close = text.find('>', after);
        // With no ">" after this opening, a later one cannot have one either, so the search stops.
        if (close == std::string_view::npos) return std::nullopt;
        // In "a<c4 x>" with open "<c4" this gives {1, 7}: the tag starts at 1 and its content
        // would start at 7.
        return std::pair{at, close + 1};
    }
    return std::nullopt;
}

// What lies between the first opening tag and the nearest `</name>` after it; `<name>` exactly,
// or with attributes allowed, `<name ...>`. Searching on from a later opening could find no
// other closing tag, so one pass decides.
std::optional<std::string_view> element_text(std::string_view text, std::string_view name,
                                             bool attributes) {
    // Without attributes the ">" is part of the searched text, so "<pathx>" cannot match; with
    // them, find_opening checks where the name ends.
    const std::string open = "<" + std::string(name) + (attributes ? "" : ">");
    const std::string close = "</" + std::string(name) + ">";
    std::size_t content = 0;
    if (attributes) {
        const auto opening = find_opening(text, open, 0);
        if (!opening) return std::nullopt;
        content = opening->second;
    } else {
        const auto at = text.find(open);
        if (at == std::string_view::npos) return std::nullopt;
        content = at + open.size();
    }
    const auto end = text.find(close, content);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(content, end - content);
}

// The sequence number of a block's opening tag, as text.
std::optional<std::string_view> sequence_of(const Code& code, std::string_view tag,
                                            pcre2_match_data* data) {
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(tag.data()), tag.size(), 0,
                               PCRE2_ANCHORED, data, nullptr);
    // The result is one more than the highest group matched, so 2 means the whole tag and the
    // digits; a negative value is no match or an error.
    if (rc < 2) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    if (ovector[1] != tag.size()) return std::nullopt;
    return group_of(tag, data, 1);
}

std::optional<std::uint64_t> read_sequence(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow sets the error, and the end check refuses trailing characters. Leading zeros are
    // accepted: "0012" reads as 12.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// One pass from left to right that never rescans what it wrote, so "&amp;lt;" becomes "&lt;" and
// not "<". References outside the table, such as "&#38;", stay as they are.
std::string unescape_xml(std::string_view text) {
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t amp = text.find('&', at);
        if (amp == std::string_view::npos) {
            out += text.substr(at);
            break;
        }
        out += text.substr(at, amp - at);
        const std::string_view rest = text.substr(amp);
        const auto* entity = std::ranges::find_if(
            entities, [&](const auto& e) { return rest.starts_with(e.first); });
        if (entity != std::end(entities)) {
            out += entity->second;
            at = amp + entity->first.size();
        } else {
            out += '&';
            // Steps over the "&" alone, so that the loop advances and the text after it is still
            // searched.
            at = amp + 1;
        }
    }
    return out;
}

std::string build_chain(std::span<const MhlChainEntry> entries) {
    std::vector<const MhlChainEntry*> sorted;
    sorted.reserve(entries.size());
    for (const auto& entry : entries)
        sorted.push_back(&entry);
    // Sorts pointers, leaving the caller's entries untouched and uncopied; entries with equal
    // numbers keep their given order.
    std::ranges::stable_sort(sorted, {}, &MhlChainEntry::sequence);

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ascmhldirectory xmlns=\"";
    out += chain_namespace;
    out += "\">\n";
    for (const MhlChainEntry* entry : sorted) {
        out += "  <hashlist sequencenr=\"";
        out += std::to_string(entry->sequence);
        out += "\">\n    <path>";
        out += base::escape_xml(entry->path);
        out += "</path>\n    <c4>";
        out += base::escape_xml(entry->c4);
        out += "</c4>\n  </hashlist>\n";
    }
    out += "</ascmhldirectory>\n";
    return out;
}

std::vector<MhlChainEntry> parse_chain(std::string_view text) {
    constexpr std::string_view open = "<hashlist";
    constexpr std::string_view close = "</hashlist>";
    const Patterns& compiled = patterns();
    std::vector<MhlChainEntry> entries;
    if (!compiled.opening) return entries;
    const MatchData data(pcre2_match_data_create_from_pattern(compiled.opening.get(), nullptr));
    if (!data) return entries;

    // Each closing tag ends the block of the nearest opening tag before it, so that an
    // unterminated block neither swallows the next one nor costs a search of its own.
    std::size_t from = 0;
    // The step also runs on continue, so a skipped block is passed over and the next span starts
    // after its closing tag.
    for (auto end = text.find(close); end != std::string_view::npos;
         from = end + close.size(), end = text.find(close, from)) {
        const std::string_view span = text.substr(from, end - from);
        std::optional<std::pair<std::size_t, std::size_t>> opening;
        // Searches backwards, so of two openings before one closing tag the later wins. At 0 the
        // search must end: at - 1 would wrap to npos and rfind would start again from the end of
        // the span.
        for (auto at = span.rfind(open); at != std::string_view::npos;
             at = at == 0 ? std::string_view::npos : span.rfind(open, at - 1)) {
            const auto after = at + open.size();
            // A longer name such as "<hashlists" is no opening, so the search goes on to an
            // earlier one.
            if (after < span.size() && name_byte(span[after])) continue;
            const auto tag_end = span.find('>', after);
            if (tag_end != std::string_view::npos) opening = std::pair{at, tag_end + 1};
            // The nearest real opening decides even when it has no ">"; the block is then dropped
            // rather than joined to an earlier opening.
            break;
        }
        if (!opening) continue;
        const std::string_view tag = span.substr(opening->first, opening->second - opening->first);
        const std::string_view body = span.substr(opening->second);

        const auto sequence_text = sequence_of(compiled.opening, tag, data.get());
        const auto path = element_text(body, "path", false);
        const auto c4 = element_text(body, "c4", true);
        if (!sequence_text || !path || !c4) continue;
        const std::string_view path_text = unicode::trim_white_space(*path);
        const std::string_view c4_text = unicode::trim_white_space(*c4);
        const auto sequence = read_sequence(*sequence_text);
        // Emptiness is tested after trimming, so an element of white space counts as missing. Zero
        // is refused because numbering starts at 1: write_generation adds 1 to a highest number of
        // 0 when there are no entries.
        if (path_text.empty() || c4_text.empty() || !sequence || *sequence < 1 ||
            *sequence > max_sequence) {
            continue;
        }
        // unescape_xml returns new strings, so the entries outlive the text; read_chain relies on
        // this, as its buffer is local.
        entries.push_back({*sequence, unescape_xml(path_text), unescape_xml(c4_text)});
    }
    return entries;
}

}  // namespace tundro::mhl
