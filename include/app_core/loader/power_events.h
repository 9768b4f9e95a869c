// Power events of the operating system, delivered by the host to the objects that implement them.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"

namespace app_core::loader {

struct IPowerEvents : zel::IObject {
    static constexpr zel::iid_t IID = 0x74E98FB3;

    virtual zel::result_t ZEL_CALL OnSystemSuspending() = 0;
    virtual zel::result_t ZEL_CALL OnSystemWakedUp(std::int32_t reason) = 0;
    virtual zel::result_t ZEL_CALL OnSystemShuttingDown() = 0;
};

} // namespace app_core::loader
