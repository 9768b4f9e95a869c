/*
 * Holds a constant catalogue of the library's classes, built in two layers. Small arrays list
 * interface ids and names for one class each, and kClasses joins a class id and name with the
 * export that creates it and a view of its array. KnownClasses hands out the whole table as a
 * span, so nothing is copied or allocated. The tables are constexpr at namespace scope: the spans
 * stay valid for the whole run, and code running during static initialization can already read
 * them.
 */
#include "host/core/known_classes.h"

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

// Row order is part of what KnownClasses promises: the six kDirect rows come first, then the nine
// kFactory rows, so a new class belongs within its own group. The last field must name the array
// meant for that class; the compiler accepts any of them.
constexpr KnownClass kClasses[] = {
    {0x84d79223, "vq::service::http::ClientFactory", kDirect, kClientFactory},
    {0xe493d666, "vq::service::tfu::StateMachine", kDirect, kStateMachine},
    {0x6c451755, "vq::service::tfu::StateMachineStarter", kDirect, kStarter},
    {0x743f8bcb, "vq::service::tfu::StatisticsSender", kDirect, kStatisticsSender},
    {0x16372238, "vq::service::tfu::UpdatableSettingsFilter", kDirect, kSettingsFilter},
    {0xcc9f62b9, "vq::service::tfu::StateMachinePersistentStorageUpgrader", kDirect, kStorageUpgrader},
    {0x2d219ec7, "vq::common::providers::EnvironmentProvider", kFactory, kEnvironmentProvider},
    {0x1f2bbdb6, "vq::common::controllers::ProxySettingsController", kFactory, kProxySettings},
    {0x7d2ece6f, "vq::common::controllers::ShutdownController", kFactory, kShutdown},
    {0xa1a6a566, "vq::common::controllers::TraceController", kFactory, kTrace},
    {0x5dfb6a47, "vq::common::controllers::FirstStartController", kFactory, kFirstStart},
    {0x4247285f, "vq::common::ProductStatusDispatcher", kFactory, kProductStatus},
    {0x65124437, "vq::common::KeyValueStorageImpl", kFactory, kKeyValueStorage},
    {0x9519b901, "vq::services::HttpFileDownloader", kFactory, kFileDownloader},
    {0x5720cd38, "vq::services::trusted_time_provider::TrustedTimeProvider", kFactory, kTrustedTime},
};

} // namespace

// The array converts to a span of 15 entries; a row added to kClasses changes that length without
// an edit here.
std::span<const KnownClass> KnownClasses() { return kClasses; }

} // namespace vq::host
