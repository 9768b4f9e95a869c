#include "host/core/known_interfaces.h"

#include "app_core/component/key_value_storage.h"
#include "app_core/facade/service_manager.h"
#include "app_core/facade/upgrade/persistent_data_upgrader.h"
#include "app_core/loader/power_events.h"
#include "app_core/product/precondition_checker.h"
#include "app_core/product/product_info.h"
#include "bl/statistics/statistics_services.h"
#include "network_services/http.h"
#include "network_services/http_client/client.h"
#include "network_services/proxy_settings.h"
#include "tln/network_settings_event.h"
#include "ui/ui_manager.h"
#include "updater/product_requester.h"
#include "updater/updater.h"
#include "vq/common/controllers/first_start_controller.h"
#include "vq/common/controllers/proxy_settings_controller.h"
#include "vq/common/controllers/shutdown_controller.h"
#include "vq/common/controllers/trace_controller.h"
#include "vq/common/key_value_storage.h"
#include "vq/common/product_status.h"
#include "vq/common/providers/environment_provider.h"
#include "vq/loader/application_service_locator.h"
#include "vq/loader/shutdown_controller.h"
#include "vq/loader/startup_config.h"
#include "vq/services/http_client.h"
#include "vq/services/http_file_downloader.h"
#include "vq/services/tfu/activity.h"
#include "vq/services/tfu/notifications.h"
#include "vq/services/tfu/state_machine.h"
#include "vq/services/tfu/state_machine_starter.h"
#include "vq/services/tfu/statistics_sender.h"
#include "vq/services/tfu/updatable_settings_filter.h"
#include "vq/services/trusted_time_provider.h"
#include "zel/rtl/iobject.h"
#include "zel/services/async.h"
#include "zel/services/environment.h"
#include "zel/services/meta_info.h"
#include "zel/services/registry_storage.h"
#include "zel/services/serializer.h"
#include "zel/services/storage.h"
#include "zel/services/thread_pool.h"
#include "zel/services/tracer.h"
#include "zel/services/trusted_time.h"

