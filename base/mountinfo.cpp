/*
 * Turns the text of a Linux mountinfo file into entries of mount point and file system type. Each
 * line is split at white space first and the path decoded afterwards, since a decoded space would
 * otherwise split it.
 */
#include "base/mountinfo.h"

#include <algorithm>
#include <sstream>

namespace base {
namespace {

// The kernel writes space, tab, newline and backslash in a path as three octal digits.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // "\040" gives 0*64 + 4*8 + 0 = 32, a space. A first digit of at most 3 keeps the result
        // within a byte; anything else stays as written.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

std::vector<MountEntry> mountinfo_entries(std::string_view mountinfo) {
    std::vector<MountEntry> out;
    std::istringstream lines{std::string(mountinfo)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string f; fields >> f;)
            parts.push_back(std::move(f));
        // id parent dev root point options [optional…] - fstype source super-options
        if (parts.size() < 5) continue;
        // The number of optional fields varies, so the type is found by the dash. Without one the
        // entry is kept with an empty type.
        const auto dash = std::find(parts.begin() + 5, parts.end(), "-");
        out.push_back({unescaped(parts[4]), dash != parts.end() && dash + 1 != parts.end()
                                                ? *(dash + 1)
                                                : std::string()});
    }
    return out;
}

}  // namespace base
