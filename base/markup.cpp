/*
 * Escapes text for markup in one pass over the input, so the '&' of an entity just written is not
 * escaped again. Text that is already escaped does change: "&lt;" becomes "&amp;lt;".
 */
#include "base/markup.h"

namespace base {

std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace base
