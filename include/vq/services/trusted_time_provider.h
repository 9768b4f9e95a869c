// The time that checks must not take from a clock the user can change.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"

namespace vq::services::trusted_time_provider {

// Served by zelGetObjectFactory.
inline constexpr zel::clsid_t kTrustedTimeProviderClassId = 0x5720cd38;

struct ITrustedTimeProvider : zel::IObject {
    static constexpr zel::iid_t IID = 0xb5a9c6fe;
    // Now, as 100-nanosecond intervals since 1601-01-01 UTC. On failure *time is not written.
    virtual zel::result_t ZEL_CALL GetTime(std::uint64_t* time) = 0;
};

} // namespace vq::services::trusted_time_provider
