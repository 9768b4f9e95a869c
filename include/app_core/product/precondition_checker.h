// The host's check of the conditions an upgrade attempt needs (for example enough free space).
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"

namespace app_core::product {

namespace precondition_kind {
inline constexpr std::uint32_t RetryAfterDelay = 0;
inline constexpr std::uint32_t WaitForRestart = 1;
} // namespace precondition_kind

// Filled in by the caller, possibly changed by the checker.
struct PreconditionInfo {
    std::uint32_t reserved = 0;
    // What to do when not met: 0 retry after `delay`, 1 wait for the service to restart, any other
    // value retry with the current retry period.
    std::uint32_t kind = precondition_kind::RetryAfterDelay;
    // 100 ns units; one hour unless the checker says otherwise.
    std::uint64_t delay = 36'000'000'000ull;
};

struct IPreconditionChecker : zel::IObject {
    static constexpr zel::iid_t IID = 0xCE99BDC9;
    // 0 when every precondition is met, anything else when not.
    virtual std::uint32_t ZEL_CALL CheckPreconditions(PreconditionInfo* info) = 0;
};

} // namespace app_core::product
