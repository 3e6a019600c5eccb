/*
 * Makes names from outside usable as file names and joins them below a root folder. Text is split
 * into segments and cleaned first; joining then checks the segments again without relying on that
 * cleaning, and create_dirs_inside adds the checks that need the disk, such as symbolic links.
 * Lengths are counted in bytes of UTF-8, and cuts leave room for a number or an extension.
 */
#include "engine/paths/paths.h"

#include <sys/stat.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "engine/text/unicode_text.h"

namespace tundro::paths {

namespace {

// Longest file name Linux file systems accept, in bytes.
constexpr std::size_t os_name_bytes = 255;

// Takes an unsigned char so that bytes from 0x80 up compare as large values, not negative ones.
// They are kept, which leaves multi-byte UTF-8 characters whole.
bool is_replaced(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return false;
    }
}

// The characters that JavaScript's trim() removes: its white space and line terminators, among
// them the no-break space and U+FEFF.
bool is_js_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Folds ASCII alone and does not depend on the locale, unlike std::tolower.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Besides \n and \r these are U+2028 and U+2029 in UTF-8, the four characters that "." does not
// match in a JavaScript regular expression.
bool has_line_terminator(std::string_view s) {
    return s.find_first_of("\n\r") != std::string_view::npos ||
           s.find("\xE2\x80\xA8") != std::string_view::npos ||
           s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// con, prn, aux, nul, com1-9 and lpt1-9, alone or followed by "." and a one-line rest.
bool is_device_name(std::string_view name) {
    if (name.size() < 3) return false;
    const std::string head{ascii_lower(name[0]), ascii_lower(name[1]), ascii_lower(name[2])};
    std::size_t stem = 0;
    if (head == "con" || head == "prn" || head == "aux" || head == "nul") {
        stem = 3;
    } else if ((head == "com" || head == "lpt") && name.size() >= 4 && name[3] >= '1' &&
               name[3] <= '9') {
        stem = 4;
    } else {
        return false;
    }
    // "con" and "com1.txt" are device names; "console" is not, as its fourth character is no dot,
    // and neither is "com0".
    if (name.size() == stem) return true;
    return name[stem] == '.' && !has_line_terminator(name.substr(stem + 1));
}

// Cuts an over-long name to max_name_bytes, keeping a short extension.
std::string cut_to_length(std::string name) {
    if (name.size() <= max_name_bytes) return name;
    std::string_view extension;
    const auto dot = name.rfind('.');
    // A dot at the start marks a hidden file, not an extension, so such a name is cut as a whole.
    if (dot != std::string::npos && dot != 0) {
        const std::string_view candidate = std::string_view(name).substr(dot);
        // The limit counts the dot and is in UTF-16 units, so an extension kept here takes at most
        // 48 bytes of UTF-8. A longer one is treated as part of the stem and may be cut away.
        if (unicode::utf16_length(candidate) <= 16) extension = candidate;
    }
    const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
    const std::size_t keep = unicode::prefix_within(stem, max_name_bytes - extension.size());
    std::string out(stem.substr(0, keep));
    out += extension;
    return out;
}

// stem + " (n)" + extension, with the stem (or, failing that, the whole name) cut on a character
// boundary so that the result followed by the partial suffix still fits in one file name.
std::string number_into(std::string_view name, std::size_t stem_size, std::uint32_t n) {
    const std::string mark = " (" + std::to_string(n) + ")";
    // For n = 2 the mark takes 4 bytes, which leaves 251 less the partial suffix for stem and
    // extension together. A longer number leaves less.
    const std::size_t budget = os_name_bytes - partial_suffix.size() - mark.size();
    std::string_view stem = name.substr(0, stem_size);
    std::string_view extension = name.substr(stem_size);
    if (name.size() > budget) {
        if (extension.size() < budget) {
            stem = stem.substr(0, unicode::prefix_within(stem, budget - extension.size()));
        } else {
            // The extension alone would fill the budget, so the name is cut as one piece and the
            // mark comes last.
            stem = name.substr(0, unicode::prefix_within(name, budget));
            extension = {};
        }
    }
    std::string out;
    out.reserve(stem.size() + mark.size() + extension.size());
    out += stem;
    out += mark;
    out += extension;
    return out;
}

bool is_ordinary_component(const std::filesystem::path& part) {
    const auto& text = part.native();
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

}  // namespace

std::string_view js_trim(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(s, next, length, c);
        // U8_NEXT gives a negative value for bytes that are not valid UTF-8. Trimming stops there
        // and leaves them in place.
        if (c < 0 || !is_js_space(static_cast<char32_t>(c))) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        // Bounded by `start`, so it does not step back into what the first loop removed. Text made
        // up of spaces alone ends that loop at `length`, and the result is empty.
        U8_PREV(s, start, previous, c);
        if (c < 0 || !is_js_space(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string safe_file_name(std::string_view name, std::string_view fallback) {
    // Normalizing comes first, so the replacement, the trimming and the length limit all work on
    // the bytes that end up in the name.
    std::string cleaned = unicode::nfc(name);
    std::ranges::replace_if(
        cleaned, [](char c) { return is_replaced(static_cast<unsigned char>(c)); }, '_');
    // Control characters are already "_" by now: a leading tab passed straight to this function
    // gives "_name", not "name".
    std::string_view kept = js_trim(cleaned);
    // Windows drops dots and spaces at the end of a name. "clip. ." becomes "clip", and "..."
    // becomes empty and takes the fallback.
    while (!kept.empty() && (kept.back() == '.' || kept.back() == ' '))
        kept.remove_suffix(1);

    std::string out;
    if (kept.empty()) {
        // An empty fallback asks for an empty answer when nothing is left of the name, so such a
        // caller has to check for it.
        if (fallback.empty()) return {};
        out = fallback;
    } else {
        out = kept;
    }
    // Comes before the cut, so that the added "_" counts towards the length limit: "con.txt"
    // becomes "_con.txt".
    if (is_device_name(out)) out.insert(out.begin(), '_');
    return cut_to_length(std::move(out));
}

std::expected<std::vector<std::string>, UnsafePath> safe_relative_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The bound includes path.size(), so an empty path or a trailing slash yields one last empty
    // piece, skipped below. Empty pieces also make an absolute path relative: "/a//./b\c" gives a,
    // b, c.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        const std::string_view piece = js_trim(path.substr(start, end - start));
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        // Refused, not resolved, and tested after trimming so that " .. " is caught as well.
        if (piece == "..") return std::unexpected(UnsafePath{});
        segments.push_back(safe_file_name(piece, "_"));
    }
    // A path such as "/" or "." names no file. Refusing it means that a successful answer holds at
    // least one segment, which the planners build on.
    if (segments.empty()) return std::unexpected(UnsafePath{});
    return segments;
}

// Works on the text alone and does not look at the disk, so links below the root are left to
// create_dirs_inside.
std::expected<std::filesystem::path, UnsafePath> safe_join(const std::filesystem::path& root,
                                                           std::span<const std::string> segments) {
    if (segments.empty()) return std::unexpected(UnsafePath{});
    std::filesystem::path joined = root;
    for (const std::string& segment : segments) {
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) {
            return std::unexpected(UnsafePath{});
        }
        const std::filesystem::path part(segment);
        if (std::distance(part.begin(), part.end()) != 1 || part.has_root_path() ||
            !is_ordinary_component(*part.begin())) {
            return std::unexpected(UnsafePath{});
        }
        joined /= part;
    }
    // What follows the root must be ordinary names only.
    const std::string& text = joined.native();
    if (!text.starts_with(root.native())) return std::unexpected(UnsafePath{});
    std::string_view tail = std::string_view(text).substr(root.native().size());
    // The separator added by the join belongs to neither side; left in, it would make the rest
    // look like an absolute path.
    while (!tail.empty() && tail.front() == '/')
        tail.remove_prefix(1);
    const std::filesystem::path rest(tail);
    if (rest.empty() || rest.has_root_path()) return std::unexpected(UnsafePath{});
    std::size_t count = 0;
    for (const auto& part : rest) {
        if (!is_ordinary_component(part)) return std::unexpected(UnsafePath{});
        ++count;
    }
    // One component for each segment: a different count would mean that a segment was split or
    // swallowed by the join.
    if (count != segments.size()) return std::unexpected(UnsafePath{});
    return joined;
}

std::expected<std::filesystem::path, IoError> create_dirs_inside(
    const std::filesystem::path& root, std::span<const std::string> segments) {
    // Checked before the first mkdir, so a refused path leaves no folders behind.
    auto target = safe_join(root, segments);
    if (!target) return std::unexpected(IoError::unsafe_path());
    std::filesystem::path current = root;
    // Stops before the last segment, which is the file's own name and is not created here. The
    // root is not created either, so mkdir fails if it is missing.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        current /= segments[i];
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) {
            if (errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
            if (::mkdir(current.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::unexpected(IoError::from_errno(errno));
            }
            continue;
        }
        if (S_ISDIR(status.st_mode)) continue;
        // Refused even when the link leads to a folder, since files written through it could land
        // outside the root.
        if (S_ISLNK(status.st_mode)) return std::unexpected(IoError::unsafe_path());
        return std::unexpected(
            IoError(std::errc::file_exists, "a file is where a folder should be"));
    }
    struct stat status {};
    // The file's own place may be empty or hold an ordinary file, but a link there would send the
    // write elsewhere.
    if (::lstat(target->c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        return std::unexpected(IoError::unsafe_path());
    }
    return *std::move(target);
}

std::string numbered(std::string_view name, std::uint32_t n) {
    // The number goes before the last dot: "a.tar.gz" gives "a.tar (2).gz", while ".env" has no
    // stem before its dot and gives ".env (2)".
    const auto dot = name.rfind('.');
    const std::size_t stem = (dot == std::string_view::npos || dot == 0) ? name.size() : dot;
    return number_into(name, stem, n);
}

std::string numbered_plain(std::string_view name, std::uint32_t n) {
    // Treats the whole name as the stem, so the number comes last: "a.txt" gives "a.txt (2)".
    return number_into(name, name.size(), n);
}

}  // namespace tundro::paths
