// The stand-in process token and shutdown request: nothing here ever stops or restarts the
// machine. A granted request is only recorded. All of it on POSIX; on Windows once a test
// engages it.
#include "shutdown_standin.h"

#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zel/system/error.h"

namespace zel::system {

// A token is only its access mask; its address serves as the handle.
struct TokenObject {
    std::uint32_t access = 0;
};

namespace {

constexpr Luid kShutdownLuid{19, 0};

// The privilege state belongs to the process, not to a token: enabling it through one token holds
// after that token is closed. The flag enabled is never true while mayShutDown is false, so Exit
// needs to test enabled alone.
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

// Tells the backend before the mutex is taken, so its hook does not run under the lock.
StandIn& Used() {
    detail::standin_shutdown::OnStandInUsed();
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

namespace detail::standin_shutdown {

bool OpenToken(std::uint32_t access, TokenHandle* token) {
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

bool CloseToken(TokenHandle token) {
    StandIn& s = S();
    std::lock_guard lock(s.mutex);
    // The set decides ownership before the pointer is touched, so a foreign token is neither read
    // nor deleted.
    if (s.tokens.erase(token) == 0) return false;
    delete token;
    return true;
}

bool LookupPrivilege(const char16_t* name, Luid* luid) {
    if (std::u16string_view(name) != kSeShutdownName) return Fail(kErrorNoSuchPrivilege);
    *luid = kShutdownLuid;
    return true;
}

// True does not mean that the privilege was granted: the caller must also look at last error,
// which is kErrorNotAllAssigned when the process may not shut down.
bool AdjustPrivileges(TokenHandle token, bool disableAll, const TokenPrivileges* newState) {
    StandIn& s = S();
    std::lock_guard lock(s.mutex);
    // Must come before the access check, which dereferences the token.
    if (s.tokens.count(token) == 0) return Fail(kErrorInvalidHandle);
    if ((token->access & kTokenAdjustPrivileges) == 0) return Fail(kErrorAccessDenied);
    if (disableAll) {
        s.enabled = false;
        SetLastError(kErrorSuccess);
        return true;
    }
    if (newState == nullptr) return Fail(kErrorInvalidParameter);
    // The whole list is checked before anything changes, so a refused call leaves the privilege as
    // it was.
    for (std::uint32_t i = 0; i < newState->privilegeCount; ++i) {
        if (!IsShutdownLuid(newState->privileges[i].luid)) return Fail(kErrorNoSuchPrivilege);
    }
    if (newState->privilegeCount > 0 && !s.mayShutDown) {
        SetLastError(kErrorNotAllAssigned);
        return true;
    }
    // If the privilege is listed twice, the last entry wins. An empty list changes nothing and
    // succeeds.
    for (std::uint32_t i = 0; i < newState->privilegeCount; ++i)
        s.enabled = (newState->privileges[i].attributes & kSePrivilegeEnabled) != 0;
    SetLastError(kErrorSuccess);
    return true;
}

bool Exit(std::uint32_t flags, std::uint32_t reason) {
    StandIn& s = S();
    std::lock_guard lock(s.mutex);
    // A refused request is not recorded, so the list holds granted ones only.
    if (!s.enabled) return Fail(kErrorPrivilegeNotHeld);
    try {
        s.requests.push_back({flags, reason});
    } catch (const std::bad_alloc&) {
        return Fail(kErrorNotEnoughMemory);
    }
    return true;
}

} // namespace detail::standin_shutdown

namespace standin {

void SetMayShutDown(bool may) noexcept {
    StandIn& s = Used();
    std::lock_guard lock(s.mutex);
    s.mayShutDown = may;
    // Withdrawing the right also disables the privilege; granting it leaves enabling to
    // AdjustPrivileges.
    if (!may) s.enabled = false;
}

bool MayShutDown() noexcept {
    StandIn& s = Used();
    std::lock_guard lock(s.mutex);
    return s.mayShutDown;
}

bool ShutdownPrivilegeEnabled() noexcept {
    StandIn& s = Used();
    std::lock_guard lock(s.mutex);
    return s.enabled;
}

// Returns a copy made under the lock, which later requests do not alter.
std::vector<ShutdownRequest> ShutdownRequests() {
    StandIn& s = Used();
    std::lock_guard lock(s.mutex);
    return s.requests;
}

// Open tokens stay valid; only the privilege state and the recorded requests are cleared.
void ResetShutdown() noexcept {
    StandIn& s = Used();
    std::lock_guard lock(s.mutex);
    s.mayShutDown = false;
    s.enabled = false;
    s.requests.clear();
}

} // namespace standin

} // namespace zel::system
