/*
 * Converts between RFC 3339 text, microsecond time points and whole Unix seconds, keeping no
 * state. Parsing checks the fixed date and time columns first, then walks a position over the
 * optional fraction and the offset, which must end exactly at the end of the text. Both writers
 * share one formatter. Seconds are rounded down throughout, so times before 1970 follow the same
 * rule as later ones.
 */
#include "base/time.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace base {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    // Text too short for the field is refused before any character is read, so callers may probe
    // fixed columns without checking the length.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool at(std::string_view text, std::size_t pos, char c) {
    return pos < text.size() && text[pos] == c;
}

}  // namespace

std::optional<SysTime> parse_rfc3339(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS is 19 fixed characters.
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !at(text, 4, '-') ||
        !at(text, 7, '-') || !(at(text, 10, 'T') || at(text, 10, 't')) || !at(text, 13, ':') ||
        !at(text, 16, ':')) {
        return std::nullopt;
    }
    const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                   date::day{static_cast<unsigned>(*day)}};
    // digits gives no negative values, so only upper bounds are tested. ok() knows month lengths
    // and leap years. Second 60 passes in any minute.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    std::size_t pos = 19;
    microseconds fraction{0};
    if (at(text, pos, '.')) {
        ++pos;
        const std::size_t start = pos;
        long long micros = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the sixth are consumed but not added, which also keeps a very long
            // fraction from overflowing micros.
            if (pos - start < 6) micros = micros * 10 + (text[pos] - '0');
            ++pos;
        }
        const std::size_t count = pos - start;
        if (count == 0) return std::nullopt;
        // Scales a short fraction up to microseconds: ".5" gives 5 with count 1, and five
        // multiplications make it 500000.
        for (std::size_t i = count; i < 6; ++i)
            micros *= 10;
        fraction = microseconds{micros};
    }

    seconds offset{0};
    if (at(text, pos, 'Z') || at(text, pos, 'z')) {
        ++pos;
    } else if (at(text, pos, '+') || at(text, pos, '-')) {
        const bool east = text[pos] == '+';
        const auto off_hour = digits(text, pos + 1, 2);
        const auto off_minute = digits(text, pos + 4, 2);
        if (!off_hour || !off_minute || !at(text, pos + 3, ':') || *off_hour > 23 ||
            *off_minute > 59) {
            return std::nullopt;
        }
        offset = hours{*off_hour} + minutes{*off_minute};
        if (!east) offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Rejects leftovers such as the Z in "+01:00Z".
    if (pos != text.size()) return std::nullopt;

    // A leap second (60) lands on the first second of the next minute.
    const auto local = date::sys_days{ymd} + hours{*hour} + minutes{*minute} + seconds{*second};
    // Local time is UTC plus the offset, so the offset is subtracted: 10:05 at +01:00 is 09:05
    // UTC. The fraction always counts forward, so 23:59:59.5 on the last day of 1969 becomes -1
    // second plus 500000 microseconds.
    return SysTime{std::chrono::duration_cast<microseconds>(local.time_since_epoch() - offset)} +
           fraction;
}

std::optional<std::int64_t> parse_rfc3339_unix(std::string_view text) {
    const auto time = parse_rfc3339(text);
    if (!time) return std::nullopt;
    return to_unix(*time);
}

namespace {

std::optional<std::string> format(SysTime time, bool micros, UtcSuffix suffix) {
    // Flooring to the day keeps the remainder from 0 to just under 24 hours. For -1 microsecond
    // the day is -1 and the remainder 23:59:59.999999; truncating would give day 0 and a negative
    // time of day.
    const auto day = std::chrono::floor<days>(time);
    const date::year_month_day ymd{date::sys_days{day.time_since_epoch()}};
    // Parsed input can end here too: 9999-12-31T23:59:59-01:00 is accepted and lies in year 10000
    // in UTC.
    if (ymd.year() < date::year{0} || ymd.year() > date::year{9999}) return std::nullopt;
    const date::hh_mm_ss clock{std::chrono::floor<microseconds>(time - day)};
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    if (micros) fmt::format_to(std::back_inserter(out), ".{:06}", clock.subseconds().count());
    out.append(suffix == UtcSuffix::z ? "Z" : "+00:00");
    return out;
}

}  // namespace

std::optional<std::string> format_rfc3339(SysTime time, UtcSuffix suffix) {
    return format(time, false, suffix);
}

std::optional<std::string> format_rfc3339_micros(SysTime time, UtcSuffix suffix) {
    return format(time, true, suffix);
}

std::int64_t to_unix(SysTime time) {
    return std::chrono::floor<seconds>(time).time_since_epoch().count();
}

SysTime from_unix(std::int64_t unix_seconds) {
    // Saturate rather than overflow: such instants are far outside what can be written anyway.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    // Going to microseconds multiplies by 1,000,000, which fits for up to 9,223,372,036,854
    // seconds on either side of zero.
    return SysTime{seconds{std::clamp(unix_seconds, -limit, limit)}};
}

std::int64_t unix_now() {
    return std::chrono::floor<seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

}  // namespace base
