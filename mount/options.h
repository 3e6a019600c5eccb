// The option string the mount tool takes ("vers=3,tcp,port=P,mountport=P,...,rsize=N") and
// what each option means for a FUSE mount.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tundro::mount {

struct Options {
    std::uint16_t port = 2049;
    std::uint16_t mountport = 0;  // 0: the NFS port
    std::uint32_t rsize = 1048576;
    std::uint32_t wsize = 1048576;
    std::uint32_t readahead = 16;           // in rsize blocks
    std::chrono::milliseconds timeo{6000};  // one try of one call
    std::uint32_t retrans = 2;              // tries after the first
    std::chrono::seconds deadtimeout{15};
    std::chrono::seconds actimeo{60};  // attribute and entry cache time
    bool negative_cache = true;        // false with "nonegnamecache"
    bool soft = false;
    bool read_only = false;
    std::vector<std::string> ignored;  // options with no meaning here
};

// Parses "a,b=c,..."; an unknown option is kept in `ignored`, a known one with a bad value is
// an error naming it.
std::expected<Options, std::string> parse_options(std::string_view text);

// The longest a call may take before it fails: every try of a soft mount, or one deadtimeout.
std::chrono::milliseconds call_limit(const Options& options);

}  // namespace tundro::mount
