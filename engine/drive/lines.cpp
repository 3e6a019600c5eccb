/*
 * Copies text while replacing broken UTF-8. utf8_lossy asks sequence about the front of what is
 * left, and the sign of the answer says whether to keep those bytes or put one replacement in
 * their place.
 */
#include "engine/drive/lines.h"

namespace tundro::drive {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
}

// Length of the well-formed sequence at the start of s, or of its maximal ill-formed prefix
// (negated, at least 1).
int sequence(std::string_view s) {
    // Reads s[0] unchecked, so s must not be empty; the loop in utf8_lossy sees to that.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    int need = 0;
    // Bounds of the second byte. The narrower ones below shut out overlong forms (after E0 and
    // F0), surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (in(b0, 0xC2, 0xDF)) {
        need = 1;
    } else if (in(b0, 0xE0, 0xEF)) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (in(b0, 0xF0, 0xF4)) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
        // The offending byte is not counted: E2 82 41 gives -2, so one replacement is written and
        // the 41 is read afresh as "A".
        if (!in(c, lo, hi)) return -i;
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const int n = sequence(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            out.append(kReplacement);
            bytes.remove_prefix(static_cast<std::size_t>(-n));
        }
    }
    return out;
}

}  // namespace tundro::drive
