// Points in time: the Windows file time (100 ns units since 1601-01-01 UTC) used by system
// calls, and the framework date-time (100 ns units since 1582-10-15 UTC) kept in stored
// records. No local time zone is involved anywhere.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "zel/system/calendar.h"
#include "zel/system/clock.h"

namespace zel::datetime {

// 1582-10-15 to 1601-01-01: exactly 6653 days.
inline constexpr std::uint64_t kEpochOffset = 0x146BF33E42C000;
// All bits set marks a time that is not valid.
inline constexpr std::uint64_t kInvalidTime = 0xFFFFFFFFFFFFFFFF;
inline constexpr std::uint64_t kIntervalsPerMillisecond = 10'000;
inline constexpr std::uint64_t kIntervalsPerSecond = 10'000'000;

// File time to framework date-time. Never fails.
constexpr std::uint64_t ToFrameworkTime(std::uint64_t fileTime) noexcept { return fileTime + kEpochOffset; }

// Framework date-time to file time; a value before 1601 throws TimeSystemError (0x80000046).
std::uint64_t ToFileTime(std::uint64_t dateTime);

// File time to UTC calendar fields; a value the calendar rejects throws TimeSystemError with
// the mapped system error.
system::SystemTime ToSystemTime(std::uint64_t fileTime);

// "dd.mm.yyyy hh:mm:ss.mmm" in UTC, or "invalid date time" for the invalid value.
// Throws as ToSystemTime does (and std::bad_alloc).
std::u16string DateTimeText(std::uint64_t fileTime);

// Whole seconds from `from` to `to`, rounded toward zero; negative when `to` is earlier.
constexpr std::int64_t SecondsBetween(std::uint64_t from, std::uint64_t to) noexcept {
    return static_cast<std::int64_t>(to - from) / static_cast<std::int64_t>(kIntervalsPerSecond);
}

// A duration in 100 ns units as whole seconds, rounded toward zero.
constexpr std::int64_t DurationToSeconds(std::int64_t duration) noexcept {
    return duration / static_cast<std::int64_t>(kIntervalsPerSecond);
}

// n seconds in 100 ns units. The product is formed in 64 bits so 32-bit periods never wrap.
constexpr std::uint64_t SecondsToDuration(std::uint64_t seconds) noexcept {
    return seconds * kIntervalsPerSecond;
}

// Current time as a file time, from the system clock.
inline std::uint64_t NowFileTime() noexcept { return system::GetSystemTimeAsFileTime(); }

// A framework date-time value as stored in records (8 bytes, 0 when default-constructed).
class DateTime {
public:
    constexpr DateTime() noexcept = default;
    constexpr explicit DateTime(std::uint64_t value) noexcept : m_value(value) {}

    static constexpr DateTime FromFileTime(std::uint64_t fileTime) noexcept {
        return DateTime(ToFrameworkTime(fileTime));
    }
    static constexpr DateTime Invalid() noexcept { return DateTime(kInvalidTime); }
    static DateTime Now() noexcept { return FromFileTime(NowFileTime()); }

    constexpr std::uint64_t Value() const noexcept { return m_value; }
    constexpr bool IsValid() const noexcept { return m_value != kInvalidTime; }

    // Throws as zel::datetime::ToFileTime does.
    std::uint64_t ToFileTime() const { return datetime::ToFileTime(m_value); }

    friend constexpr bool operator==(DateTime, DateTime) noexcept = default;
    friend constexpr auto operator<=>(DateTime, DateTime) noexcept = default;

private:
    std::uint64_t m_value = 0;
};

static_assert(sizeof(DateTime) == 8 && alignof(DateTime) == alignof(std::uint64_t));

} // namespace zel::datetime
