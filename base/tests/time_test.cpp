/*
 * Checks the RFC 3339 reader and writers and the Unix-second conversions against fixed expected
 * values. Accepted texts run through a table: each is parsed, compared as whole seconds plus
 * microseconds, written in UTC and parsed again, so reader and writer also check each other. A
 * second list must be refused by both parsers. The remaining tests cover the suffixes, the year
 * limits, rounding down before 1970 and the system clock.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace base {
namespace {

using std::chrono::microseconds;

TEST(Rfc3339, ParsesOffsetsAndFractions) {
    struct Case {
        std::string_view text;
        std::int64_t unix_seconds;
        std::int64_t micros;   // within the second
        std::string_view utc;  // format_rfc3339_micros of the result
    };
    // An offset is subtracted to reach UTC, so 00:10 at +23:59 becomes 00:11 on the day before,
    // and 10:05 at -00:30 becomes 10:35. The twelve-digit fraction keeps its first six digits,
    // 123456.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00.000000Z"},
        {"2025-03-07T10:05:00+01:00", 1741338300, 0, "2025-03-07T09:05:00.000000Z"},
        {"2025-03-07t10:05:00z", 1741341900, 0, "2025-03-07T10:05:00.000000Z"},
        {"2025-03-07T10:05:00-00:30", 1741343700, 0, "2025-03-07T10:35:00.000000Z"},
        {"2025-03-07T00:10:00+23:59", 1741219860, 0, "2025-03-06T00:11:00.000000Z"},
        {"2025-03-07T10:05:00.5Z", 1741341900, 500000, "2025-03-07T10:05:00.500000Z"},
        {"2025-03-07T10:05:00.123456789123Z", 1741341900, 123456, "2025-03-07T10:05:00.123456Z"},
        {"2025-03-07T10:05:00.000001+00:00", 1741341900, 1, "2025-03-07T10:05:00.000001Z"},
        // Before 1970 the whole second is the one in which the instant lies.
        {"1969-12-31T23:59:59.5Z", -1, 500000, "1969-12-31T23:59:59.500000Z"},
        {"2024-02-29T12:00:00Z", 1709208000, 0, "2024-02-29T12:00:00.000000Z"},
        {"2000-02-29T00:00:00Z", 951782400, 0, "2000-02-29T00:00:00.000000Z"},
        // A leap second lands on the next minute's first second.
        {"2016-12-31T23:59:60Z", 1483228800, 0, "2017-01-01T00:00:00.000000Z"},
        {"0000-01-01T00:00:00Z", -62167219200, 0, "0000-01-01T00:00:00.000000Z"},
        {"9999-12-31T23:59:59.999999Z", 253402300799, 999999, "9999-12-31T23:59:59.999999Z"},
        {"2025-01-01T00:30:00+01:00", 1735687800, 0, "2024-12-31T23:30:00.000000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = parse_rfc3339(c.text);
        // The lines below dereference t, so a failed parse has to end the test here; the trace
        // names the text that failed.
        ASSERT_TRUE(t);
        EXPECT_EQ(to_unix(*t), c.unix_seconds);
        EXPECT_EQ(parse_rfc3339_unix(c.text), c.unix_seconds);
        // Subtracting the floored second leaves 0 to 999999 even before 1970: half a second before
        // the epoch is -1 second plus 500000 microseconds.
        EXPECT_EQ((*t - from_unix(c.unix_seconds)).count(), c.micros);
        EXPECT_EQ(format_rfc3339_micros(*t), c.utc);
        // What we write reads back as the same instant.
        EXPECT_EQ(parse_rfc3339(format_rfc3339_micros(*t).value()), t);
        EXPECT_EQ(parse_rfc3339_unix(format_rfc3339(*t).value()), c.unix_seconds);
    }
}

TEST(Rfc3339, RejectsMalformed) {
    // 1900 is no leap year although 4 divides it, so its 29 February is refused while the table
    // above takes that of 2000. Several entries are valid texts with something added at either
    // end, because the whole text must match.
    for (const std::string_view bad : {
             "",
             "2025-03-07",
             "2025-03-07T10:05:00",
             "2025-03-07 10:05:00Z",
             "2025-03-07X10:05:00Z",
             "2025-3-07T10:05:00Z",
             "25-03-07T10:05:00Z",
             "+2025-03-07T10:05:00Z",
             "2025/03/07T10:05:00Z",
             "2025-03-07T10:05Z",
             "2025-03-07T10-05-00Z",
             "2025-00-07T10:05:00Z",
             "2025-13-07T10:05:00Z",
             "2025-03-00T10:05:00Z",
             "2025-04-31T10:05:00Z",
             "2025-02-29T10:05:00Z",
             "1900-02-29T10:05:00Z",
             "2025-03-07T24:00:00Z",
             "2025-03-07T10:60:00Z",
             "2025-03-07T10:05:61Z",
             "2025-03-07T10:05:00.Z",
             "2025-03-07T10:05:00,5Z",
             "2025-03-07T10:05:00.5",
             "2025-03-07T10:05:00+0100",
             "2025-03-07T10:05:00+01",
             "2025-03-07T10:05:00+1:00",
             "2025-03-07T10:05:00+24:00",
             "2025-03-07T10:05:00+01:60",
             "2025-03-07T10:05:00+01:00Z",
             "2025-03-07T10:05:00ZZ",
             "2025-03-07T10:05:00Z ",
             " 2025-03-07T10:05:00Z",
             "2025-03-07T10:05:00UTC",
             "2025-03-07T1a:05:00Z",
             "2025-03-07T10:05:00.1a2Z",
             "2025-03-07T10:05:00\xef\xbc\xba",
         }) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
        EXPECT_FALSE(parse_rfc3339_unix(bad)) << bad;
    }
}

TEST(Rfc3339, FormatsInUtcWithEitherSuffix) {
    // The small fraction shows the zero padding: 42 microseconds has to come out as 000042.
    const SysTime t = from_unix(1741338300) + microseconds{42};
    EXPECT_EQ(format_rfc3339(t), "2025-03-07T09:05:00Z");
    EXPECT_EQ(format_rfc3339(t, UtcSuffix::plus_zero), "2025-03-07T09:05:00+00:00");
    EXPECT_EQ(format_rfc3339_micros(t, UtcSuffix::plus_zero), "2025-03-07T09:05:00.000042+00:00");
    // The fraction is dropped, not rounded, also before 1970.
    EXPECT_EQ(format_rfc3339(from_unix(0) - microseconds{1}), "1969-12-31T23:59:59Z");
}

TEST(Rfc3339, YearsOutsideFourDigitsCannotBeWritten) {
    const auto first = parse_rfc3339("0000-01-01T00:00:00Z").value();
    const auto last = parse_rfc3339("9999-12-31T23:59:59.999999Z").value();
    // One microsecond before year 0 falls in year -1, and one after the last writable instant is
    // the start of year 10000.
    EXPECT_FALSE(format_rfc3339(first - microseconds{1}));
    EXPECT_FALSE(format_rfc3339_micros(last + microseconds{1}));
    // from_unix clamps these extremes first, so the formatter gets a representable time and
    // refuses it by its year.
    EXPECT_FALSE(format_rfc3339(from_unix(std::numeric_limits<std::int64_t>::max())));
    EXPECT_FALSE(format_rfc3339(from_unix(std::numeric_limits<std::int64_t>::min())));
}

TEST(UnixTime, NowFollowsTheSystemClock) {
    // Reading the clock on both sides brackets unix_now. The bounds are floored as its result is:
    // an unfloored lower bound of 10.7 seconds would fail against a correct 10.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::int64_t now = unix_now();
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_GE(now, before.time_since_epoch().count());
    EXPECT_LE(now, after.time_since_epoch().count());
}

TEST(UnixTime, ConversionsFloor) {
    EXPECT_EQ(to_unix(from_unix(-5)), -5);
    // Truncation toward zero would give 0 here, the wrong second.
    EXPECT_EQ(to_unix(from_unix(0) - microseconds{1}), -1);
    EXPECT_EQ(to_unix(from_unix(7) + microseconds{999999}), 7);
}

}  // namespace
}  // namespace base
