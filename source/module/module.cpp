// The exports and the library's class tables.
#include <array>

#include "../common/environment_provider_impl.h"
#include "../common/first_start_controller_impl.h"
#include "../common/key_value_storage_impl.h"
#include "../common/product_status_dispatcher.h"
#include "../common/shutdown_controller.h"
#include "../common/proxy_settings_controller_impl.h"
#include "../common/trace_controller_impl.h"
#include "../services/tfu/state_machine.h"
#include "../services/tfu/state_machine_persistent_storage_upgrader.h"
#include "../services/tfu/state_machine_starter.h"
#include "../services/tfu/statistics_sender.h"
#include "../services/tfu/updatable_settings_filter.h"
#include "../services/http_client/http_client.h"
#include "../services/http_file_downloader/http_file_downloader_impl.h"
#include "../services/trusted_time_provider/trusted_time_provider.h"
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
constexpr std::array kDirectCreationTable{
    DirectCreationEntry{vq::service::http::kClientFactoryClassId, &vq::service::http::CreateClientFactory},
    DirectCreationEntry{vq::service::tfu::ClsidStateMachine, &vq::service::tfu::CreateStateMachine},
    DirectCreationEntry{vq::service::tfu::ClsidStateMachineStarter, &vq::service::tfu::CreateStateMachineStarter},
    DirectCreationEntry{
        vq::service::tfu::StatisticsSender::ClassId,
        &zel::module::CreateDirect<vq::service::tfu::StatisticsSender, zel::module::WeakReferenceable>},
    DirectCreationEntry{
        vq::service::tfu::UpdatableSettingsFilter::ClassId,
        &zel::module::CreateDirect<vq::service::tfu::UpdatableSettingsFilter, zel::module::RefCounted>},
    DirectCreationEntry{vq::service::tfu::StateMachinePersistentStorageUpgrader::ClassId,
                        &zel::module::CreateDirect<vq::service::tfu::StateMachinePersistentStorageUpgrader,
                                                   zel::module::WeakReferenceable>},
};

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
constexpr std::array kFactoryTable1{
    FactoryEntry{vq::common::providers::EnvironmentProvider::ClassId,
                 &zel::CreateObjectFactory<vq::common::providers::EnvironmentProvider>},
    FactoryEntry{vq::common::controllers::ProxySettingsController::ClassId,
                 &zel::CreateObjectFactory<vq::common::controllers::ProxySettingsController>},
    FactoryEntry{vq::common::controllers::ShutdownController::ClassId,
                 &zel::CreateObjectFactory<vq::common::controllers::ShutdownController>},
    FactoryEntry{vq::common::controllers::TraceController::ClassId,
                 &zel::CreateObjectFactory<vq::common::controllers::TraceController>},
    FactoryEntry{vq::common::controllers::FirstStartController::ClassId,
                 &zel::CreateObjectFactory<vq::common::controllers::FirstStartController>},
    FactoryEntry{vq::common::ProductStatusDispatcher::ClassId,
                 &zel::CreateObjectFactory<vq::common::ProductStatusDispatcher>},
    FactoryEntry{vq::common::KeyValueStorageImpl::ClassId,
                 &zel::CreateObjectFactory<vq::common::KeyValueStorageImpl>},
};
// Table 2:
//   0x9519b901 vq::services::HttpFileDownloader                           (file downloader)
constexpr std::array kFactoryTable2{FactoryEntry{
    vq::services::kHttpFileDownloaderClassId, &zel::CreateObjectFactory<vq::services::HttpFileDownloader>}};
// Table 3:
//   0x5720cd38 vq::services::trusted_time_provider::TrustedTimeProvider   (trusted time)
constexpr std::array kFactoryTable3{
    FactoryEntry{vq::services::trusted_time_provider::kTrustedTimeProviderClassId,
                 &zel::CreateObjectFactory<vq::services::trusted_time_provider::TrustedTimeProvider>}};

// Order matters: GetObjectFactory asks the tables in turn and returns the first answer other than
// eNotImplemented, so an id listed twice is served by the earlier table. The trusted time id, for
// example, misses the seven entries of table 1 and the single one of table 2, then matches in
// table 3. An entry whose function itself returns eNotImplemented sends the search on to the next
// table. The elements are spans over the arrays above, so a new table is searched only once it is
// added here.
constexpr FactoryTable kFactoryTables[] = {kFactoryTable1, kFactoryTable2, kFactoryTable3};

} // namespace

// Gives the caller a factory for a class id. A null `factory` gives eInvalidArgument. An id found
// in no table gives eNotImplemented and sets *factory to null, except for the probe id, which
// aborts the process once all three tables have been searched.
ZEL_EXPORT zel::result_t ZEL_CALL zelGetObjectFactory(zel::IServiceLocator* locator, zel::clsid_t clsid,
                                                      zel::IObjectFactory** factory) {
    // The search is noexcept and catches nothing, so each table entry has to keep the rule that a
    // factory function never throws; an exception from one would end the process through
    // std::terminate.
    return zel::module::GetObjectFactory(kFactoryTables, clsid, locator, factory);
}

// Creates an object directly, without a factory. `parameters` has to point to an
// ObjectCreationParameters block, because it is cast from void* with no check of its type; the
// block's locator and settings go to the creation function. The checks run in the order `object`,
// class id, `parameters`: an unknown id together with null parameters gives eClassNotFound, while
// a known id with null parameters gives eInvalidArgument.
ZEL_EXPORT zel::result_t ZEL_CALL zelCreateObject(zel::clsid_t clsid, void* parameters,
                                                  zel::IObject** object) {
    // Creation functions may throw, as CreateFromTable turns the exception into a result code
    // before it reaches the caller. *object is written only on success, unlike the factory export,
    // which sets its output to null for an unknown id, so callers have to go by the result and not
    // by the pointer.
    return zel::module::CreateFromTable(kDirectCreationTable, clsid, parameters, object);
}

// Tells the host whether the library can be unloaded, judged by the module lock count alone. A
// count of 0 gives sOk, and a count of 1 or more gives sFalse, so a caller has to compare with
// sOk. The count is read once and the answer describes that moment.
ZEL_EXPORT zel::result_t ZEL_CALL zelCanUnloadModule() {
    return zel::module::GetModuleLockCount() == 0 ? zel::sOk : zel::sFalse;
}
