/*
 * Converts a 64-bit file time through the Windows call, passing it as low and high 32-bit halves
 * and copying the fields into this layer's type; on failure the output is left untouched.
 */
#include "../backend.h"
#include "win32_api.h"
#include "zel/system/error.h"

namespace zel::system::detail {

bool Win32FileTimeToSystemTimeImpl(std::uint64_t fileTime, SystemTime* out) {
    if (out == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    const win32::FileTime in{static_cast<win32::DWORD>(fileTime), static_cast<win32::DWORD>(fileTime >> 32)};
    win32::SystemTime fields{};
    if (!win32::FileTimeToSystemTime(&in, &fields)) return false;
    *out = SystemTime{fields.year, fields.month,  fields.dayOfWeek, fields.day,
                      fields.hour, fields.minute, fields.second,    fields.milliseconds};
    return true;
}

} // namespace zel::system::detail
