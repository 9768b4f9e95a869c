// The last error is the thread's own Windows last error.
#include "zel/system/error.h"

#include "win32_api.h"

namespace zel::system {

std::uint32_t GetLastError() noexcept { return win32::GetLastError(); }
void SetLastError(std::uint32_t error) noexcept { win32::SetLastError(error); }

} // namespace zel::system
