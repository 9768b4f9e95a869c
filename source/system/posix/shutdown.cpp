// The stand-in process token and shutdown request: nothing here ever stops or restarts the
// machine. A granted request is only recorded.
#include "zel/system/shutdown.h"

#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>

#include "zel/system/error.h"

namespace zel::system {

struct TokenObject {
    std::uint32_t access = 0;
};

namespace {

constexpr Luid kShutdownLuid{19, 0};

struct ShutdownState {
    std::mutex mutex;
    std::unordered_set<TokenHandle> tokens;
    bool mayShutDown = false;
    bool enabled = false;
    std::vector<standin::ShutdownRequest> requests;
};

// Never destroyed: a thread may still close a token during static destruction.
ShutdownState& S() {
    // Placed in static storage, never destroyed: unloading the library takes it with the image.
    alignas(ShutdownState) static unsigned char storage[sizeof(ShutdownState)];
    static ShutdownState* state = new (storage) ShutdownState;
    return *state;
}

bool IsShutdownLuid(const Luid& luid) {
    return luid.lowPart == kShutdownLuid.lowPart && luid.highPart == kShutdownLuid.highPart;
}

} // namespace

bool OpenProcessToken(std::uint32_t access, TokenHandle* token) {
    if (token == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    *token = nullptr;
    ShutdownState& s = S();
    std::lock_guard lock(s.mutex);
    try {
        auto object = std::make_unique<TokenObject>();
        object->access = access;
        s.tokens.insert(object.get());
        *token = object.release();
        return true;
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return false;
    }
}

bool CloseTokenHandle(TokenHandle token) {
    ShutdownState& s = S();
    std::lock_guard lock(s.mutex);
    if (s.tokens.erase(token) == 0) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    delete token;
    return true;
}

bool LookupPrivilegeValue(const char16_t* /*system*/, const char16_t* name, Luid* luid) {
    if (name == nullptr || luid == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    if (std::u16string_view(name) != kSeShutdownName) {
        SetLastError(kErrorNoSuchPrivilege);
        return false;
    }
    *luid = kShutdownLuid;
    return true;
}

bool AdjustTokenPrivileges(TokenHandle token, bool disableAll, const TokenPrivileges* newState) {
    ShutdownState& s = S();
    std::lock_guard lock(s.mutex);
    if (s.tokens.count(token) == 0) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if ((token->access & kTokenAdjustPrivileges) == 0) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    if (disableAll) {
        s.enabled = false;
        SetLastError(kErrorSuccess);
        return true;
    }
    if (newState == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    for (std::uint32_t i = 0; i < newState->privilegeCount; ++i) {
        if (!IsShutdownLuid(newState->privileges[i].luid)) {
            SetLastError(kErrorNoSuchPrivilege);
            return false;
        }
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
    ShutdownState& s = S();
    std::lock_guard lock(s.mutex);
    if (!s.enabled) {
        SetLastError(kErrorPrivilegeNotHeld);
        return false;
    }
    try {
        s.requests.push_back({flags, reason});
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return false;
    }
    return true;
}

namespace standin {

void SetMayShutDown(bool may) noexcept {
    ShutdownState& s = S();
    std::lock_guard lock(s.mutex);
    s.mayShutDown = may;
    if (!may) s.enabled = false;
}

bool MayShutDown() noexcept {
    ShutdownState& s = S();
    std::lock_guard lock(s.mutex);
    return s.mayShutDown;
}

bool ShutdownPrivilegeEnabled() noexcept {
    ShutdownState& s = S();
    std::lock_guard lock(s.mutex);
    return s.enabled;
}

std::vector<ShutdownRequest> ShutdownRequests() {
    ShutdownState& s = S();
    std::lock_guard lock(s.mutex);
    return s.requests;
}

void ResetShutdown() noexcept {
    ShutdownState& s = S();
    std::lock_guard lock(s.mutex);
    s.mayShutDown = false;
    s.enabled = false;
    s.requests.clear();
}

} // namespace standin

} // namespace zel::system
