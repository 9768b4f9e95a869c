// The shutdown privilege and the shutdown request through the process token and ExitWindowsEx.
//
// Behind a test seam: once a process uses the stand-in (any standin:: call), or when the
// environment variable VQ_SYSTEM_STANDIN is "1" (the test runners set it, so that a library
// loaded by a test can never restart the machine either), the token and the request are the
// stand-in's: a token of this layer, the "may shut down" switch, requests that are only recorded.
#include <atomic>

#include "../shutdown_standin.h"
#include "win32_api.h"
#include "zel/system/error.h"

namespace zel::system {

namespace {

namespace w = win32;
namespace sd = detail::standin_shutdown;

std::atomic<bool> g_engaged{false};

bool Engaged() {
    if (g_engaged.load(std::memory_order_acquire)) return true;
    char16_t value[4] = {};
    const w::DWORD length = w::GetEnvironmentVariableW(u"VQ_SYSTEM_STANDIN", value, 4);
    if (length == 1 && value[0] == u'1') g_engaged.store(true, std::memory_order_release);
    return g_engaged.load(std::memory_order_acquire);
}

bool Fail(std::uint32_t error) {
    SetLastError(error);
    return false;
}

} // namespace

void sd::OnStandInUsed() noexcept { g_engaged.store(true, std::memory_order_release); }

bool OpenProcessToken(std::uint32_t access, TokenHandle* token) {
    if (token == nullptr) return Fail(kErrorInvalidParameter);
    *token = nullptr;
    if (Engaged()) return sd::OpenToken(access, token);
    w::HANDLE native = nullptr;
    if (!w::OpenProcessToken(w::GetCurrentProcess(), access, &native)) return false;
    *token = reinterpret_cast<TokenHandle>(native);
    return true;
}

bool CloseTokenHandle(TokenHandle token) {
    // A stand-in token stays one even if the stand-in was engaged after a native one opened.
    if (sd::CloseToken(token)) return true;
    if (token == nullptr || Engaged()) return Fail(kErrorInvalidHandle);
    return w::CloseHandle(reinterpret_cast<w::HANDLE>(token)) != 0;
}

bool LookupPrivilegeValue(const char16_t* system, const char16_t* name, Luid* luid) {
    if (name == nullptr || luid == nullptr) return Fail(kErrorInvalidParameter);
    if (Engaged()) return sd::LookupPrivilege(name, luid);
    return w::LookupPrivilegeValueW(system, name, luid) != 0;
}

bool AdjustTokenPrivileges(TokenHandle token, bool disableAll, const TokenPrivileges* newState) {
    if (Engaged()) return sd::AdjustPrivileges(token, disableAll, newState);
    if (!disableAll && newState == nullptr) return Fail(kErrorInvalidParameter);
    // Success with last error 1300 when not all were assigned: the caller reads the last error.
    return w::AdjustTokenPrivileges(reinterpret_cast<w::HANDLE>(token), disableAll, newState, 0, nullptr,
                                    nullptr) != 0;
}

bool ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) {
    if (Engaged()) return sd::Exit(flags, reason);
    return w::ExitWindowsEx(flags, reason) != 0;
}

} // namespace zel::system
