// Handles of asynchronous operations that the host or the library hands out.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"

namespace zel {

struct IAsyncOperationController : IObject {
    static constexpr iid_t IID = 0xef80ce2c;
    // Blocks until the operation has ended: sOk.
    virtual result_t ZEL_CALL Wait() = 0;
    // Blocks at most timeoutMs milliseconds: sOk when the operation has ended, sFalse when the
    // time ran out first.
    virtual result_t ZEL_CALL Wait(std::uint32_t timeoutMs) = 0;
    // Asks the operation to stop; its completion still arrives (as a failure or a success that
    // was already under way). Cancelling an ended operation does nothing.
    virtual result_t ZEL_CALL Cancel() = 0;
};

} // namespace zel