namespace vq::host {
namespace {

// The id comes from the interface's own declaration, the name from its type.
#define VQ_INTERFACE(type, header) \
    KnownInterfaceId { type::IID, #type, header }

constexpr KnownInterfaceId kInterfaces[] = {
    VQ_INTERFACE(app_core::component::IKeyValueStorage, "app_core/component/key_value_storage.h"),
    VQ_INTERFACE(app_core::facade::ISettingsModifier, "app_core/facade/service_manager.h"),
    VQ_INTERFACE(app_core::facade::IServiceManager, "app_core/facade/service_manager.h"),
    VQ_INTERFACE(app_core::facade::upgrade::IPersistentDataUpgrader,
                 "app_core/facade/upgrade/persistent_data_upgrader.h"),
    VQ_INTERFACE(app_core::loader::IPowerEvents, "app_core/loader/power_events.h"),
    VQ_INTERFACE(app_core::product::IPreconditionChecker, "app_core/product/precondition_checker.h"),
    VQ_INTERFACE(app_core::product::IProductInfoProvider, "app_core/product/product_info.h"),
    VQ_INTERFACE(bl::statistics::IStatisticsInfoProvider, "bl/statistics/statistics_services.h"),
    VQ_INTERFACE(bl::statistics::IStatisticsRecordSender, "bl/statistics/statistics_services.h"),
    VQ_INTERFACE(bl::statistics::IStatisticsSendChecker, "bl/statistics/statistics_services.h"),
    VQ_INTERFACE(network_services::IHttpRedirectInformation, "network_services/http.h"),
    VQ_INTERFACE(network_services::IAsyncHttpRequestCallback, "network_services/http.h"),
    VQ_INTERFACE(network_services::IHttpClient, "network_services/http.h"),
    VQ_INTERFACE(network_services::IHttpClientCertificates, "network_services/http.h"),
    VQ_INTERFACE(network_services::IHttpClientFactory, "network_services/http.h"),
    VQ_INTERFACE(network_services::http_client::IRequestCallback, "network_services/http_client/client.h"),
    VQ_INTERFACE(network_services::http_client::IRequestController, "network_services/http_client/client.h"),
    VQ_INTERFACE(network_services::http_client::IHttpClient, "network_services/http_client/client.h"),
    VQ_INTERFACE(network_services::http_client::IHttpClientFactory, "network_services/http_client/client.h"),
    VQ_INTERFACE(network_services::IProxySettingsProvider, "network_services/proxy_settings.h"),
    VQ_INTERFACE(network_services::IProxySettingsCacheInvalidate, "network_services/proxy_settings.h"),
    VQ_INTERFACE(network_services::IProxySettingsProviderSetter, "network_services/proxy_settings.h"),
    VQ_INTERFACE(tln::INetworkSettingsEvent, "tln/network_settings_event.h"),
    VQ_INTERFACE(ui::IUiManager, "ui/ui_manager.h"),
    VQ_INTERFACE(updater::IProductRequester, "updater/product_requester.h"),
    VQ_INTERFACE(updater::IUpdateProcessEvents, "updater/updater.h"),
    VQ_INTERFACE(updater::IUpdateProcessEventsSubscription, "updater/updater.h"),
    VQ_INTERFACE(updater::IUpdateTask, "updater/updater.h"),
    VQ_INTERFACE(updater::ISettingsOverlapper, "updater/updater.h"),
    VQ_INTERFACE(updater::IUpdateTaskFactory, "updater/updater.h"),
    VQ_INTERFACE(updater::IUpdateTargetProvider, "updater/updater.h"),
    VQ_INTERFACE(vq::common::controllers::IFirstStartController,
                 "vq/common/controllers/first_start_controller.h"),
    VQ_INTERFACE(vq::common::controllers::IProxySettingsController,
                 "vq/common/controllers/proxy_settings_controller.h"),
    VQ_INTERFACE(vq::common::controllers::IShutdownController, "vq/common/controllers/shutdown_controller.h"),
    VQ_INTERFACE(vq::common::controllers::ITraceControllerLegacy, "vq/common/controllers/trace_controller.h"),
    VQ_INTERFACE(vq::common::IKeyValueStorage, "vq/common/key_value_storage.h"),
    VQ_INTERFACE(vq::common::IProductStatusChangeNotification, "vq/common/product_status.h"),
    VQ_INTERFACE(vq::common::IProductStatusChangeNotificationSubscription, "vq/common/product_status.h"),
    VQ_INTERFACE(vq::common::providers::IEnvironmentProvider, "vq/common/providers/environment_provider.h"),
    VQ_INTERFACE(vq::loader::IApplicationServiceLocator, "vq/loader/application_service_locator.h"),
    VQ_INTERFACE(vq::loader::IShutdownController, "vq/loader/shutdown_controller.h"),
    VQ_INTERFACE(vq::loader::IStartupConfigProvider, "vq/loader/startup_config.h"),
    VQ_INTERFACE(vq::service::http::ICallback, "vq/services/http_client.h"),
    VQ_INTERFACE(vq::service::http::IClient, "vq/services/http_client.h"),
    VQ_INTERFACE(vq::service::http::IClientFactory, "vq/services/http_client.h"),
    VQ_INTERFACE(vq::services::IHttpBufferDownloaderCallback, "vq/services/http_file_downloader.h"),
    VQ_INTERFACE(vq::services::IHttpFileDownloaderCallback, "vq/services/http_file_downloader.h"),
    VQ_INTERFACE(vq::services::IHttpFileDownloader, "vq/services/http_file_downloader.h"),
    VQ_INTERFACE(vq::service::tfu::IActivity, "vq/services/tfu/activity.h"),
    VQ_INTERFACE(vq::service::tfu::ITfuProcessNotification, "vq/services/tfu/notifications.h"),
    VQ_INTERFACE(vq::service::tfu::ITfuProcessNotificationSubscription, "vq/services/tfu/notifications.h"),
    VQ_INTERFACE(vq::service::tfu::IInstallNotification, "vq/services/tfu/notifications.h"),
    VQ_INTERFACE(vq::service::tfu::IInstallNotificationSubscription, "vq/services/tfu/notifications.h"),
    VQ_INTERFACE(vq::service::tfu::IDistribInfoNotification, "vq/services/tfu/notifications.h"),
    VQ_INTERFACE(vq::service::tfu::IDistribInfoNotificationSubscription, "vq/services/tfu/notifications.h"),
    VQ_INTERFACE(vq::service::tfu::IStateMachine, "vq/services/tfu/state_machine.h"),
    VQ_INTERFACE(vq::service::tfu::IStateMachineStarter, "vq/services/tfu/state_machine_starter.h"),
    VQ_INTERFACE(vq::service::tfu::IStatisticsSender, "vq/services/tfu/statistics_sender.h"),
    VQ_INTERFACE(vq::service::tfu::IUpdatableSettingsFilter, "vq/services/tfu/updatable_settings_filter.h"),
    VQ_INTERFACE(vq::services::trusted_time_provider::ITrustedTimeProvider,
                 "vq/services/trusted_time_provider.h"),
    VQ_INTERFACE(zel::IObject, "zel/rtl/iobject.h"),
    VQ_INTERFACE(zel::IWeakReference, "zel/rtl/iobject.h"),
    VQ_INTERFACE(zel::IServiceLocator, "zel/rtl/iobject.h"),
    VQ_INTERFACE(zel::IObjectFactory, "zel/rtl/iobject.h"),
    VQ_INTERFACE(zel::IRunnable, "zel/rtl/iobject.h"),
    VQ_INTERFACE(zel::IIO, "zel/rtl/iobject.h"),
    VQ_INTERFACE(zel::IAsyncOperationController, "zel/services/async.h"),
    VQ_INTERFACE(zel::IEnvironment, "zel/services/environment.h"),
    VQ_INTERFACE(zel::IMetaInfoProvider, "zel/services/meta_info.h"),
    VQ_INTERFACE(zel::IRegistryStorageFactory, "zel/services/registry_storage.h"),
    VQ_INTERFACE(zel::ISerializer, "zel/services/serializer.h"),
    VQ_INTERFACE(zel::ISerializableDataStorage, "zel/services/serializer.h"),
    VQ_INTERFACE(zel::ISerializableDataStorageFactory, "zel/services/serializer.h"),
    VQ_INTERFACE(zel::IJsonStorageFactory, "zel/services/serializer.h"),
    VQ_INTERFACE(zel::IPersistentStorage, "zel/services/storage.h"),
    VQ_INTERFACE(zel::IPersistentDataStore, "zel/services/storage.h"),
    VQ_INTERFACE(zel::IStorageNode, "zel/services/storage.h"),
    VQ_INTERFACE(zel::IThreadPool, "zel/services/thread_pool.h"),
    VQ_INTERFACE(zel::IThreadPoolFactory, "zel/services/thread_pool.h"),
    VQ_INTERFACE(zel::ITracer, "zel/services/tracer.h"),
    VQ_INTERFACE(zel::IAllocator, "zel/services/tracer.h"),
    VQ_INTERFACE(zel::ITrustedTimeSource, "zel/services/trusted_time.h"),
};

#undef VQ_INTERFACE

} // namespace

std::span<const KnownInterfaceId> KnownInterfaceIds() { return kInterfaces; }

const KnownInterfaceId* FindInterfaceId(zel::iid_t iid) {
    for (const KnownInterfaceId& known : kInterfaces)
        if (known.iid == iid) return &known;
    return nullptr;
}

} // namespace vq::host
