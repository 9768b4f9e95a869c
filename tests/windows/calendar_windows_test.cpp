// kernel32's FileTimeToSystemTime, which the Windows backend uses, against the layer's own
// civil-date arithmetic, which the POSIX backend uses: the two must agree on every value.
#include <gtest/gtest.h>

#include <cstdint>

#include "source/system/backend.h"
#include "zel/system/calendar.h"
#include "zel/system/error.h"

namespace zel::system {
namespace {

bool Same(const SystemTime& a, const SystemTime& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
           a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond &&
           a.wMilliseconds == b.wMilliseconds;
}

TEST(WindowsCalendar, KernelAndOwnArithmeticAgreeOverTheWholeRange) {
    constexpr std::uint64_t kLast = 0x7FFFFFFFFFFFFFFFull; // 30828-09-14, the last value Windows takes
    constexpr std::uint64_t kTicksPerDay = 864'000'000'000ull;
    std::uint64_t values[] = {0, 1, 9'999, 10'000, kTicksPerDay - 1, kTicksPerDay, kLast - 1, kLast};
    for (std::uint64_t v : values) {
        SystemTime kernel{}, own{};
        ASSERT_TRUE(FileTimeToSystemTime(v, &kernel)) << v;
        ASSERT_TRUE(detail::FileTimeToSystemTimeImpl(v, &own)) << v;
        EXPECT_TRUE(Same(kernel, own)) << v;
    }
    // A day at a time would take long: a stride of a month and some hours, minutes and
    // milliseconds visits every weekday, month end and leap day kind many times over.
    constexpr std::uint64_t kStride =
        29 * kTicksPerDay + 3'600'000'000ull * 5 + 600'000'000ull * 7 + 7'919'123;
    std::uint64_t checked = 0;
    for (std::uint64_t v = 0; v < kLast - kStride; v += kStride, ++checked) {
        SystemTime kernel{}, own{};
        ASSERT_TRUE(FileTimeToSystemTime(v, &kernel)) << v;
        ASSERT_TRUE(detail::FileTimeToSystemTimeImpl(v, &own)) << v;
        ASSERT_TRUE(Same(kernel, own))
            << v << ": " << kernel.wYear << "-" << kernel.wMonth << "-" << kernel.wDay << " against "
            << own.wYear << "-" << own.wMonth << "-" << own.wDay;
        std::uint64_t back = 0;
        if (kernel.wYear > 30827) continue; // beyond what converts back
        ASSERT_TRUE(SystemTimeToFileTime(kernel, &back)) << v;
        ASSERT_EQ(back, v / 10'000 * 10'000) << v; // the fields hold milliseconds
    }
    EXPECT_GT(checked, 360'000u);

    SetLastError(0);
    SystemTime t{};
    EXPECT_FALSE(FileTimeToSystemTime(kLast + 1, &t));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

} // namespace
} // namespace zel::system
