/*
 * Builds the set of services a TFU state machine runs against and gives direct access to the
 * records it keeps. The constructor opens the store first, then puts storage, settings and the
 * other services into one locator. The read and write methods make a fresh data storage over the
 * same `storage` for each call, so they work on the same nodes as any user of that storage. Writes
 * end with a flush, and without storage nothing is read or written.
 */
#include "host/core/tfu/tfu_host.h"

#include "zel/rtl/serialization.h"

namespace vq::host {

namespace {

// The descriptor comes from the static type T. The record points at the caller's object, which
// must outlive it; constness is cast away because reads and writes share this helper, so a const
// object may only go to SetData.
template <class T>
zel::TypedRecord RecordOf(const T& record) {
    return {const_cast<T*>(&record), zel::SerObjDescriptorImpl<T>::GetDescriptor()};
}

} // namespace

vq::service::tfu::Settings TfuHostOptions::DefaultTfuSettings() {
    vq::service::tfu::Settings settings;
    settings.isOn = true;
    settings.configFilePath.assign(u"%ProgramData%\\Product\\upgrade.xml");
    settings.distribRelativePath.assign(u"distrib\\setup.exe");
    settings.retryInfo = {3, 3600};
    return settings;
}

TfuHost::TfuHost(const TfuHostOptions& options) : standard(MakeStandardHost(options.standard)) {
    StoreOptions storeOptions;
    storeOptions.tracer = standard.tracer.Get();
    if (options.sqlitePath.empty())
        store = MakeMemoryStore(storeOptions);
    else
        m_status = OpenFileStore(options.sqlitePath, storeOptions, &store);
    // For a memory store m_status still holds its initial sOk here. After a failed open `storage`
    // stays null, yet the remaining services are registered all the same.
    if (ZEL_SUCCEEDED(m_status))
        m_status = store->GetStorage(vq::service::tfu::ClsidStateMachine, storage.Ref());
    if (storage) standard.locator->Replace(zel::IPersistentStorage::IID, storage.Get());

    storageServices = RegisterStorageServices(*standard.locator);
    // The state embeds its configuration record by value.
    storageServices.Descriptors().Register(
        zel::SerObjDescriptorImpl<vq::service::tfu::StateConfiguration>::GetDescriptor());

    environment = MakeObject<Environment>();
    preconditions = MakeObject<PreconditionChecker>();
    productInfo = MakeObject<ProductInfoProvider>(options.product);
    serviceManager = MakeObject<ServiceManager>();
    // Stored as a copy under the same class id that selects the storage.
    serviceManager->SetSettings(vq::service::tfu::ClsidStateMachine, options.settings);
    standard.locator->Replace(zel::IEnvironment::IID, environment.Get());
    standard.locator->Replace(app_core::product::IPreconditionChecker::IID, preconditions.Get());
    standard.locator->Replace(app_core::product::IProductInfoProvider::IID, productInfo.Get());
    standard.locator->Replace(app_core::facade::IServiceManager::IID, serviceManager.Get());

    if (!options.statisticsFile.empty())
        statistics =
            RegisterStatisticsServices(*standard.locator, {options.statisticsFile, DefaultStatisticsInfo()});
}

zel::ComPtr<zel::ISerializableDataStorage> TfuHost::DataStorage() const {
    zel::ComPtr<zel::ISerializableDataStorage> data;
    // Callers must test for null, which is how absent storage reaches them.
    if (storage) storageServices.dataStorageFactory->CreateSerializableDataStorage(storage.Get(), data.Ref());
    return data;
}

zel::result_t TfuHost::ReadState(vq::service::tfu::State& state) const {
    const auto data = DataStorage();
    if (!data) return zel::eNotInitialized;
    const zel::TypedRecord record = RecordOf(state);
    return data->GetData(vq::service::tfu::TfuDataNode, &record);
}

zel::result_t TfuHost::WriteState(const vq::service::tfu::State& state) {
    const auto data = DataStorage();
    if (!data) return zel::eNotInitialized;
    const zel::TypedRecord record = RecordOf(state);
    const zel::result_t result = data->SetData(vq::service::tfu::TfuDataNode, &record);
    // Flush runs only once the record was accepted, and its own failure is returned too.
    return ZEL_FAILED(result) ? result : storage->Flush();
}

// Missing storage, a missing record and any result other than sOk, even another success code, all
// give nullopt.
std::optional<std::uint32_t> TfuHost::ReadStatus() const {
    const auto data = DataStorage();
    vq::service::tfu::StatusHolder holder;
    const zel::TypedRecord record = RecordOf(holder);
    if (!data || data->GetData(vq::service::tfu::TfuStatusNode, &record) != zel::sOk) return std::nullopt;
    return holder.status;
}

zel::result_t TfuHost::WriteStatus(std::uint32_t status) {
    const auto data = DataStorage();
    if (!data) return zel::eNotInitialized;
    const vq::service::tfu::StatusHolder holder{status};
    const zel::TypedRecord record = RecordOf(holder);
    const zel::result_t result = data->SetData(vq::service::tfu::TfuStatusNode, &record);
    return ZEL_FAILED(result) ? result : storage->Flush();
}

} // namespace vq::host
