/*
 * Turns a directive string into a filter, keeps one filter for the whole process, and writes the
 * events it admits. install_trace replaces or clears the filter under a lock, and trace_admits
 * reads it under the same lock. trace asks trace_admits first, then redacts and logs with the lock
 * already released. Until a filter is installed, nothing is written.
 */
#include "drive/helper/trace.h"

#include <array>

#include "base/guarded.h"
#include "base/log.h"

namespace tundro::helper {
namespace {

// The order must match the Level enum: level_named turns an index into a Level, and trace turns a
// Level back into an index.
constexpr std::array<std::string_view, 5> kLevels = {"error", "warn", "info", "debug", "trace"};

std::optional<Level> level_named(std::string_view word) {
    for (std::size_t i = 0; i < kLevels.size(); ++i) {
        if (word == kLevels[i]) return static_cast<Level>(i);
    }
    return std::nullopt;
}

// Strips spaces only, not tabs. For " http " first is 1 and the last non-space is 4, so the length
// is 4.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        // The smallest value that needs this many bytes. Anything lower is an overlong form: C0 80
        // decodes to 0, below 0x80, and is refused.
        char32_t min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000;
        } else {
            return false;
        }
        // i + extra is the index of the last byte needed, so a sequence cut off by the end of the
        // text fails before it is read.
        if (i + extra >= text.size()) return false;
        // Keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 extra bytes. C3 A9 gives 3,
        // then (3 << 6) | 0x29 = 0xE9.
        char32_t scalar = c & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            scalar = (scalar << 6) | (next & 0x3F);
        }
        if (scalar < min || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

base::Guarded<std::optional<TraceFilter>> installed;

}  // namespace

TraceFilter TraceFilter::parse(std::string_view directives) {
    TraceFilter filter;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        const std::string_view word = trim(directives.substr(0, comma));
        // Moves past the word before any continue below, so the loop ends even on empty words.
        directives =
            comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (word.empty()) continue;
        const auto equals = word.find('=');
        if (equals == std::string_view::npos) {
            // A bare word is tried as a level first; otherwise it is taken as a source name. A
            // later directive for the same target replaces the earlier one.
            if (auto level = level_named(word)) {
                filter.all_ = level;
            } else {
                filter.sources_[std::string(word)] = Level::trace;
            }
            continue;
        }
        if (auto level = level_named(trim(word.substr(equals + 1)))) {
            filter.sources_[std::string(trim(word.substr(0, equals)))] = *level;
        }
    }
    return filter;
}

bool TraceFilter::admits(std::string_view source, Level level) const {
    // The source's own entry decides alone, even when it is stricter: "debug,nfs=warn" refuses nfs
    // at info. Lower Level values are more severe, hence <=.
    if (const auto it = sources_.find(source); it != sources_.end()) return level <= it->second;
    return all_ && level <= *all_;
}

void install_trace(const char* value) {
    auto filter = installed.lock();
    // The null test must come first, since a string_view can't be made from a null pointer.
    if (value == nullptr || !valid_utf8(value)) {
        filter->reset();
        return;
    }
    *filter = TraceFilter::parse(value);
}

bool trace_admits(std::string_view source, Level level) {
    const auto filter = installed.lock();
    return filter->has_value() && (*filter)->admits(source, level);
}

void trace(std::string_view source, Level level, std::string_view text) {
    if (!trace_admits(source, level)) return;
    base::log("{} {}: {}", kLevels[static_cast<std::size_t>(level)], source,
              base::redact_urls_in(text));
}

}  // namespace tundro::helper
