// What the host asks of each registered component when a product upgrade moves the persistent
// data from the old store to the new one.
#pragma once

#include "zel/rtl/iobject.h"
#include "zel/services/storage.h"

namespace app_core::facade::upgrade {

struct IPersistentDataUpgrader : zel::IObject {
    static constexpr zel::iid_t IID = 0x2d08d87c;
    // 0 on success, also when the old store has nothing of this component.
    virtual zel::result_t ZEL_CALL Upgrade(zel::IPersistentDataStore* oldStore,
                                           zel::IPersistentDataStore* newStore) = 0;
};

} // namespace app_core::facade::upgrade
