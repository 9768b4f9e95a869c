// Moves the state machine's storage to the new store when the product is upgraded.
#pragma once

#include <cstdint>

#include "app_core/facade/upgrade/persistent_data_upgrader.h"
#include "vq/services/tfu/state_machine_persistent_storage_upgrader.h"
#include "zel/rtl/creation_context.h"
#include "zel/rtl/object.h"

namespace vq::service::tfu {

class StateMachinePersistentStorageUpgrader : public app_core::facade::upgrade::IPersistentDataUpgrader,
                                              public zel::TracerProvider,
                                              public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::object::Ifaces<app_core::facade::upgrade::IPersistentDataUpgrader>;

    static constexpr zel::clsid_t ClassId = ClsidStateMachinePersistentStorageUpgrader;
    // The state machine's class id: its storage holds the TFU state, status and starter data.
    static constexpr std::uint32_t ServiceKey = 0xe493d666;

    explicit StateMachinePersistentStorageUpgrader(const zel::DirectCreationContext& context);

    zel::result_t ZEL_CALL Upgrade(zel::IPersistentDataStore* oldStore,
                                   zel::IPersistentDataStore* newStore) override;
};

} // namespace vq::service::tfu
