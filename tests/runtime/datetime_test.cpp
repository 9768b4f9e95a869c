/*
 * Checks the conversions between file time, framework time, calendar text and seconds, mostly at
 * the edges of their ranges. Framework time is file time plus a fixed epoch offset, and both count
 * 100 ns ticks. Failures surface as TimeSystemError, which CatchTimeError returns so that a test
 * can compare its code, position and description. Some tests replace the system's calendar call or
 * clock to force an error or a known moment.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zel/rtl/exception.h"
#include "zel/system/clock.h"
#include "zel/system/datetime/datetime.h"
#include "zel/system/error.h"
#include "zel/system/seam.h"
#include "zel/system/utf.h"

namespace {

namespace dt = zel::datetime;

// 5'748'192'000'000'000 ticks, which is 6653 days of 864'000'000'000 ticks each.
constexpr std::uint64_t kOffset = 0x146BF33E42C000;
// Compared as plain text with the file an error reports, backslashes included, whatever platform
// the tests run on.
constexpr const char* kFile = "include\\zel\\system\\datetime\\windows\\datetime";
constexpr std::uint64_t k20240305 = 133541212291230000; // 2024-03-05 14:07:09.123 UTC

// Runs `f`, expecting a TimeSystemError; returns it for inspection.
template <class F>
dt::TimeSystemError CatchTimeError(F&& f) {
    try {
        f();
    } catch (const dt::TimeSystemError& e) {
        return e;
    }
    ADD_FAILURE() << "no TimeSystemError";
    // ADD_FAILURE does not stop the test, so something must still be returned; eUnexpected makes
    // the caller's check of the code fail as well.
    return dt::TimeSystemError("", 0, zel::eUnexpected, std::u16string_view());
}

std::string Utf8(const zel::types::wstring_t& s) { return zel::system::Utf16ToUtf8(s.view()); }

TEST(DateTime, FileTimeAndFrameworkTimeConvertByTheEpochOffset) {
    EXPECT_EQ(dt::kEpochOffset, 5'748'192'000'000'000u);
    EXPECT_EQ(dt::ToFrameworkTime(0), kOffset);
    EXPECT_EQ(dt::ToFileTime(kOffset), 0u);
    EXPECT_EQ(dt::ToFileTime(dt::ToFrameworkTime(k20240305)), k20240305);
    EXPECT_EQ(dt::DateTime::FromFileTime(k20240305).ToFileTime(), k20240305);

    // kOffset maps to file time 0, so one tick less would wrap around in unsigned arithmetic; it
    // must be refused instead.
    for (std::uint64_t before : {kOffset - 1, std::uint64_t{0}}) {
        const auto e = CatchTimeError([&] { dt::ToFileTime(before); });
        EXPECT_EQ(e.Result(), zel::eInvalidArgument);
        EXPECT_STREQ(e.File(), kFile);
        EXPECT_EQ(e.Line(), 401);
        EXPECT_EQ(Utf8(e.Description()), "Invalid utc timestamp for windows platform");
    }
}

TEST(DateTime, TextForm) {
    const struct {
        std::uint64_t fileTime;
        const char* text;
    } cases[] = {
        {k20240305, "05.03.2024 14:07:09.123"},           {0, "01.01.1601 00:00:00.000"},
        {k20240305 + 9'999, "05.03.2024 14:07:09.123"}, // below a millisecond is dropped
        {0x7FFFFFFFFFFFFFFF, "14.09.30828 02:48:05.477"}, {0xFFFFFFFFFFFFFFFF, "invalid date time"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zel::system::Utf16ToUtf8(dt::DateTimeText(c.fileTime)), c.text) << c.fileTime;
    }
}

TEST(DateTime, InvalidValueIsWrittenWithoutConversion) {
    // Static so that the captureless lambda can count in it, and reset on the next line in case
    // the test runs more than once in a process.
    static int calls;
    calls = 0;
    zel::system::ScopedApiOverride api;
    api.Table().fileTimeToSystemTime = [](std::uint64_t, zel::system::SystemTime*) {
        ++calls;
        zel::system::SetLastError(zel::system::kErrorInvalidParameter);
        return false;
    };
    EXPECT_EQ(dt::DateTimeText(dt::kInvalidTime), u"invalid date time");
    // The invalid value has to be recognised before the calendar call, as the replacement would
    // count even a failed attempt.
    EXPECT_EQ(calls, 0);
}

TEST(DateTime, RejectedFileTimeNamesTheValue) {
    // One above 0x7FFFFFFFFFFFFFFF, the largest value that TextForm converts.
    const auto e = CatchTimeError([] { dt::DateTimeText(0x8000000000000000); });
    EXPECT_EQ(e.Result(), zel::eInvalidArgument); // Windows error 87
    EXPECT_STREQ(e.File(), kFile);
    EXPECT_EQ(e.Line(), 78);
    EXPECT_EQ(Utf8(e.Description()), "Cannot convert a file time to system time format: 9223372036854775808");
    EXPECT_STREQ(e.what(), "TimeSystemError");

    // The code is whatever the calendar call's error maps to.
    zel::system::ScopedApiOverride api;
    api.Table().fileTimeToSystemTime = [](std::uint64_t, zel::system::SystemTime*) {
        zel::system::SetLastError(zel::system::kErrorAccessDenied);
        return false;
    };
    const auto mapped = CatchTimeError([] { dt::ToSystemTime(42); });
    EXPECT_EQ(mapped.Result(), zel::eAccessDenied);
    EXPECT_EQ(Utf8(mapped.Description()), "Cannot convert a file time to system time format: 42");
}

TEST(DateTime, SecondsAndPeriods) {
    // One tick short of 3600 seconds gives 3599. The reverse gives -3599, where rounding down
    // would give -3600.
    EXPECT_EQ(dt::SecondsBetween(1000, 1000 + 35'999'999'999), 3599);
    EXPECT_EQ(dt::SecondsBetween(1000 + 35'999'999'999, 1000), -3599); // toward zero
    EXPECT_EQ(dt::SecondsBetween(5, 5 + 9'999'999), 0);
    EXPECT_EQ(dt::DurationToSeconds(-10'000'001), -1);
    // A 32-bit period is multiplied in 64 bits.
    const std::uint32_t maxPeriod = 0xFFFFFFFF;
    // 4'294'967'295 times 10'000'000 ticks; a 32-bit product would overflow.
    EXPECT_EQ(dt::SecondsToDuration(maxPeriod), 42'949'672'950'000'000u);
    EXPECT_EQ(dt::SecondsToDuration(3600), 36'000'000'000u);
}

TEST(DateTime, ValueTypeAndNow) {
    EXPECT_TRUE(dt::DateTime().IsValid());
    // The default value 0 is valid as a DateTime, yet it lies before the file time epoch, so
    // ToFileTime refuses it.
    EXPECT_EQ(dt::DateTime().Value(), 0u);
    EXPECT_FALSE(dt::DateTime::Invalid().IsValid());
    EXPECT_LT(dt::DateTime(1), dt::DateTime(2));

    zel::system::ManualClock clock(k20240305);
    auto installed = clock.Install();
    EXPECT_EQ(dt::NowFileTime(), k20240305);
    // The clock supplies file time, while DateTime holds framework time, hence the added offset.
    EXPECT_EQ(dt::DateTime::Now().Value(), k20240305 + kOffset);
}

} // namespace
