/*
 * Works on UTF-8 text by whole characters: checking, normalizing, lower-casing, trimming,
 * splitting names, ordering, measuring and cutting. Most functions read ill-formed bytes as U+FFFD
 * and carry on; is_utf8 is the one that reports them. trim_white_space returns a view into the
 * caller's text, so that text must outlive it, while the other text results are owned strings.
 */
#include "engine/text/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace tundro::unicode {

namespace {

const auto* bytes_of(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// ICU offsets are signed 32-bit numbers, so a text has to fit in that range.
std::int32_t length_of(std::string_view text) {
    return static_cast<std::int32_t>(text.size());
}

// Weight of a code point in UTF-16 order: characters outside the Basic Multilingual Plane
// (surrogate pairs) come between U+D7FF and U+E000.
std::uint32_t utf16_weight(UChar32 c) {
    const auto cp = static_cast<std::uint32_t>(c);
    // U+10000 to U+10FFFF map to 0xD800 to 0x10D7FF. Adding 0x110000 to U+E000 and above starts
    // those at 0x11E000, so the three ranges cannot overlap.
    if (cp >= 0x10000) return 0xD800 + (cp - 0x10000);
    if (cp >= 0xE000) return cp + 0x110000;
    return cp;
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_utf8(std::string_view text) {
    const auto* s = bytes_of(text);
    const std::int32_t length = length_of(text);
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string nfc(std::string_view text) {
    // ASCII text is already in normal form C.
    if (is_ascii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    const auto source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length_of(text)));
    // On failure the text comes back unnormalized, but it has been through UTF-16, so ill-formed
    // bytes are now U+FFFD.
    if (U_FAILURE(status)) return to_utf8(source);
    const icu::UnicodeString normal = normalizer->normalize(source, status);
    return U_SUCCESS(status) ? to_utf8(normal) : to_utf8(source);
}

std::string to_lower(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length_of(text)));
    // The result can be longer than the input: U+0130 takes two bytes and becomes "i" plus a
    // combining dot, three bytes.
    return to_utf8(source.toLower(icu::Locale::getRoot()));
}

std::string_view trim_white_space(std::string_view text) {
    const auto* s = bytes_of(text);
    const std::int32_t length = length_of(text);
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(s, next, length, c);
        // U+FFFD is not white space, so an ill-formed byte ends the trimming and stays in the
        // result.
        if (!u_isUWhiteSpace(c)) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV_OR_FFFD(s, start, previous, c);
        if (!u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::pair<std::string, std::string> split_name(std::string_view full_name) {
    // Trimmed first, otherwise leading white space would be taken for the separator and the first
    // name would be empty.
    const auto trimmed = trim_white_space(full_name);
    const auto* s = bytes_of(trimmed);
    const std::int32_t length = length_of(trimmed);
    std::int32_t i = 0;
    while (i < length) {
        const auto at = i;
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(s, i, length, c);
        if (u_isUWhiteSpace(c)) {
            // at is where the white space begins and i is just past it, so a separator of several
            // bytes is dropped whole. In "Ana   de la Cruz" they are 3 and 4, and trimming the
            // rest removes the other two spaces.
            const auto first = trimmed.substr(0, static_cast<std::size_t>(at));
            const auto last = trimmed.substr(static_cast<std::size_t>(i));
            return {std::string(trim_white_space(first)), std::string(trim_white_space(last))};
        }
    }
    return {std::string(trimmed), std::string()};
}

bool utf16_less(std::string_view a, std::string_view b) {
    const auto mismatch = std::ranges::mismatch(a, b);
    const auto at = static_cast<std::size_t>(mismatch.in1 - a.begin());
    // One text is a prefix of the other, so the shorter comes first; equal texts give false, as a
    // strict order needs.
    if (at == a.size() || at == b.size()) return a.size() < b.size();
    // Back up to the start of the character that differs; both texts share the bytes before it.
    std::int32_t start = static_cast<std::int32_t>(at);
    U8_SET_CP_START(bytes_of(a), 0, start);
    std::int32_t i = start;
    std::int32_t j = start;
    UChar32 ca = 0;
    UChar32 cb = 0;
    U8_NEXT_OR_FFFD(bytes_of(a), i, length_of(a), ca);
    U8_NEXT_OR_FFFD(bytes_of(b), j, length_of(b), cb);
    // Byte order would put U+FFFD before U+10000, but their weights are 0x11FFFD and 0xD800, so
    // U+10000 comes first, as it does in UTF-16.
    if (ca != cb) return utf16_weight(ca) < utf16_weight(cb);
    // Ill-formed bytes both read as U+FFFD: fall back to the bytes for a strict order.
    return a.substr(static_cast<std::size_t>(start)) < b.substr(static_cast<std::size_t>(start));
}

std::size_t utf16_length(std::string_view text) {
    const auto* s = bytes_of(text);
    const std::int32_t length = length_of(text);
    std::size_t units = 0;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(s, i, length, c);
        // One unit up to U+FFFF and two above, so "a" followed by U+1F600 is five bytes but three
        // units.
        units += static_cast<std::size_t>(U16_LENGTH(c));
    }
    return units;
}

std::size_t prefix_within(std::string_view text, std::size_t max_bytes) {
    // Past this check the text is longer than max_bytes, so there is a byte at the cut for the
    // macros to read.
    if (text.size() <= max_bytes) return text.size();
    auto cut = static_cast<std::int32_t>(max_bytes);
    // The character starting at or before the cut is only kept when it ends by the cut.
    U8_SET_CP_START(bytes_of(text), 0, cut);
    std::int32_t next = cut;
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(bytes_of(text), next, length_of(text), c);
    // For "a" followed by a two-byte letter and a limit of 2, the cut falls inside the letter and
    // moves back to 1; the letter ends at 3, so the result is 1. The result is 0 when even the
    // first character does not fit.
    return static_cast<std::size_t>(static_cast<std::size_t>(next) <= max_bytes ? next : cut);
}

}  // namespace tundro::unicode
