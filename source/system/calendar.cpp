/*
 * Converts between file times, counted in 100-nanosecond ticks from 1601-01-01, and calendar
 * fields. Both directions treat whole days and the time within the day separately; the date
 * helpers count from 1970-01-01, so the distance to 1601 is subtracted before one and added after
 * the other. Rejected input sets the last error and leaves the output untouched.
 */
#include "zel/system/calendar.h"

#include "zel/system/error.h"
#include "zel/system/seam.h"

namespace zel::system {
namespace detail {

namespace {

constexpr std::uint64_t kTicksPerMs = 10'000;
constexpr std::uint64_t kTicksPerDay = 864'000'000'000ull;
constexpr std::int64_t kDays1601To1970 = 134'774;

// Civil-date arithmetic over the proleptic Gregorian calendar (days relative to 1970-01-01).
void CivilFromDays(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
    // Moves day 0 to 0000-03-01. With years starting in March, the leap day is the last day of its
    // year and shifts no month.
    z += 719'468;
    // An era is 400 years, or 146,097 days. The subtraction makes the division round down for
    // negative values: -1 gives era -1, not 0.
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    // Removes the leap days before dividing by 365. Day 1460, a 29 February, gives 1459 / 365 = 3;
    // without the correction it would already count as year 4.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Counts months from March as 0. Day 31 gives 157 / 153 = 1, April, and the next line makes it
    // day 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// The inverse of CivilFromDays. For 1970-01-01 the March-based year is 1969: 584,388 + 135,080 -
// 719,468 = 0.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

unsigned DaysInMonth(unsigned year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

} // namespace

bool FileTimeToSystemTimeImpl(std::uint64_t fileTime, SystemTime* out) {
    if (out == nullptr || fileTime >= 0x8000000000000000ull) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    const std::uint64_t days = fileTime / kTicksPerDay;
    // Ticks below a millisecond are dropped here, so converting back can give a slightly smaller
    // file time.
    const std::uint64_t msOfDay = (fileTime % kTicksPerDay) / kTicksPerMs;
    std::int64_t year;
    unsigned month, day;
    CivilFromDays(static_cast<std::int64_t>(days) - kDays1601To1970, year, month, day);
    out->wYear = static_cast<std::uint16_t>(year);
    out->wMonth = static_cast<std::uint16_t>(month);
    out->wDayOfWeek = static_cast<std::uint16_t>((days + 1) % 7); // 1601-01-01 was a Monday
    out->wDay = static_cast<std::uint16_t>(day);
    out->wHour = static_cast<std::uint16_t>(msOfDay / 3'600'000);
    out->wMinute = static_cast<std::uint16_t>(msOfDay / 60'000 % 60);
    out->wSecond = static_cast<std::uint16_t>(msOfDay / 1000 % 60);
    out->wMilliseconds = static_cast<std::uint16_t>(msOfDay % 1000);
    return true;
}

} // namespace detail

bool FileTimeToSystemTime(std::uint64_t fileTime, SystemTime* out) {
    return Api().fileTimeToSystemTime(fileTime, out);
}

bool SystemTimeToFileTime(const SystemTime& t, std::uint64_t* out) {
    // The month is checked before DaysInMonth uses it as a table index. wDayOfWeek is ignored.
    if (out == nullptr || t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
        t.wDay > detail::DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
        t.wMilliseconds > 999) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    // 1601-01-01 gives -134,774 + 134,774 = 0, so no accepted date is negative when cast to
    // unsigned below.
    const std::int64_t days = detail::DaysFromCivil(t.wYear, t.wMonth, t.wDay) + detail::kDays1601To1970;
    const std::uint64_t ms =
        ((std::uint64_t(t.wHour) * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds;
    *out = static_cast<std::uint64_t>(days) * detail::kTicksPerDay + ms * detail::kTicksPerMs;
    return true;
}

} // namespace zel::system
