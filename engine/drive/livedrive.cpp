/*
 * Works out folder paths, ids, storage names and times for the Live drive logic. The functions
 * stand apart from each other, except that parse_time rests on the date reader above it, which
 * walks the text with one shared position. Input that doesn't fit gives an empty optional or a
 * fixed fallback, not an exception.
 */
#include "engine/drive/livedrive.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <unordered_map>

namespace tundro::drive {

// Climbs from each folder to its top ancestor and joins the names. With "Shots" (id f1) and "Day1"
// (id f2, parent f1), the result maps "Shots" to f1 and "Shots/Day1" to f2. When two folders come
// out with the same path, the later one in the list wins.
std::map<std::string, std::string> DriveTree::folder_ids() const {
    std::unordered_map<std::string, const TreeFolder*> by_id;
    for (const auto& f : folders)
        by_id[f.id] = &f;
    std::map<std::string, std::string> out;
    for (const auto& folder : folders) {
        std::vector<const std::string*> names{&folder.name};
        const TreeFolder* current = &folder;
        int steps = 0;
        while (current->parent_id) {
            const auto it = by_id.find(*current->parent_id);
            // A parent that isn't in the list ends the climb, so the path starts at the highest
            // folder known.
            if (it == by_id.end()) break;
            current = it->second;
            names.push_back(&current->name);
            // Steps are counted only while there is a further parent. A folder that is its own
            // parent therefore stops after 65 added names, instead of looping forever.
            if (current->parent_id && ++steps == 65) break;
        }
        std::string path;
        // The names were gathered from the folder upwards, so they are joined in reverse.
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!path.empty()) path.push_back('/');
            path += **it;
        }
        out[path] = folder.id;
    }
    return out;
}

namespace livedrive {
namespace {

bool ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t& pos, int n) {
    // Checked up front so that the loop can index without a test. After a failure pos may have
    // moved, which is harmless because the callers give up at once.
    if (pos + static_cast<std::size_t>(n) > s.size()) return std::nullopt;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const char c = s[pos++];
        if (!ascii_digit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Moves pos only on a match.
bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// Reads the parts from left to right, each starting where the last one ended, and checks their
// ranges once the whole text is read. The zone is required, as without it the moment is not known.
std::optional<std::int64_t> rfc3339(std::string_view s) {
    using namespace std::chrono;
    std::size_t pos = 0;
    const auto y = digits(s, pos, 4);
    if (!y || !expect(s, pos, '-')) return std::nullopt;
    const auto mo = digits(s, pos, 2);
    if (!mo || !expect(s, pos, '-')) return std::nullopt;
    const auto d = digits(s, pos, 2);
    if (!d || pos >= s.size()) return std::nullopt;
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    ++pos;
    const auto h = digits(s, pos, 2);
    if (!h || !expect(s, pos, ':')) return std::nullopt;
    const auto mi = digits(s, pos, 2);
    if (!mi || !expect(s, pos, ':')) return std::nullopt;
    auto sec = digits(s, pos, 2);
    if (!sec) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const auto start = pos;
        while (pos < s.size() && ascii_digit(s[pos]))
            ++pos;
        // A point needs at least one digit after it. The fraction itself is dropped, so "05.9"
        // counts as second 5.
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        const auto oh = digits(s, pos, 2);
        if (!oh || !expect(s, pos, ':')) return std::nullopt;
        const auto om = digits(s, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = sign * (*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    // Text after the zone makes the whole value unreadable.
    if (pos != s.size()) return std::nullopt;
    const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                              day(static_cast<unsigned>(*d))};
    // date.ok() knows month lengths and leap years, so 2023-02-29 is refused here, before the date
    // is turned into days.
    if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
    // A leap second lies within the last second of its minute.
    if (*sec == 60) sec = 59;
    const auto days = sys_days(date).time_since_epoch().count();
    // The offset is how far local time is ahead of UTC, so it is taken away:
    // 1970-01-02T01:00:00+01:00 is 86400 + 3600 - 3600 = 86400.
    return static_cast<std::int64_t>(days) * 86400 + *h * 3600 + *mi * 60 + *sec - offset;
}

}  // namespace

std::string new_device_id() {
    std::array<unsigned char, 16> bytes{};
    // RAND_bytes reports success with 1 alone; both 0 and -1 mean the bytes can't be used.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The system's generator as a fallback; still no time, counter or machine data.
        std::random_device rd;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rd());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const auto b : bytes) {
        // High half first, so the byte 0x4F becomes "4f" and 16 bytes give 32 digits.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

// For example, "Böb 1.mov" becomes "B_b_1.mov": the two bytes of "ö" give one '_', and so does the
// space.
std::string key_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            const char a = static_cast<char>(c);
            out.push_back(
                ascii_alpha(a) || ascii_digit(a) || a == '.' || a == '-' || a == '_' ? a : '_');
            ++i;
            continue;
        }
        // One '_' per character: skip its continuation bytes.
        out.push_back('_');
        ++i;
        while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80)
            ++i;
    }
    const auto first = out.find_first_not_of('_');
    // Reached for an empty name and for one made only of replaced characters or '_'.
    if (first == std::string::npos) return "file";
    const auto last = out.find_last_not_of('_');
    out = out.substr(first, last - first + 1);
    // Only ASCII is left by now, so the cut can't split a character.
    if (out.size() > 180) out.resize(180);
    return out;
}

std::optional<std::string> package_of(std::string_view path) {
    static constexpr std::array<std::string_view, 8> kSuffixes{
        ".fcpbundle", ".fcpxbundle", ".fcpproject",    ".motn",
        ".band",      ".logicx",     ".photoslibrary", ".imovielibrary"};
    std::vector<std::string_view> pieces;
    for (std::size_t begin = 0;;) {
        const auto slash = path.find('/', begin);
        // For the last piece slash is npos, and substr shortens the oversized count to the end of
        // the path.
        pieces.push_back(path.substr(begin, slash - begin));
        if (slash == std::string_view::npos) break;
        begin = slash + 1;
    }
    // Goes from the end so that the innermost package wins. Case is ignored in the test but kept
    // in the result: "Edits/Show.FCPBUNDLE/a.mov" gives "Show.FCPBUNDLE", the piece's name and not
    // its path.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->empty()) continue;
        std::string lower(*it);
        for (auto& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        for (const auto suffix : kSuffixes) {
            if (lower.ends_with(suffix)) return std::string(*it);
        }
    }
    return std::nullopt;
}

// The result 0 can also be a real time, the first second of 1970, so it doesn't prove that the
// text was unreadable.
std::int64_t parse_time(const std::optional<std::string>& text) {
    if (!text) return 0;
    return rfc3339(*text).value_or(0);
}

std::uint64_t now_unix() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Without the test a negative count would turn into a huge unsigned number.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::int64_t> whole_seconds(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    // Must come before the test below, as is_number_integer is true for unsigned numbers too. Here
    // 9223372036854775808, one above INT64_MAX, gives nothing instead of wrapping to a negative
    // value. A number with a fraction part, even 1.0, passes neither test.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace livedrive
}  // namespace tundro::drive
