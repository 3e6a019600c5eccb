#include "engine/hashlists/mhl_chain.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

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

Code compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UCP gives \b and \s their Unicode meaning; damaged UTF-8 still yields what it can.
    return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                              nullptr));
}

struct Patterns {
    Code block =
        compile(R"re(<hashlist\b[^>]*\bsequencenr\s*=\s*"([0-9]+)"[^>]*>((?s:.)*?)</hashlist>)re");
    Code path = compile(R"re(<path>((?s:.)*?)</path>)re");
    Code c4 = compile(R"re(<c4\b[^>]*>((?s:.)*?)</c4>)re");
};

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

// Group 1 of the first match of `code` in the subject, or nothing.
std::optional<std::string_view> first_group(const Code& code, std::string_view subject,
                                            pcre2_match_data* data) {
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), 0, 0, data, nullptr);
    if (rc < 2) return std::nullopt;
    return group_of(subject, data, 1);
}

std::optional<std::uint64_t> read_sequence(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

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
    std::ranges::stable_sort(sorted, {}, &MhlChainEntry::sequence);

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ascmhldirectory xmlns=\"";
    out += chain_namespace;
    out += "\">\n";
    for (const MhlChainEntry* entry : sorted) {
        out += "  <hashlist sequencenr=\"";
        out += std::to_string(entry->sequence);
        out += "\">\n    <path>";
        out += escape_xml(entry->path);
        out += "</path>\n    <c4>";
        out += escape_xml(entry->c4);
        out += "</c4>\n  </hashlist>\n";
    }
    out += "</ascmhldirectory>\n";
    return out;
}

std::vector<MhlChainEntry> parse_chain(std::string_view text) {
    const Patterns& compiled = patterns();
    std::vector<MhlChainEntry> entries;
    if (!compiled.block || !compiled.path || !compiled.c4) return entries;
    const MatchData data(pcre2_match_data_create_from_pattern(compiled.block.get(), nullptr));
    const MatchData inner(pcre2_match_data_create(4, nullptr));
    if (!data || !inner) return entries;

    PCRE2_SIZE start = 0;
    while (start <= text.size()) {
        const int rc = pcre2_match(compiled.block.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                   text.size(), start, 0, data.get(), nullptr);
        if (rc < 3) break;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        const PCRE2_SIZE end = ovector[1];
        const std::string_view sequence_text = group_of(text, data.get(), 1);
        const std::string_view body = group_of(text, data.get(), 2);
        // A block is never empty, so the next search always moves on.
        start = std::max(end, ovector[0] + 1);

        const auto path = first_group(compiled.path, body, inner.get());
        const auto c4 = first_group(compiled.c4, body, inner.get());
        if (!path || !c4) continue;
        const std::string_view path_text = unicode::trim_white_space(*path);
        const std::string_view c4_text = unicode::trim_white_space(*c4);
        const auto sequence = read_sequence(sequence_text);
        if (path_text.empty() || c4_text.empty() || !sequence || *sequence < 1 ||
            *sequence > max_sequence) {
            continue;
        }
        entries.push_back({*sequence, unescape_xml(path_text), unescape_xml(c4_text)});
    }
    return entries;
}

}  // namespace tundro::mhl
