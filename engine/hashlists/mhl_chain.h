// The chain file of a hash-list folder: one record per generation (sequence number, file name,
// C4 identifier), written exactly and read tolerantly, plus the XML escaping both files use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tundro::mhl {

inline constexpr std::string_view chain_file_name = "ascmhl_chain.xml";
inline constexpr std::string_view chain_namespace = "urn:ASC:MHL:DIRECTORY:v2.0";
// Highest sequence number the reader accepts (2^53 - 1).
inline constexpr std::uint64_t max_sequence = 9007199254740991ULL;

struct MhlChainEntry {
    std::uint64_t sequence = 0;
    std::string path;
    std::string c4;
    bool operator==(const MhlChainEntry&) const = default;
};

// The chain file's text: records in ascending sequence (stable), one line feed at the end.
std::string build_chain(std::span<const MhlChainEntry> entries);

// Every record that can be recognised, in the order of the text; damaged blocks are skipped.
std::vector<MhlChainEntry> parse_chain(std::string_view text);

// Replaces the five named entities of base::escape_xml; anything else (numeric references too)
// stays as it is.
std::string unescape_xml(std::string_view text);

}  // namespace tundro::mhl
