/*
 * Turns the comma-separated option string into an Options, starting from the struct's defaults and
 * overwriting fields as keys are met. Items are taken left to right, so of a repeated key, or of
 * soft and hard, the last one wins. The first bad value ends the parse with an error quoting that
 * item, and no partial result is returned. The time limit of a call is then worked out from the
 * parsed fields.
 */
#include "mount/options.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace tundro::mount {
namespace {

// Takes unsigned decimal digits only: a sign, a space or trailing text fails. Parsing in 64 bits
// before the range check makes 65536 for a 16-bit port an error instead of wrapping to 0. On
// failure `out` keeps its value.
template <typename T>
bool parse_number(std::string_view text, T& out) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || text.empty()) return false;
    if (value > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(value);
    return true;
}

}  // namespace

std::expected<Options, std::string> parse_options(std::string_view text) {
    Options options;
    bool mountport_given = false;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        // The last item has no comma after it, so the rest becomes empty and ends the loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        const auto key = item.substr(0, eq);
        const auto value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        const auto bad = [&] { return std::unexpected(fmt::format("bad mount option: {}", item)); };
        std::uint32_t n = 0;
        if (key == "vers") {
            if (value != "3") return bad();
        } else if (key == "port") {
            if (!parse_number(value, options.port) || options.port == 0) return bad();
        } else if (key == "mountport") {
            if (!parse_number(value, options.mountport)) return bad();
            mountport_given = true;
        } else if (key == "rsize" || key == "wsize") {
            // Below one page nothing works; FUSE caps requests at its own limits anyway.
            if (!parse_number(value, n) || n < 4096) return bad();
            (key == "rsize" ? options.rsize : options.wsize) = n;
        } else if (key == "readahead") {
            if (!parse_number(value, options.readahead)) return bad();
        } else if (key == "timeo") {
            if (!parse_number(value, n) || n == 0) return bad();
            // Given in tenths of a second: timeo=60 becomes 6000 ms. Widened first, since a large
            // n times 100 would overflow 32 bits.
            options.timeo = std::chrono::milliseconds(std::uint64_t{n} * 100);
        } else if (key == "retrans") {
            if (!parse_number(value, options.retrans)) return bad();
        } else if (key == "deadtimeout") {
            if (!parse_number(value, n) || n == 0) return bad();
            options.deadtimeout = std::chrono::seconds(n);
        } else if (key == "actimeo") {
            if (!parse_number(value, n)) return bad();
            options.actimeo = std::chrono::seconds(n);
        } else if (key == "nonegnamecache") {
            options.negative_cache = false;
        } else if (key == "soft") {
            options.soft = true;
        } else if (key == "hard") {
            options.soft = false;
        } else if (key == "ro") {
            options.read_only = true;
        } else if (key == "rw") {
            options.read_only = false;
        } else if (key == "tcp") {
            // The only transport.
        } else {
            options.ignored.emplace_back(item);
        }
    }
    // Settled after the loop because port may follow other options: port=3049 alone sets both to
    // 3049.
    if (!mountport_given) options.mountport = options.port;
    return options;
}

std::chrono::milliseconds call_limit(const Options& options) {
    // With the defaults, soft gives 6000 ms * (2 + 1) = 18000 ms, hard 15000 ms.
    if (options.soft) return options.timeo * (options.retrans + 1);
    return std::chrono::duration_cast<std::chrono::milliseconds>(options.deadtimeout);
}

}  // namespace tundro::mount
