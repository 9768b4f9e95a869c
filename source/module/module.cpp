// The exports and the library's class tables.
#include <array>

#include "class_registry.h"
#include "zel/rtl/module_lock.h"

namespace {

using zel::module::DirectCreationEntry;
using zel::module::FactoryEntry;
using zel::module::FactoryTable;

// zelCreateObject, searched in this order; each class joins with the change that builds it:
//   0x84d79223 vq::service::http::ClientFactory                           (HTTP client)
//   0xe493d666 vq::service::tfu::StateMachine                             (state machine)
//   0x6c451755 vq::service::tfu::StateMachineStarter                      (starter)
//   0x743f8bcb vq::service::tfu::StatisticsSender                         (statistics)
//   0x16372238 vq::service::tfu::UpdatableSettingsFilter                  (settings filter)
//   0xcc9f62b9 vq::service::tfu::StateMachinePersistentStorageUpgrader    (storage upgrader)
// An entry reads {clsid, &zel::module::CreateDirect<Class, zel::module::WeakReferenceable>}.
constexpr std::array<DirectCreationEntry, 0> kDirectCreationTable{};

// zelGetObjectFactory, three tables consulted in order; entries read
// {clsid, &zel::CreateObjectFactory<Class>}.
// Table 1:
//   0x2d219ec7 vq::common::providers::EnvironmentProvider                 (environment provider)
//   0x1f2bbdb6 vq::common::controllers::ProxySettingsController           (proxy settings)
//   0x7d2ece6f vq::common::controllers::ShutdownController                (shutdown controller)
//   0xa1a6a566 vq::common::controllers::TraceController                   (trace controller)
//   0x5dfb6a47 vq::common::controllers::FirstStartController              (first-start controller)
//   0x4247285f vq::common::ProductStatusDispatcher                        (product status)
//   0x65124437 vq::common::KeyValueStorageImpl                            (key-value storage)
constexpr std::array<FactoryEntry, 0> kFactoryTable1{};
// Table 2:
//   0x9519b901 vq::services::HttpFileDownloader                           (file downloader)
constexpr std::array<FactoryEntry, 0> kFactoryTable2{};
// Table 3:
//   0x5720cd38 vq::services::trusted_time_provider::TrustedTimeProvider   (trusted time)
constexpr std::array<FactoryEntry, 0> kFactoryTable3{};

constexpr FactoryTable kFactoryTables[] = {kFactoryTable1, kFactoryTable2, kFactoryTable3};

} // namespace

ZEL_EXPORT zel::result_t ZEL_CALL zelGetObjectFactory(zel::IServiceLocator* locator, zel::clsid_t clsid,
                                                      zel::IObjectFactory** factory) {
    return zel::module::GetObjectFactory(kFactoryTables, clsid, locator, factory);
}

ZEL_EXPORT zel::result_t ZEL_CALL zelCreateObject(zel::clsid_t clsid, void* parameters,
                                                  zel::IObject** object) {
    return zel::module::CreateFromTable(kDirectCreationTable, clsid, parameters, object);
}

ZEL_EXPORT zel::result_t ZEL_CALL zelCanUnloadModule() {
    return zel::module::GetModuleLockCount() == 0 ? zel::sOk : zel::sFalse;
}
