// The library's sender of TFU statistics records.
#pragma once

#include "bl/product_update/product_update_event.h"
#include "zel/rtl/iobject.h"

namespace vq::service::tfu {

// Class id of the statistics sender (zelCreateObject, no settings).
inline constexpr zel::clsid_t ClsidStatisticsSender = 0x743f8bcb;

struct IStatisticsSender : zel::IObject {
    static constexpr zel::iid_t IID = 0x3ccce868;
    // 1 when the host says statistics are disabled.
    virtual zel::result_t ZEL_CALL Send(const bl::product_update::ProductUpdateEvent& updateEvent) = 0;
};

} // namespace vq::service::tfu
