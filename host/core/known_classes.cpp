#include "host/core/known_classes.h"

#include "vq/common/controllers/first_start_controller.h"
#include "vq/common/controllers/proxy_settings_controller.h"
#include "vq/common/controllers/shutdown_controller.h"
#include "vq/common/controllers/trace_controller.h"
#include "vq/common/key_value_storage.h"
#include "vq/common/product_status.h"
#include "vq/common/providers/environment_provider.h"
#include "vq/services/http_client.h"
#include "vq/services/http_file_downloader.h"
#include "vq/services/tfu/state_machine.h"
#include "vq/services/tfu/state_machine_persistent_storage_upgrader.h"
#include "vq/services/tfu/state_machine_starter.h"
#include "vq/services/tfu/statistics_sender.h"
#include "vq/services/tfu/updatable_settings_filter.h"
#include "vq/services/trusted_time_provider.h"

namespace vq::host {
namespace {

// A single interface still sits in an array, because KnownClass::interfaces is a span and takes
// its length from the array: one here, nine for kStateMachine.
constexpr KnownInterface kClientFactory[] = {{0x6e5e929c, "vq::service::http::IClientFactory"}};
constexpr KnownInterface kStateMachine[] = {
    {0x4a12b947, "vq::service::tfu::IStateMachine"},
    {0x053a24cf, "vq::service::tfu::ITfuProcessNotification"},
    {0x9ac453a1, "vq::service::tfu::ITfuProcessNotificationSubscription"},
    {0x8b98ffe4, "vq::service::tfu::IInstallNotification"},
    {0xdc234299, "vq::service::tfu::IInstallNotificationSubscription"},
    {0x2597b335, "vq::service::tfu::IDistribInfoNotification"},
    {0x1a05b2c1, "vq::service::tfu::IDistribInfoNotificationSubscription"},
    {0x74e98fb3, "app_core::loader::IPowerEvents"},
    {0x093b54f2, "zel::IWeakReference"},
};
// Ids may repeat across tables: 0x053a24cf also stands in kStateMachine, and 0x093b54f2 in four of
// the tables. An interface id alone therefore does not identify a class.
constexpr KnownInterface kStarter[] = {
    {0xdd1f6fe6, "vq::service::tfu::IStateMachineStarter"},
    {0x053a24cf, "vq::service::tfu::ITfuProcessNotification"},
    {0x093b54f2, "zel::IWeakReference"},
};
constexpr KnownInterface kStatisticsSender[] = {
    {0x3ccce868, "vq::service::tfu::IStatisticsSender"},
    {0x093b54f2, "zel::IWeakReference"},
};
constexpr KnownInterface kSettingsFilter[] = {{0xbf20cc60, "vq::service::tfu::IUpdatableSettingsFilter"}};
constexpr KnownInterface kStorageUpgrader[] = {
    {0x2d08d87c, "app_core::facade::upgrade::IPersistentDataUpgrader"},
    {0x093b54f2, "zel::IWeakReference"},
};
constexpr KnownInterface kEnvironmentProvider[] = {
    {0x73bcd140, "vq::common::providers::IEnvironmentProvider"}};
constexpr KnownInterface kProxySettings[] = {
    {0x64c98370, "vq::common::controllers::IProxySettingsController"}};
constexpr KnownInterface kShutdown[] = {{0xfd774ebc, "vq::common::controllers::IShutdownController"}};
constexpr KnownInterface kTrace[] = {{0x55430c17, "vq::common::controllers::ITraceControllerLegacy"}};
constexpr KnownInterface kFirstStart[] = {{0x1a56ffe2, "vq::common::controllers::IFirstStartController"}};
constexpr KnownInterface kProductStatus[] = {
    {0x74c81ff3, "vq::common::IProductStatusChangeNotification"},
    {0x73cd6f4e, "vq::common::IProductStatusChangeNotificationSubscription"},
};
constexpr KnownInterface kKeyValueStorage[] = {{0x73778608, "vq::common::IKeyValueStorage"}};
constexpr KnownInterface kFileDownloader[] = {{0x9b9816ec, "vq::services::IHttpFileDownloader"}};
constexpr KnownInterface kTrustedTime[] = {
    {0xb5a9c6fe, "vq::services::trusted_time_provider::ITrustedTimeProvider"}};

constexpr CreatedBy kDirect = CreatedBy::kCreateObject;
constexpr CreatedBy kFactory = CreatedBy::kObjectFactory;

constexpr KnownClass kClasses[] = {
    {vq::service::http::kClientFactoryClassId, "vq::service::http::ClientFactory", kDirect, kClientFactory},
    {vq::service::tfu::ClsidStateMachine, "vq::service::tfu::StateMachine", kDirect, kStateMachine},
    {vq::service::tfu::ClsidStateMachineStarter, "vq::service::tfu::StateMachineStarter", kDirect, kStarter},
    {vq::service::tfu::ClsidStatisticsSender, "vq::service::tfu::StatisticsSender", kDirect,
     kStatisticsSender},
    {vq::service::tfu::ClsidUpdatableSettingsFilter, "vq::service::tfu::UpdatableSettingsFilter", kDirect,
     kSettingsFilter},
    {vq::service::tfu::ClsidStateMachinePersistentStorageUpgrader,
     "vq::service::tfu::StateMachinePersistentStorageUpgrader", kDirect, kStorageUpgrader},
    {vq::common::providers::kEnvironmentProviderClassId, "vq::common::providers::EnvironmentProvider",
     kFactory, kEnvironmentProvider},
    {vq::common::controllers::kProxySettingsControllerClassId,
     "vq::common::controllers::ProxySettingsController", kFactory, kProxySettings},
    {vq::common::controllers::kShutdownControllerClassId, "vq::common::controllers::ShutdownController",
     kFactory, kShutdown},
    {vq::common::controllers::kTraceControllerClassId, "vq::common::controllers::TraceController", kFactory,
     kTrace},
    {vq::common::controllers::kFirstStartControllerClassId, "vq::common::controllers::FirstStartController",
     kFactory, kFirstStart},
    {vq::common::kProductStatusDispatcherClassId, "vq::common::ProductStatusDispatcher", kFactory,
     kProductStatus},
    {vq::common::kKeyValueStorageClassId, "vq::common::KeyValueStorageImpl", kFactory, kKeyValueStorage},
    {vq::services::kHttpFileDownloaderClassId, "vq::services::HttpFileDownloader", kFactory, kFileDownloader},
    {vq::services::trusted_time_provider::kTrustedTimeProviderClassId,
     "vq::services::trusted_time_provider::TrustedTimeProvider", kFactory, kTrustedTime},
};

} // namespace

// The array converts to a span of 15 entries; a row added to kClasses changes that length without
// an edit here.
std::span<const KnownClass> KnownClasses() { return kClasses; }

} // namespace vq::host
