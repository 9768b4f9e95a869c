// Every reference host service in one service locator, configured from a host configuration: the
// tracer and allocator, the SQLite store with the state machine's storage and the record services,
// thread pools, the environment, both HTTP client families, the updater and its target provider,
// the product information, the product requester, the precondition checker, the service manager
// holding the state machine's settings, the statistics services and the controllers' services.
// The library's own objects that a host puts into its locator (the statistics sender, the trusted
// time provider) come from the loaded library through RegisterLibraryServices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app_core/product/product_info.h"
#include "host/core/controllers/controller_services.h"
#include "host/core/controllers/key_value_storage.h"
#include "host/core/controllers/network_settings_event.h"
#include "host/core/controllers/proxy_settings_provider.h"
#include "host/core/controllers/registry_storage.h"
#include "host/core/environment.h"
#include "host/core/http/http_services.h"
#include "host/core/library_module.h"
#include "host/core/standard_host.h"
#include "host/core/statistics/statistics_services.h"
#include "host/core/storage/serializer_services.h"
#include "host/core/storage/store.h"
#include "host/core/tfu/precondition_checker.h"
#include "host/core/tfu/product_info_provider.h"
#include "host/core/tfu/service_manager.h"
#include "host/core/thread_pool.h"
#include "host/core/updater/updater.h"
#include "updater/product_requester.h"
#include "vq/services/tfu/state_machine.h"
#include "vq/services/tfu/state_machine_starter.h"

namespace vq::host {

// What a host is told about the product it upgrades, as a host configuration file gives it.
// Relative folders are taken relative to the configuration file's folder.
struct HostConfig {
    std::string library; // path of the library; empty: the caller's default

    std::string indexUrl;    // component index of the upgrade server (absolute http or https)
    std::string componentId; // updater component that carries the upgrade configuration
    std::string configFileName = "upgrade.json";
    std::u16string target = u"release";
    // The publisher's public keys (base64 DER); an index needs a signature of one of them, unless
    // allowUnsigned says the server is a development server whose index is used unsigned.
    std::vector<std::string> trustedKeys;
    bool allowUnsigned = false;

    ProductInfoConfig product;
    std::string productName = "Product"; // UTF-8 form of product.appName

    std::filesystem::path productFolder; // switched as a whole by the installation
    std::filesystem::path dataFolder;    // the product's settings, migrated after installation
    std::filesystem::path workFolder;    // store, configuration, downloads, statistics

    vq::service::tfu::RetryInfo retry{3, 60};
    http::TransferLimits transfers; // of every transfer the host makes

    std::string traceFile; // empty: <work>/trace.log
    std::int32_t traceLevel = 700;
    std::string statisticsFile; // empty: <work>/statistics.jsonl
    bool assumeYes = false;     // accept the upgrade without asking
    // The proxy of the host's transfers until the product sets another (see RouteOf).
    network_services::ProxySettingsProviderSettings proxy;

    std::filesystem::path StorePath() const { return workFolder / "state.db"; }
    std::filesystem::path ConfigFolder() const { return workFolder / "config"; }
    std::filesystem::path ConfigFile() const { return ConfigFolder() / configFileName; }
    // The highest version accepted, the successor keys, the last accepted distribution.
    std::filesystem::path TrustFile() const { return workFolder / "trust.json"; }
    // Relative to the work folder, which is the product information's distribution base folder.
    static constexpr const char* kDistributionRelativePath = "downloads/distribution.pkg";
    std::filesystem::path DistributionFile() const { return workFolder / kDistributionRelativePath; }
    std::string TraceFile() const;
    std::string StatisticsFile() const;
};

// Reads a host configuration file (documented in README.md). False with a message naming the
// file and the offending member when it is missing, not JSON or not a valid configuration.
bool LoadHostConfig(const std::filesystem::path& path, HostConfig* config, std::string* error);
// The same from text; relative folders are resolved against `baseFolder`.
bool ParseHostConfig(const std::string& text, const std::filesystem::path& baseFolder, HostConfig* config,
                     std::string* error);

// Whether what is on disk at the configuration's paths is of the kind the host would use it as:
// the product, data and work folders are folders when present (the product folder is not a
// symbolic link either: the installation renames it), the trace and statistics files are not
// folders. False with a message naming the member; touches nothing.
bool CheckHostPaths(const HostConfig& config, std::string* error);

// "1.2.3.4", "1.2.3" or "1.2": false when it is not up to four decimal components.
bool ParseProductVersion(const std::string& text, app_core::product::ProductVersion* version);

// The settings the state machine and the starter are created with for this configuration.
vq::service::tfu::Settings StateMachineSettingsFor(const HostConfig& config);
vq::service::tfu::StateMachineStarterSettings StarterSettingsFor(const HostConfig& config);

// Answers every question the same way, without asking anybody.
class FixedProductRequester final : public HostObject<::updater::IProductRequester> {
public:
    explicit FixedProductRequester(bool accept) : m_accept(accept) {}
    zel::result_t ZEL_CALL QueryAcceptance(const std::uint32_t* kind, bool* accepted) override;
    zel::result_t ZEL_CALL ContinuePreviousQueryAcceptance(const std::uint32_t* kind,
                                                           bool* accepted) override;
    zel::result_t ZEL_CALL CancelQuery() override { return zel::sOk; }

private:
    const bool m_accept;
};

struct FullHostOptions {
    HostConfig config;
    bool traceToStderr = false;
    // Null: a FixedProductRequester answering config.assumeYes.
    zel::ComPtr<::updater::IProductRequester> productRequester;
    std::uint32_t poolThreads = 4;
};

class FullHost {
public:
    FullHost() = default;
    FullHost(const FullHost&) = delete;
    FullHost& operator=(const FullHost&) = delete;
    // Shutdown() first.
    ~FullHost();

    // Creates the folders and every service. False with a message when the store cannot be
    // opened or a folder cannot be created; the host is then unusable.
    bool Create(const FullHostOptions& options, std::string* error);
    // Removes every service from the locator and drops the library objects registered there,
    // so that nothing keeps the library's code in use. Idempotent.
    void Shutdown();

    ServiceLocator& Locator() const { return *standard.locator; }
    const HostConfig& Config() const { return m_config; }

    StandardHost standard;
    zel::ComPtr<PersistentDataStore> store;
    zel::ComPtr<zel::IPersistentStorage> storage; // of the state machine's service key
    StorageServices storageServices;
    zel::ComPtr<ThreadPool> pool;
    zel::ComPtr<ThreadPoolFactory> poolFactory;
    zel::ComPtr<Environment> environment;
    http::HttpServices http;
    updates::UpdaterServices updater;
    zel::ComPtr<ProductInfoProvider> productInfo;
    zel::ComPtr<::updater::IProductRequester> productRequester;
    zel::ComPtr<PreconditionChecker> preconditions;
    zel::ComPtr<ServiceManager> serviceManager;
    StatisticsServices statistics;
    ControllerHost controllers;
    zel::ComPtr<ProxySettingsProvider> proxySettings;
    zel::ComPtr<NetworkSettingsEvent> networkSettingsEvent;
    zel::ComPtr<RegistryStorageFactory> registry;
    zel::ComPtr<KeyValueStorage> keyValueStorage;

private:
    HostConfig m_config;
    bool m_created = false;
};

// Creates the library's statistics sender (zelCreateObject) and trusted time provider (its factory)
// and registers them: completed processes reach the statistics services, and the file downloader
// checks root certificates at the trusted time. Returns the first failure; nothing is registered
// then.
zel::result_t RegisterLibraryServices(FullHost& host, const LibraryModule& module);

} // namespace vq::host
