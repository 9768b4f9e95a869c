/*
 * Checks the conversions between 64-bit file times, counted in 100 ns ticks from 1601, and dates
 * split into fields. Fixed dates pin the forward conversion at its edges, then a long sweep
 * compares it with gmtime_r and feeds the result to the reverse conversion. The other tests cover
 * refused input, where a call returns false and leaves its reason in the last error.
 */
#include "zel/system/calendar.h"

#include <gtest/gtest.h>
#include <time.h>

#include "zel/system/error.h"

namespace zel::system {
namespace {

// File time of 1970-01-01: 11644473600 seconds after 1601-01-01, times 10,000,000 ticks a second.
constexpr std::uint64_t k1970 = 116444736000000000ull;

TEST(Calendar, KnownDates) {
    // Worked row: 314496000000000 ticks are 364 whole days of 864,000,000,000, so the date is
    // 1601-12-31. Day 0 was a Monday (1), and (1 + 364) % 7 = 1 gives Monday again.
    struct Case {
        std::uint64_t fileTime;
        SystemTime expected; // year, month, day of week, day, hour, minute, second, ms
    } cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {314496000000000ull, {1601, 12, 1, 31, 0, 0, 0, 0}},
        {k1970, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {133537247999990000ull, {2024, 2, 4, 29, 23, 59, 59, 999}},
        {133541212291230000ull, {2024, 3, 2, 5, 14, 7, 9, 123}},
        {133541212291239999ull, {2024, 3, 2, 5, 14, 7, 9, 123}}, // below a millisecond is cut
        {9223149887999990000ull, {30827, 12, 5, 31, 23, 59, 59, 999}},
        {0x7FFFFFFFFFFFFFFFull, {30828, 9, 4, 14, 2, 48, 5, 477}},
    };
    for (const auto& c : cases) {
        SystemTime t{};
        ASSERT_TRUE(FileTimeToSystemTime(c.fileTime, &t)) << c.fileTime;
        const auto& e = c.expected;
        EXPECT_EQ(t.wYear, e.wYear) << c.fileTime;
        EXPECT_EQ(t.wMonth, e.wMonth) << c.fileTime;
        EXPECT_EQ(t.wDayOfWeek, e.wDayOfWeek) << c.fileTime;
        EXPECT_EQ(t.wDay, e.wDay) << c.fileTime;
        EXPECT_EQ(t.wHour, e.wHour) << c.fileTime;
        EXPECT_EQ(t.wMinute, e.wMinute) << c.fileTime;
        EXPECT_EQ(t.wSecond, e.wSecond) << c.fileTime;
        EXPECT_EQ(t.wMilliseconds, e.wMilliseconds) << c.fileTime;
    }
}

TEST(Calendar, TopBitFailsWithInvalidParameter) {
    for (std::uint64_t value : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
        // Cleared on each pass, so the error checked below must come from this conversion.
        SetLastError(0);
        SystemTime t{};
        EXPECT_FALSE(FileTimeToSystemTime(value, &t));
        EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    }
}

// Every day from 1900 to 2200 at a varying time of day agrees with the C library, and converts back.
TEST(Calendar, AgreesWithGmtimeAndRoundTrips) {
#if defined(_WIN32)
    const std::int64_t first = 0, days = 68 * 365; // the C library there: 1970 to 2037
#else
    const std::int64_t first = -2208988800, days = 300 * 366; // from 1900-01-01
#endif
    for (std::int64_t day = 0; day < days; ++day) {
        // 7919 shares no factor with 86400, so the time of day keeps changing: day 1 is tested at
        // 02:11:59.
        const std::int64_t seconds = first + day * 86400 + (day * 7919) % 86400;
        // Before 1970 the signed sum is negative and wraps in the cast; adding k1970 wraps it back
        // to the right tick count.
        const std::uint64_t fileTime =
            k1970 + static_cast<std::uint64_t>(seconds * 10'000'000 + (day % 1000) * 10'000);
        SystemTime t{};
        ASSERT_TRUE(FileTimeToSystemTime(fileTime, &t));
        const time_t tt = static_cast<time_t>(seconds);
        tm expected{};
        gmtime_r(&tt, &expected);
        ASSERT_EQ(t.wYear, expected.tm_year + 1900) << seconds;
        ASSERT_EQ(t.wMonth, expected.tm_mon + 1) << seconds;
        ASSERT_EQ(t.wDay, expected.tm_mday) << seconds;
        ASSERT_EQ(t.wDayOfWeek, expected.tm_wday) << seconds;
        ASSERT_EQ(t.wHour, expected.tm_hour) << seconds;
        ASSERT_EQ(t.wMinute, expected.tm_min) << seconds;
        ASSERT_EQ(t.wSecond, expected.tm_sec) << seconds;
        ASSERT_EQ(t.wMilliseconds, day % 1000) << seconds;
        std::uint64_t back = 0;
        ASSERT_TRUE(SystemTimeToFileTime(t, &back));
        // Equality can be exact because fileTime was built from whole milliseconds, so the forward
        // conversion cut nothing off.
        ASSERT_EQ(back, fileTime);
    }
}

TEST(Calendar, SystemTimeToFileTimeRejectsInvalidFields) {
    const SystemTime bad[] = {
        {1600, 12, 0, 31, 0, 0, 0, 0}, {30828, 1, 0, 1, 0, 0, 0, 0},   {2023, 2, 0, 29, 0, 0, 0, 0},
        {1700, 2, 0, 29, 0, 0, 0, 0},  {2024, 13, 0, 1, 0, 0, 0, 0},   {2024, 4, 0, 31, 0, 0, 0, 0},
        {2024, 1, 0, 1, 24, 0, 0, 0},  {2024, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const auto& t : bad) {
        std::uint64_t out = 0;
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(t, &out)) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
        EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    }
    std::uint64_t out = 0;
    // Weekday 0 fits neither this date (a Tuesday) nor the next (a Monday), so a wrong day of week
    // must not cause a refusal.
    EXPECT_TRUE(SystemTimeToFileTime({2000, 2, 0, 29, 0, 0, 0, 0}, &out));
    EXPECT_TRUE(SystemTimeToFileTime({1601, 1, 0, 1, 0, 0, 0, 0}, &out));
    EXPECT_EQ(out, 0u);
}

} // namespace
} // namespace zel::system
