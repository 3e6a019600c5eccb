// Wall-clock time: RFC 3339 reading (any offset) and writing (UTC), and Unix seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Microseconds cover years 0000-9999 with room to spare (nanoseconds would not).
using SysTime = std::chrono::sys_time<std::chrono::microseconds>;

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)": 'T' and 'Z' in either case, a
// fraction of any length (digits past microseconds are dropped), second 60 for a leap second.
// The whole text must match; a wrong field, a day the month lacks or an offset out of range
// gives nullopt.
std::optional<SysTime> parse_rfc3339(std::string_view text);

// parse_rfc3339 as whole Unix seconds: the second in which the instant lies (floor, also
// before 1970).
std::optional<std::int64_t> parse_rfc3339_unix(std::string_view text);

// How the UTC offset is written.
enum class UtcSuffix { z, plus_zero };  // "Z" or "+00:00"

// "YYYY-MM-DDTHH:MM:SSZ" (or "+00:00"), the fraction of a second dropped; nullopt when the
// year is outside 0000-9999.
std::optional<std::string> format_rfc3339(SysTime time, UtcSuffix suffix = UtcSuffix::z);

// As format_rfc3339 with six digits of microseconds: "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::optional<std::string> format_rfc3339_micros(SysTime time, UtcSuffix suffix = UtcSuffix::z);

// Whole Unix seconds of a time (floor).
std::int64_t to_unix(SysTime time);
SysTime from_unix(std::int64_t seconds);

// The system clock in whole Unix seconds.
std::int64_t unix_now();

}  // namespace base
