// Unicode text operations on UTF-8 strings, through ICU: NFC, full lower-casing, the
// White_Space property, UTF-16 ordering and character-boundary cuts. Ill-formed UTF-8 is read
// as U+FFFD wherever characters are decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tundro::unicode {

// Normalization Form C (canonical only; never the compatibility forms).
std::string nfc(std::string_view text);

// The full lower-case mapping of the whole text (context-sensitive, language-neutral).
std::string to_lower(std::string_view text);

// The text without White_Space characters at either end (a view into the argument).
std::string_view trim_white_space(std::string_view text);

// (first name, last name): the text split at its first White_Space character, each part
// trimmed; no white space inside leaves the last name empty.
std::pair<std::string, std::string> split_name(std::string_view full_name);

// Strict ordering of two texts as sequences of UTF-16 code units.
bool utf16_less(std::string_view a, std::string_view b);

// Number of UTF-16 code units of the text.
std::size_t utf16_length(std::string_view text);

// Length of the longest prefix of whole characters that is at most max_bytes long.
std::size_t prefix_within(std::string_view text, std::size_t max_bytes);

// True when every byte is ASCII.
bool is_ascii(std::string_view text);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_utf8(std::string_view text);

}  // namespace tundro::unicode
