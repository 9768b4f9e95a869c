// The state machine's storage upgrader: a host that moves persistent data to a new store during a
// product upgrade creates it and calls its app_core::facade::upgrade::IPersistentDataUpgrader.
#pragma once

#include "app_core/facade/upgrade/persistent_data_upgrader.h"
#include "zel/rtl/base.h"

namespace vq::service::tfu {

// Class id of the storage upgrader (zelCreateObject, no settings). It moves the storage of the
// service key ClsidStateMachine (state_machine.h).
inline constexpr zel::clsid_t ClsidStateMachinePersistentStorageUpgrader = 0xcc9f62b9;

} // namespace vq::service::tfu
