// Calendar fields of a file time (UTC), with Windows' range of valid values.
#pragma once

#include "zel/rtl/language.h"

#include <cstdint>

namespace zel::system {

struct SystemTime {
    std::uint16_t wYear;
    std::uint16_t wMonth;     // 1..12
    std::uint16_t wDayOfWeek; // 0 = Sunday
    std::uint16_t wDay;
    std::uint16_t wHour;
    std::uint16_t wMinute;
    std::uint16_t wSecond;
    std::uint16_t wMilliseconds;
};

// Every value below 0x8000000000000000 converts; larger ones fail with last error 87.
bool FileTimeToSystemTime(std::uint64_t fileTime, SystemTime* out);

// The reverse (wDayOfWeek ignored): years 1601..30827 with valid fields, else false + 87.
bool SystemTimeToFileTime(const SystemTime& time, std::uint64_t* out);

} // namespace zel::system
