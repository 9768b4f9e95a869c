/*
 * Keeps one atomic lock count for the module; locking and unlocking return the count after their
 * own change.
 */
#include "zel/rtl/module_lock.h"

#include <atomic>

namespace zel::module {

namespace {
std::atomic<std::int32_t> g_lockCount{0};
} // namespace

std::int32_t LockModule() noexcept { return g_lockCount.fetch_add(1) + 1; }

std::int32_t UnlockModule() noexcept { return g_lockCount.fetch_sub(1) - 1; }

std::int32_t GetModuleLockCount() noexcept { return g_lockCount.load(); }

} // namespace zel::module
