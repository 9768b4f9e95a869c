// The host's trusted time source: a clock that the user cannot move.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"

namespace zel {

struct ITrustedTimeSource : IObject {
    static constexpr iid_t IID = 0x0c82e760;
    // Now, as 100-nanosecond intervals since 1601-01-01 UTC. On failure *time is not written.
    virtual result_t ZEL_CALL GetTime(std::uint64_t* time) = 0;
};

} // namespace zel
