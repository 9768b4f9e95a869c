// Whether this is the first run of the product after its installation.
#pragma once

#include "zel/rtl/iobject.h"

namespace vq::common::controllers {

// Served by zelGetObjectFactory.
inline constexpr zel::clsid_t kFirstStartControllerClassId = 0x5dfb6a47;

struct IFirstStartController : zel::IObject {
    static constexpr zel::iid_t IID = 0x1a56ffe2;
    // The answer is fixed when the controller is created; destroying a controller marks the
    // first start as past for every controller created afterwards.
    virtual zel::result_t ZEL_CALL IsFirstStart(bool* flag) = 0;
};

} // namespace vq::common::controllers
