// The shutdown privilege of the process token and the request to shut down or restart the
// operating system.
//
// The POSIX backend never shuts down or restarts anything: it keeps a stand-in token and records
// each granted request (see `standin`). Whether the process holds the shutdown privilege at all is
// the stand-in's "may shut down" switch, off until a host or a test turns it on.
#pragma once

#include "zel/rtl/language.h"

#include <cstdint>
#include <vector>

namespace zel::system {

struct TokenObject;
using TokenHandle = TokenObject*;

// Token access rights.
inline constexpr std::uint32_t kTokenQuery = 0x0008;
inline constexpr std::uint32_t kTokenAdjustPrivileges = 0x0020;

inline constexpr std::uint32_t kSePrivilegeEnabled = 0x00000002;
inline constexpr const char16_t* kSeShutdownName = u"SeShutdownPrivilege";

// Request flags.
inline constexpr std::uint32_t kEwxShutdown = 0x00000001;
inline constexpr std::uint32_t kEwxReboot = 0x00000002;
inline constexpr std::uint32_t kEwxPowerOff = 0x00000008;

// Errors of this facility beside those of error.h.
inline constexpr std::uint32_t kErrorNotAllAssigned = 1300;
inline constexpr std::uint32_t kErrorNoSuchPrivilege = 1313;
inline constexpr std::uint32_t kErrorPrivilegeNotHeld = 1314;

struct Luid {
    std::uint32_t lowPart;
    std::int32_t highPart;
};

struct LuidAndAttributes {
    Luid luid;
    std::uint32_t attributes;
};

struct TokenPrivileges {
    std::uint32_t privilegeCount;
    LuidAndAttributes privileges[1];
};

// The token of the current process. False with last error on failure.
bool OpenProcessToken(std::uint32_t access, TokenHandle* token);
// False with last error 6 for a handle that is not open.
bool CloseTokenHandle(TokenHandle token);

// The privileges of this machine (`system` is not used). False with last error 1313 for an
// unknown privilege name, 87 for null arguments.
bool LookupPrivilegeValue(const char16_t* system, const char16_t* name, Luid* luid);

// Enables or disables the listed privileges (attribute kSePrivilegeEnabled or 0). As on Windows,
// success with last error 1300 when the token does not hold one of them (nothing is enabled
// then), and last error 0 otherwise. False with last error 6 for a handle that is not open, 5
// without kTokenAdjustPrivileges access, 87 for a null list, 1313 for an unknown privilege.
bool AdjustTokenPrivileges(TokenHandle token, bool disableAll, const TokenPrivileges* newState);

// Asks for the shutdown or restart given by `flags`, with a planned-reason code. False with last
// error 1314 unless the shutdown privilege is enabled.
bool ExitWindowsEx(std::uint32_t flags, std::uint32_t reason);

namespace standin {

// Whether the process token holds the shutdown privilege (off at start).
void SetMayShutDown(bool may) noexcept;
bool MayShutDown() noexcept;
// Whether the privilege is now enabled in the process token.
bool ShutdownPrivilegeEnabled() noexcept;

struct ShutdownRequest {
    std::uint32_t flags;
    std::uint32_t reason;
};
// The requests ExitWindowsEx granted, oldest first.
std::vector<ShutdownRequest> ShutdownRequests();

// Back to the start: no privilege, privilege disabled, no requests recorded.
void ResetShutdown() noexcept;

} // namespace standin

} // namespace zel::system
