// Library objects released on pool or transfer threads go away a moment after the last
// completion. These waits poll for that; their limit only ends a wait for an object that never
// goes, since a loaded two-processor machine under a sanitizer can take far longer than the usual
// microseconds to get there.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "zel/module.h"
#include "zel/rtl/module_lock.h"

namespace module_settle {

inline constexpr std::chrono::seconds kLimit{10};

// Polls `done` every millisecond until it holds (true) or `limit` has passed (false).
template <class Done>
bool PollUntil(Done done, std::chrono::steady_clock::duration limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Once the library can unload, every object of a request is gone and no completion can follow.
inline bool ModuleUnloadsSoon() {
    return PollUntil([] { return zelCanUnloadModule() == zel::sOk; });
}

inline bool WaitForModuleLockCount(std::int32_t count) {
    return PollUntil([count] { return zel::module::GetModuleLockCount() == count; });
}

// The lock count once the objects of earlier tests are gone: 0, or what is still held after the
// limit (objects a test keeps on purpose).
inline std::int32_t SettledModuleLockCount(
    std::chrono::steady_clock::duration limit = std::chrono::seconds(2)) {
    PollUntil([] { return zel::module::GetModuleLockCount() == 0; }, limit);
    return zel::module::GetModuleLockCount();
}

} // namespace module_settle
