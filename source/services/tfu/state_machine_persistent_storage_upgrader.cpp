/*
 * Carries the state machine's saved data into a new store by copying one storage, the one kept
 * under ServiceKey. Upgrade opens it in the old store, then in the new one, and copies between
 * them; the first step that fails ends the work with its result. A storage that was never created
 * in the old store leaves nothing to carry over, which counts as success.
 */
#include "state_machine_persistent_storage_upgrader.h"

#include "zel/rtl/check.h"
#include "zel/rtl/trace.h"
#include "zel/storage/copy.h"

namespace vq::service::tfu {

namespace trace = zel::trace;

StateMachinePersistentStorageUpgrader::StateMachinePersistentStorageUpgrader(
    const zel::DirectCreationContext& context)
    : TracerProvider(context.tracer), ServiceLocatorProvider(context.locator) {
    trace::FunctionEntry(
        GetTracer(),
        "vq::service::tfu::StateMachinePersistentStorageUpgrader::StateMachinePersistentStorageUpgrader");
}

zel::result_t StateMachinePersistentStorageUpgrader::Upgrade(zel::IPersistentDataStore* oldStore,
                                                             zel::IPersistentDataStore* newStore) {
    return zel::Boundary(
        GetTracer(), "vq::service::tfu::StateMachinePersistentStorageUpgrader::Upgrade: ", [&] {
            trace::FunctionEntry(GetTracer(),
                                 "vq::service::tfu::StateMachinePersistentStorageUpgrader::Upgrade");
            ZEL_TRACE(GetTracer(), trace::kInfo)
                << "Upgrading persistent data, servicekey:" << trace::Id{ServiceKey};
            // Both stores are checked before either is used; one null pointer is enough for
            // eInvalidArgument.
            ZEL_RETURN_IF_FALSE(GetTracer(), oldStore && newStore, "invalid store", zel::eInvalidArgument);

            zel::ComPtr<zel::IPersistentStorage> oldStorage;
            zel::result_t result = oldStore->GetStorage(ServiceKey, oldStorage.Ref());
            // This case is taken out before the general check, which would return it as a failure.
            // The new store has not been asked for its storage yet, so it stays untouched.
            if (result == zel::eNotFound) {
                ZEL_TRACE(GetTracer(), trace::kInfo) << "Old storage is not created";
                return zel::sOk;
            }
            if (ZEL_CHECK_OK(GetTracer(), result) != zel::sOk) return result;

            zel::ComPtr<zel::IPersistentStorage> newStorage;
            result = ZEL_CHECK_OK(GetTracer(), newStore->GetStorage(ServiceKey, newStorage.Ref()));
            if (result != zel::sOk) return result;

            result = ZEL_CHECK_OK(GetTracer(), zel::storage::Copy(oldStorage, newStorage));
            if (result != zel::sOk) return result;

            ZEL_TRACE(GetTracer(), trace::kInfo)
                << "Storage with servicekey:" << trace::Id{ServiceKey} << " migrated";
            return zel::sOk;
        });
}

} // namespace vq::service::tfu
