/*
 * Cleans up and checks email addresses given as UTF-8. is_email judges the form that
 * normalize_email returns, trimmed and lower-cased, so a caller that stores an address should
 * store that form as well. White space is Unicode's, not just the ASCII kind.
 */
#include "send/email.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tundro::send {
namespace {

bool white(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Byte offsets of the text without leading and trailing white space. Ill-formed bytes count
// as non-white.
std::string_view trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // U8_NEXT sets c below zero for ill-formed bytes. begin moves only past white space, so it
        // stays on the first byte to keep.
        if (c < 0 || !white(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c = 0;
        // begin is the lower limit, so the backward scan cannot run into what the first loop
        // removed.
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !white(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool has_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && white(c)) return true;
    }
    return false;
}

bool ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    return std::string(trimmed(text));
}

std::string normalize_email(std::string_view text) {
    const auto kept = trimmed(text);
    // Plain ASCII needs no ICU, and lowering A to Z gives the same result as the root locale.
    if (ascii(kept)) {
        std::string out(kept);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // Full lower-casing (final sigma, one-to-many mappings) needs ICU; the root locale keeps
    // it free of the user's language.
    auto unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(kept.data(), static_cast<int32_t>(kept.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool is_email(std::string_view text) {
    const auto email = normalize_email(text);
    // The limit counts bytes after trimming, so surrounding spaces do not use it up.
    if (email.size() > 320 || has_white_space(email)) return false;
    const auto at = email.find('@');
    if (at == std::string::npos || at == 0) return false;
    const std::string_view domain = std::string_view(email).substr(at + 1);
    if (domain.find('@') != std::string_view::npos) return false;
    const auto dot = domain.find('.');
    return dot != std::string_view::npos && dot != 0 && dot + 1 != domain.size();
}

}  // namespace tundro::send
