// The host loader's own stop of the product (the application controller).
#pragma once

#include "zel/rtl/iobject.h"

namespace vq::loader {

struct IShutdownController : zel::IObject {
    static constexpr zel::iid_t IID = 0xeae59a24;
    virtual zel::result_t ZEL_CALL Reserved3() = 0;
    // Stops the product.
    virtual zel::result_t ZEL_CALL Shutdown() = 0;
};

} // namespace vq::loader
