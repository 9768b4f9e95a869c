// Announces to the host's network components that the network settings have changed.
#pragma once

#include "zel/rtl/iobject.h"

namespace tln {

struct INetworkSettingsEvent : zel::IObject {
    static constexpr zel::iid_t IID = 0x51a90c02; // our host's id
    virtual zel::result_t ZEL_CALL OnNetworkSettingsChanged() = 0;
};

} // namespace tln
