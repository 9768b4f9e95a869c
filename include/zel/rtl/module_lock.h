// The module lock count: one unit per live object and factory of this binary. The host may
// unload the binary only while the count is zero.
#pragma once

#include "zel/rtl/language.h"

#include <cstdint>

namespace zel::module {

std::int32_t LockModule() noexcept;   // returns the new count
std::int32_t UnlockModule() noexcept; // returns the new count
std::int32_t GetModuleLockCount() noexcept;

// Holds one unit for its lifetime.
class ObjectModuleAutoLock {
public:
    ObjectModuleAutoLock() noexcept { LockModule(); }
    ~ObjectModuleAutoLock() { UnlockModule(); }
    ObjectModuleAutoLock(const ObjectModuleAutoLock&) = delete;
    ObjectModuleAutoLock& operator=(const ObjectModuleAutoLock&) = delete;
};

} // namespace zel::module

namespace zel {

// One unit held for an object of class T (the type only names whose unit it is).
template <class T>
class ObjectModuleAutoLockTyped : public module::ObjectModuleAutoLock {};

} // namespace zel
