// POSIX has no process token nor shutdown request of Windows' kind: the stand-in is all of it.
#include "../shutdown_standin.h"
#include "zel/system/error.h"

namespace zel::system {

namespace sd = detail::standin_shutdown;

void sd::OnStandInUsed() noexcept {}

bool OpenProcessToken(std::uint32_t access, TokenHandle* token) {
    if (token == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    *token = nullptr;
    return sd::OpenToken(access, token);
}

bool CloseTokenHandle(TokenHandle token) {
    if (sd::CloseToken(token)) return true;
    // Only this failure path sets the last error here; a successful close returns before it.
    SetLastError(kErrorInvalidHandle);
    return false;
}

bool LookupPrivilegeValue(const char16_t* /*system*/, const char16_t* name, Luid* luid) {
    if (name == nullptr || luid == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    return sd::LookupPrivilege(name, luid);
}

bool AdjustTokenPrivileges(TokenHandle token, bool disableAll, const TokenPrivileges* newState) {
    return sd::AdjustPrivileges(token, disableAll, newState);
}

bool ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) { return sd::Exit(flags, reason); }

} // namespace zel::system
