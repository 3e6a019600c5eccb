/*
 * Trims and lower-cases an address, then judges its shape on that normalised copy, so padding or
 * capitals in the input don't change the verdict.
 */
#include "engine/send/email.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/text/unicode_text.h"

namespace tundro::send {
namespace {

bool has_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // Moves i past one whole code point and yields U+FFFD for malformed bytes, so broken UTF-8
        // can't stall the loop.
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        if (u_isUWhiteSpace(c)) return true;
    }
    return false;
}

}  // namespace

std::string normalize_email(std::string_view text) {
    return unicode::to_lower(unicode::trim_white_space(text));
}

bool is_email(std::string_view text) {
    const auto email = normalize_email(text);
    if (email.size() > 320 || has_white_space(email)) return false;
    const auto at = email.find('@');
    if (at == std::string::npos || at == 0) return false;
    const std::string_view domain = std::string_view(email).substr(at + 1);
    if (domain.find('@') != std::string_view::npos) return false;
    const auto dot = domain.find('.');
    return dot != std::string_view::npos && dot != 0 && dot + 1 != domain.size();
}

}  // namespace tundro::send
