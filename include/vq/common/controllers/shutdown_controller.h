// Stopping and restarting the product and restarting the operating system on request of other
// parts of the product. Each request is only queued; its outcome shows in the trace.
#pragma once

#include "zel/rtl/iobject.h"

namespace vq::common::controllers {

// Served by zelGetObjectFactory.
inline constexpr zel::clsid_t kShutdownControllerClassId = 0x7d2ece6f;

struct IShutdownController : zel::IObject {
    static constexpr zel::iid_t IID = 0xfd774ebc;
    // Each returns sOk once its action is queued, or the queuing error.
    virtual zel::result_t ZEL_CALL ShutdownProduct() = 0;
    virtual zel::result_t ZEL_CALL RestartProduct() = 0;
    virtual zel::result_t ZEL_CALL RebootSystem() = 0;
};

} // namespace vq::common::controllers
