/*
 * Decides from a name alone whether a file or folder is left out. skipped() tests prefixes first,
 * then lower-cases the name and looks it up whole in kNames and by its last extension in
 * kExtensions. skipped_path() applies that to each segment in turn and stops at the first match.
 * New table entries must be lower-case, or they would never match.
 */
#include "common/watch/skip.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <string>

namespace tundro::watch {
namespace {

// Exact names, lower-cased. "icon\r" is the Mac's custom folder icon file.
constexpr std::array<std::string_view, 11> kNames = {
    "icon\r",
    "thumbs.db",
    "desktop.ini",
    "cacheclip",
    "peak files",
    "media cache",
    "media cache files",
    "adobe premiere pro auto-save",
    "adobe after effects auto-save",
    "adobe premiere pro video previews",
    "adobe premiere pro audio previews",
};

// Extensions after the last ".", lower-cased; "orvelpart" is our own partial downloads.
constexpr std::array<std::string_view, 10> kExtensions = {
    "tmp", "temp", "cfa", "pek", "ims", "part", "partial", "download", "crdownload", "orvelpart",
};

// The cast matters where char is signed: bytes from 0x80 up would be negative and pass as ASCII.
bool ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full Unicode lower-casing; ASCII (the common case) needs no ICU, and its mapping is the same.
std::string lower(std::string_view name) {
    if (ascii(name)) {
        std::string out(name);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    std::string out;
    // The root locale keeps the result independent of the machine's language; Turkish rules, for
    // one, lower-case "I" differently.
    icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
    return std::ranges::find(list, text) != list.end();
}

}  // namespace

bool skipped(std::string_view name) {
    if (name.empty() || name.starts_with('.') || name.starts_with("~$")) return true;
    const std::string low = lower(name);
    if (one_of(low, kNames)) return true;
    // "clip.MOV.tmp" gives "tmp" and is skipped; "file." gives an empty extension and "tmp" has no
    // dot, so neither is.
    const auto dot = low.rfind('.');
    return dot != std::string::npos && one_of(std::string_view(low).substr(dot + 1), kExtensions);
}

bool skipped_path(std::string_view rel_path) {
    for (;;) {
        const auto slash = rel_path.find('/');
        // With no slash left, find() gives npos and substr() takes the whole rest. After
        // "a/b.mov/" that rest is empty, which counts as skipped.
        if (skipped(rel_path.substr(0, slash))) return true;
        if (slash == std::string_view::npos) return false;
        rel_path.remove_prefix(slash + 1);
    }
}

}  // namespace tundro::watch
