// A reference host for the TFU state machine: the standard services, a persistent data store with
// the state machine's storage, the record services, the environment, the precondition checker,
// the product information, the service manager holding the state machine's settings and,
// optionally, the statistics services. The library's objects are created by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/core/environment.h"
#include "host/core/standard_host.h"
#include "host/core/statistics/statistics_services.h"
#include "host/core/storage/serializer_services.h"
#include "host/core/storage/store.h"
#include "host/core/tfu/precondition_checker.h"
#include "host/core/tfu/product_info_provider.h"
#include "host/core/tfu/service_manager.h"
#include "vq/services/tfu/state.h"
#include "vq/services/tfu/state_machine.h"

namespace vq::host {

struct TfuHostOptions {
    StandardHostOptions standard;
    std::string sqlitePath; // empty: the store lives in memory
    ProductInfoConfig product;
    std::string statisticsFile; // empty: no statistics services
    vq::service::tfu::Settings settings = DefaultTfuSettings();

    static vq::service::tfu::Settings DefaultTfuSettings();
};

class TfuHost {
public:
    // Check Status(): a store that cannot be opened leaves the host without storage.
    explicit TfuHost(const TfuHostOptions& options = {});
    TfuHost(const TfuHost&) = delete;
    TfuHost& operator=(const TfuHost&) = delete;

    zel::result_t Status() const { return m_status; }
    zel::IServiceLocator* Locator() const { return standard.Locator(); }

    // The records as the state machine stored them; eNotFound when nothing is stored.
    zel::result_t ReadState(vq::service::tfu::State& state) const;
    zel::result_t WriteState(const vq::service::tfu::State& state);
    std::optional<std::uint32_t> ReadStatus() const;
    zel::result_t WriteStatus(std::uint32_t status);

    StandardHost standard;
    zel::ComPtr<PersistentDataStore> store;
    zel::ComPtr<zel::IPersistentStorage> storage; // of service key ClsidStateMachine
    StorageServices storageServices;
    zel::ComPtr<Environment> environment;
    zel::ComPtr<PreconditionChecker> preconditions;
    zel::ComPtr<ProductInfoProvider> productInfo;
    zel::ComPtr<ServiceManager> serviceManager;
    std::optional<StatisticsServices> statistics;

private:
    zel::ComPtr<zel::ISerializableDataStorage> DataStorage() const;

    zel::result_t m_status = zel::sOk;
};

} // namespace vq::host
