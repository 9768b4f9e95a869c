/*
 * Converts date-time counts to file times, splits file times into calendar fields and prints them
 * as text. DateTimeText takes its fields from ToSystemTime and writes them with AppendPadded.
 * Values that cannot be converted end in a TimeSystemError.
 */
#include "zel/system/datetime/datetime.h"

#include <string>

#include "zel/rtl/exception.h"
#include "zel/rtl/result.h"
#include "zel/system/error.h"

namespace zel::datetime {

namespace {

// The conversions report this location, whatever the platform.
constexpr const char* kSourceFile = "include\\zel\\system\\datetime\\windows\\datetime";
constexpr std::int32_t kToSystemTimeLine = 78;
constexpr std::int32_t kToFileTimeLine = 401;

// Digits are produced lowest first and written back in reverse after the zeros. The width is a
// minimum: 7 with width 3 gives 007, and 2024 with width 1 gives 2024. The do loop makes 0 yield
// one digit.
void AppendPadded(std::u16string& out, unsigned value, int width) {
    char16_t digits[8];
    int n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 8);
    for (int i = n; i < width; ++i) out.push_back(u'0');
    while (n > 0) out.push_back(digits[--n]);
}

} // namespace

std::uint64_t ToFileTime(std::uint64_t dateTime) {
    // A smaller value would wrap round to a huge one in the unsigned subtraction.
    if (dateTime < kEpochOffset) {
        throw TimeSystemError(kSourceFile, kToFileTimeLine, eInvalidArgument,
                              u"Invalid utc timestamp for windows platform");
    }
    return dateTime - kEpochOffset;
}

system::SystemTime ToSystemTime(std::uint64_t fileTime) {
    system::SystemTime time{};
    if (!system::FileTimeToSystemTime(fileTime, &time)) {
        // The error is fetched before the string work below, which could change it.
        const result_t code = ResultFromWin32Error(system::GetLastError());
        std::u16string description = u"Cannot convert a file time to system time format: ";
        const std::string number = std::to_string(fileTime);
        description.append(number.begin(), number.end());
        throw TimeSystemError(kSourceFile, kToSystemTimeLine, code, description);
    }
    return time;
}

std::u16string DateTimeText(std::uint64_t fileTime) {
    // The marker value is answered before ToSystemTime, which may throw.
    if (fileTime == kInvalidTime) return u"invalid date time";
    const system::SystemTime t = ToSystemTime(fileTime);
    // Whole milliseconds modulo 1000: a count worth 12345 ms leaves 345.
    const auto ms = static_cast<unsigned>((fileTime / kIntervalsPerMillisecond) % 1000);
    std::u16string text;
    // With a four-digit year the text has 23 characters, so it fits without growing.
    text.reserve(24);
    AppendPadded(text, t.wDay, 2);
    text.push_back(u'.');
    AppendPadded(text, t.wMonth, 2);
    text.push_back(u'.');
    AppendPadded(text, t.wYear, 1);
    text.push_back(u' ');
    AppendPadded(text, t.wHour, 2);
    text.push_back(u':');
    AppendPadded(text, t.wMinute, 2);
    text.push_back(u':');
    AppendPadded(text, t.wSecond, 2);
    text.push_back(u'.');
    AppendPadded(text, ms, 3);
    return text;
}

} // namespace zel::datetime
