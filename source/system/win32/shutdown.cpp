// The shutdown privilege and the shutdown request through the process token and ExitWindowsEx.
//
// Behind a test seam: once a process uses the stand-in (any standin:: call), or when the
// environment variable VQ_SYSTEM_STANDIN is "1" (the test runners set it, so that a library
// loaded by a test can never restart the machine either), the token and the request are the
// stand-in's: a token of this layer, the "may shut down" switch, requests that are only recorded.
#include "zel/system/shutdown.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>

#include "win32_api.h"
#include "zel/system/error.h"

namespace zel::system {

struct TokenObject {
    std::uint32_t access = 0;
};

namespace {

namespace w = win32;

constexpr Luid kShutdownLuid{19, 0};

struct StandIn {
    std::mutex mutex;
    std::unordered_set<TokenHandle> tokens;
    bool mayShutDown = false;
    bool enabled = false;
    std::vector<standin::ShutdownRequest> requests;
};

// Never destroyed: a thread may still close a token during static destruction. In static
// storage, so that unloading the library takes it along.
StandIn& S() {
    alignas(StandIn) static unsigned char storage[sizeof(StandIn)];
    static StandIn* state = new (storage) StandIn;
    return *state;
}

std::atomic<bool> g_engaged{false};

bool Engaged() {
    if (g_engaged.load(std::memory_order_acquire)) return true;
    char16_t value[4] = {};
    const w::DWORD length = w::GetEnvironmentVariableW(u"VQ_SYSTEM_STANDIN", value, 4);
    if (length == 1 && value[0] == u'1') g_engaged.store(true, std::memory_order_release);
    return g_engaged.load(std::memory_order_acquire);
}

StandIn& Engage() {
    g_engaged.store(true, std::memory_order_release);
    return S();
}

bool IsShutdownLuid(const Luid& luid) {
    return luid.lowPart == kShutdownLuid.lowPart && luid.highPart == kShutdownLuid.highPart;
}

bool Fail(std::uint32_t error) {
    SetLastError(error);
    return false;
}

} // namespace

bool OpenProcessToken(std::uint32_t access, TokenHandle* token) {
    if (token == nullptr) return Fail(kErrorInvalidParameter);
    *token = nullptr;
    if (!Engaged()) {
        w::HANDLE native = nullptr;
        if (!w::OpenProcessToken(w::GetCurrentProcess(), access, &native)) return false;
        *token = reinterpret_cast<TokenHandle>(native);
        return true;
    }
    StandIn& s = S();
    std::lock_guard lock(s.mutex);
    try {
        auto object = std::make_unique<TokenObject>();
        object->access = access;
        s.tokens.insert(object.get());
        *token = object.release();
        return true;
    } catch (const std::bad_alloc&) {
        return Fail(kErrorNotEnoughMemory);
    }
}

bool CloseTokenHandle(TokenHandle token) {
    StandIn& s = S();
    {
        // A stand-in token stays one even if the stand-in was engaged after a native one opened.
        std::lock_guard lock(s.mutex);
        if (s.tokens.erase(token) != 0) {
            delete token;
            return true;
        }
    }
    if (token == nullptr || Engaged()) return Fail(kErrorInvalidHandle);
    return w::CloseHandle(reinterpret_cast<w::HANDLE>(token)) != 0;
}

bool LookupPrivilegeValue(const char16_t* system, const char16_t* name, Luid* luid) {
    if (name == nullptr || luid == nullptr) return Fail(kErrorInvalidParameter);
    if (!Engaged()) return w::LookupPrivilegeValueW(system, name, luid) != 0;
    if (std::u16string_view(name) != kSeShutdownName) return Fail(kErrorNoSuchPrivilege);
    *luid = kShutdownLuid;
    return true;
}

bool AdjustTokenPrivileges(TokenHandle token, bool disableAll, const TokenPrivileges* newState) {
    if (!Engaged()) {
        if (!disableAll && newState == nullptr) return Fail(kErrorInvalidParameter);
        // Success with last error 1300 when not all were assigned: the caller reads the last error.
        if (!w::AdjustTokenPrivileges(reinterpret_cast<w::HANDLE>(token), disableAll, newState, 0, nullptr,
                                      nullptr))
            return false;
        return true;
    }
    StandIn& s = S();
    std::lock_guard lock(s.mutex);
    if (s.tokens.count(token) == 0) return Fail(kErrorInvalidHandle);
    if ((token->access & kTokenAdjustPrivileges) == 0) return Fail(kErrorAccessDenied);
    if (disableAll) {
        s.enabled = false;
        SetLastError(kErrorSuccess);
        return true;
    }
    if (newState == nullptr) return Fail(kErrorInvalidParameter);
    for (std::uint32_t i = 0; i < newState->privilegeCount; ++i) {
        if (!IsShutdownLuid(newState->privileges[i].luid)) return Fail(kErrorNoSuchPrivilege);
    }
    if (newState->privilegeCount > 0 && !s.mayShutDown) {
        SetLastError(kErrorNotAllAssigned);
        return true;
    }
    for (std::uint32_t i = 0; i < newState->privilegeCount; ++i)
        s.enabled = (newState->privileges[i].attributes & kSePrivilegeEnabled) != 0;
    SetLastError(kErrorSuccess);
    return true;
}

bool ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) {
    if (!Engaged()) return w::ExitWindowsEx(flags, reason) != 0;
    StandIn& s = S();
    std::lock_guard lock(s.mutex);
    if (!s.enabled) return Fail(kErrorPrivilegeNotHeld);
    try {
        s.requests.push_back({flags, reason});
    } catch (const std::bad_alloc&) {
        return Fail(kErrorNotEnoughMemory);
    }
    return true;
}

namespace standin {

void SetMayShutDown(bool may) noexcept {
    StandIn& s = Engage();
    std::lock_guard lock(s.mutex);
    s.mayShutDown = may;
    if (!may) s.enabled = false;
}

bool MayShutDown() noexcept {
    StandIn& s = Engage();
    std::lock_guard lock(s.mutex);
    return s.mayShutDown;
}

bool ShutdownPrivilegeEnabled() noexcept {
    StandIn& s = Engage();
    std::lock_guard lock(s.mutex);
    return s.enabled;
}

std::vector<ShutdownRequest> ShutdownRequests() {
    StandIn& s = Engage();
    std::lock_guard lock(s.mutex);
    return s.requests;
}

void ResetShutdown() noexcept {
    StandIn& s = Engage();
    std::lock_guard lock(s.mutex);
    s.mayShutDown = false;
    s.enabled = false;
    s.requests.clear();
}

} // namespace standin

} // namespace zel::system
