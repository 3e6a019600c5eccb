/*
 * Turns a list of words into one call on the mount tools or one refusal text. The first word picks
 * the branch and the rest go into an Args, whose readers find a flag's value through after() and
 * check numbers with unsigned_decimal(). Values are read one at a time and the first refusal ends
 * the run, so a tool is called only once its arguments have all been read.
 */
#include "drive/helper/command_line.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace tundro::helper {
namespace {

constexpr std::string_view kSpike =
    "build with --profile drive-bench (or debug): the spike opens mock links only";
constexpr std::string_view kUsage = "tundro-drive serve|mount|unmount|direct \u2026";

// An optional "+", then one or more ASCII digits and nothing else, at most `max`.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // A lone "+" ends up here too, since the sign is already gone.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rearranged from value * 10 + digit > max so that nothing overflows before the check; max
        // must be at least 9, or the subtraction wraps. With max 65535, "65535" reaches value 6553
        // and digit 5, and (65535 - 5) / 10 is 6553, so it passes; for "65536" the bound is (65535
        // - 6) / 10 = 6552 and it is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

const std::string* Args::after(std::string_view flag) const {
    for (std::size_t i = 0; i < args_.size(); ++i) {
        // The pointer leads into args_ and is good only while this Args lives.
        if (args_[i] == flag) return i + 1 < args_.size() ? &args_[i + 1] : nullptr;
    }
    return nullptr;
}

std::expected<std::string, Refusal> Args::need(std::string_view flag) const {
    if (const std::string* value = after(flag)) return *value;
    return std::unexpected(Refusal{fmt::format("{} is needed", flag)});
}

std::expected<std::uint64_t, Refusal> Args::num(std::string_view flag, std::uint64_t fallback,
                                                std::uint64_t max) const {
    const std::string* value = after(flag);
    if (value == nullptr) return fallback;
    if (auto n = unsigned_decimal(*value, max)) return *n;
    return std::unexpected(Refusal{fmt::format("{} is a number", flag)});
}

std::expected<std::uint16_t, Refusal> Args::num16(std::string_view flag,
                                                  std::uint16_t fallback) const {
    auto n = num(flag, fallback, std::numeric_limits<std::uint16_t>::max());
    if (!n) return std::unexpected(n.error());
    // The limit given to num() makes this narrowing lossless.
    return static_cast<std::uint16_t>(*n);
}

std::expected<std::uint32_t, Refusal> Args::num32(std::string_view flag,
                                                  std::uint32_t fallback) const {
    auto n = num(flag, fallback, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(*n);
}

std::expected<MountOpts, Refusal> mount_opts(const Args& args) {
    MountOpts out;
    // Each pair ties a flag to a pointer into `out`, so the default in MountOpts doubles as the
    // fallback and an absent flag leaves its field unchanged.
    for (auto [flag, field] :
         {std::pair{"--readahead", &out.readahead}, std::pair{"--timeo", &out.timeo},
          std::pair{"--retrans", &out.retrans}, std::pair{"--deadtimeout", &out.deadtimeout}}) {
        auto value = args.num32(flag, *field);
        if (!value) return std::unexpected(value.error());
        *field = *value;
    }
    // need() refuses a missing flag; here that refusal is swapped for an empty string, which makes
    // the flag optional.
    out.extra = args.need("--mount-extra").value_or("");
    return out;
}

std::expected<std::string, Refusal> run_subcommand(std::span<const std::string> words,
                                                   const MountTools& tools) {
    const std::string& word = words.front();
    const Args args(std::vector<std::string>(words.begin() + 1, words.end()));
    if (word == "mount") {
        auto at = args.need("--at");
        if (!at) return std::unexpected(at.error());
        auto port = args.num16("--port", 0);
        if (!port) return std::unexpected(port.error());
        auto options = mount_opts(args);
        if (!options) return std::unexpected(options.error());
        if (auto done = tools.mount(*port, *at, *options); !done) {
            return std::unexpected(Refusal{done.error()});
        }
        return fmt::format("mounted at {}\n", *at);
    }
    if (word == "unmount") {
        auto at = args.need("--at");
        if (!at) return std::unexpected(at.error());
        if (auto done = tools.unmount(*at); !done) return std::unexpected(Refusal{done.error()});
        return std::string("unmounted\n");
    }
    if (word == "serve") {
        // A missing --cache is reported ahead of the general refusal, so the two cases give
        // different texts.
        if (auto cache = args.need("--cache"); !cache) return std::unexpected(cache.error());
        return std::unexpected(Refusal{std::string(kSpike)});
    }
    if (word == "direct") return std::unexpected(Refusal{std::string(kSpike)});
    return std::unexpected(Refusal{std::string(kUsage)});
}

}  // namespace tundro::helper
