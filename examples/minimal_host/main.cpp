// A minimal host: loads the vq library by path, offers the few services the settings filter and
// the state machine ask for through a locator of its own, asks the settings filter one question
// and runs a TFU process of one activity.
//
// The storage services here keep nothing, so every run starts a new process; a real host stores
// the state machine's records durably (docs/hosting.md lists every service and what its absence
// gives).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "app_core/product/precondition_checker.h"
#include "app_core/product/product_info.h"
#include "bl/statistics/statistics_services.h"
#include "vq/services/tfu/state_machine.h"
#include "vq/services/tfu/updatable_settings_filter.h"
#include "zel/module.h"
#include "zel/rtl/comptr.h"
#include "zel/services/environment.h"
#include "zel/services/serializer.h"
#include "zel/services/storage.h"
#include "zel/services/tracer.h"

namespace {

// AddRef, Release and QueryInterface for an object implementing `Primary` (id 0 too) and `Others`.
template <class Primary, class... Others>
class Object : public Primary, public Others... {
public:
    std::int32_t ZEL_CALL AddRef() override { return ++m_refs; }
    std::int32_t ZEL_CALL Release() override {
        const std::int32_t left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** object) override {
        if (!object) return zel::eInvalidArgument;
        *object = nullptr;
        if (iid == zel::IObject::IID || iid == Primary::IID) *object = static_cast<Primary*>(this);
        ((!*object && iid == Others::IID ? (*object = static_cast<Others*>(this)) : nullptr), ...);
        if (!*object) return zel::eNoInterface;
        AddRef();
        return zel::sOk;
    }

protected:
    virtual ~Object() = default;

private:
    std::atomic<std::int32_t> m_refs{1};
};

// Takes the creation reference.
template <class T, class... Args>
zel::ComPtr<T> Make(Args&&... args) {
    return zel::ComPtr<T>::Attach(new T(std::forward<Args>(args)...));
}

// Grants error records (level 300 and below) and writes them to stderr.
class Tracer final : public Object<zel::ITracer> {
public:
    zel::result_t ZEL_CALL GetRecordBuffer(std::int32_t level, char** buffer, std::uint32_t size) override {
        if (!buffer) return zel::eInvalidArgument;
        if (level == kGrowLevel) {
            char* grown = static_cast<char*>(std::realloc(*buffer, size));
            if (!grown) return zel::eOutOfMemory;
            *buffer = grown;
            return zel::sOk;
        }
        *buffer = level <= 300 ? static_cast<char*>(std::malloc(size)) : nullptr;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL SubmitRecord(char* buffer, std::uint32_t length) override {
        std::fprintf(stderr, "vq: %.*s\n", static_cast<int>(length), buffer);
        std::free(buffer);
        return zel::sOk;
    }
};

class Allocator final : public Object<zel::IAllocator> {
public:
    void* ZEL_CALL Allocate(std::uint32_t size) override { return std::malloc(size ? size : 1); }
    void* ZEL_CALL Reallocate(void* pointer, std::uint32_t size) override {
        return std::realloc(pointer, size);
    }
    void ZEL_CALL Free(void* pointer) override { std::free(pointer); }
};

// A storage tree that holds nothing; Flush has nothing to make durable.
class EmptyStorage final : public Object<zel::IPersistentStorage> {
public:
    zel::result_t ZEL_CALL GetStorageCount(std::uint32_t* count) override { return Zero(count); }
    zel::result_t ZEL_CALL GetValueCount(std::uint32_t* count) override { return Zero(count); }
    zel::result_t ZEL_CALL OpenStorageAt(std::uint32_t, zel::IPersistentStorage**) override {
        return zel::eOutOfRange;
    }
    zel::result_t ZEL_CALL OpenStorage(const char*, zel::IPersistentStorage**) override {
        return zel::eNotFound;
    }
    zel::result_t ZEL_CALL CreateStorage(const char*, zel::IPersistentStorage**) override {
        return zel::eNotImplemented;
    }
    zel::result_t ZEL_CALL RemoveStorage(const char*) override { return zel::eNotFound; }
    zel::result_t ZEL_CALL GetName(char*, std::uint32_t*) override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL GetValueNameAt(std::uint32_t, char*, std::uint32_t*) override {
        return zel::eOutOfRange;
    }
    zel::result_t ZEL_CALL GetValueAt(std::uint32_t, zel::storage::TypedValue*, std::uint32_t) override {
        return zel::eOutOfRange;
    }
    zel::result_t ZEL_CALL SetValue(const char*, const zel::storage::TypedValue*, std::uint32_t) override {
        return zel::eNotImplemented;
    }
    zel::result_t ZEL_CALL RemoveValue(const char*) override { return zel::eNotFound; }
    zel::result_t ZEL_CALL GetValue(const char*, zel::storage::TypedValue*, std::uint32_t) override {
        return zel::eNotFound;
    }
    zel::result_t ZEL_CALL Flush() override { return zel::sOk; }

private:
    static zel::result_t Zero(std::uint32_t* count) {
        if (!count) return zel::eInvalidArgument;
        *count = 0;
        return zel::sOk;
    }
};

// Records are accepted and forgotten: nothing is ever found again.
class ForgettingDataStorage final : public Object<zel::ISerializableDataStorage> {
public:
    zel::result_t ZEL_CALL GetData(const char16_t*, const zel::TypedRecord*) override {
        return zel::eNotFound;
    }
    zel::result_t ZEL_CALL SetData(const char16_t*, const zel::TypedRecord*) override { return zel::sOk; }
    zel::result_t ZEL_CALL Reserved5() override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL HasData(const char16_t*) override { return zel::sFalse; }
};

class DataStorageFactory final : public Object<zel::ISerializableDataStorageFactory> {
public:
    zel::result_t ZEL_CALL CreateSerializableDataStorage(zel::IPersistentStorage*,
                                                         zel::ISerializableDataStorage** storage) override {
        if (!storage) return zel::eInvalidArgument;
        *storage = new ForgettingDataStorage;
        return zel::sOk;
    }
};

// A document node that keeps nothing: children are new empty nodes, values are dropped.
class EmptyNode final : public Object<zel::IStorageNode> {
public:
    zel::result_t ZEL_CALL AppendNode(const char*, zel::IStorageNode** node) override {
        if (!node) return zel::eInvalidArgument;
        *node = new EmptyNode;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OpenNode(const char*, zel::IStorageNode**) override { return zel::eNotFound; }
    zel::result_t ZEL_CALL RemoveNode(const char*) override { return zel::eNotFound; }
    zel::result_t ZEL_CALL GetNodeCount(std::uint32_t* count) override {
        if (!count) return zel::eInvalidArgument;
        *count = 0;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OpenNodeAt(std::uint32_t, zel::IStorageNode**) override {
        return zel::eOutOfRange;
    }
    zel::result_t ZEL_CALL GetName(char*, std::uint32_t*) override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL GetValueCount(std::uint32_t* count) override { return GetNodeCount(count); }
    zel::result_t ZEL_CALL GetValueNameAt(std::uint32_t, char*, std::uint32_t*) override {
        return zel::eOutOfRange;
    }
    zel::result_t ZEL_CALL GetValueAt(std::uint32_t, zel::storage::TypedValue*, std::uint32_t) override {
        return zel::eOutOfRange;
    }
    zel::result_t ZEL_CALL SetValue(const char*, const zel::storage::TypedValue*, std::uint32_t) override {
        return zel::sOk;
    }
    zel::result_t ZEL_CALL RemoveValue(const char*) override { return zel::eNotFound; }
    zel::result_t ZEL_CALL GetValue(const char*, zel::storage::TypedValue*, std::uint32_t) override {
        return zel::eNotFound;
    }
    zel::result_t ZEL_CALL Flush() override { return zel::sOk; }
};

class JsonStorageFactory final : public Object<zel::IJsonStorageFactory> {
public:
    zel::result_t ZEL_CALL Reserved3() override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL OpenJsonStorage(zel::IIO*, bool, const zel::JsonStorageSettings*,
                                           zel::IStorageNode** storage) override {
        if (!storage) return zel::eInvalidArgument;
        *storage = new EmptyNode;
        return zel::sOk;
    }
};

// Writes nothing and reads nothing: fields keep the values they have.
class Serializer final : public Object<zel::ISerializer> {
public:
    zel::result_t ZEL_CALL Reserved3() override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL Serialize(zel::IStorageNode*, const void*, const zel::SerObjDescriptor*) override {
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Reserved5() override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL Deserialize(zel::IStorageNode*, void** record,
                                       const zel::SerObjDescriptor*) override {
        return record && *record ? zel::sOk : zel::eNotImplemented;
    }
};

// No environment references to expand: the text stays as it is.
class Environment final : public Object<zel::IEnvironment> {
public:
    zel::result_t ZEL_CALL ExpandEnvironmentVars(const char16_t* text,
                                                 zel::types::wstring_t* value) override {
        if (!text || !value) return zel::eInvalidArgument;
        value->assign(text);
        return zel::sOk;
    }
};

class PreconditionChecker final : public Object<app_core::product::IPreconditionChecker> {
public:
    std::uint32_t ZEL_CALL CheckPreconditions(app_core::product::PreconditionInfo*) override { return 0; }
};

// Statistics are disabled in this host.
class StatisticsInfo final : public Object<bl::statistics::IStatisticsInfoProvider> {
public:
    zel::result_t ZEL_CALL IsAllowed() override { return zel::sFalse; }
    zel::result_t ZEL_CALL FillInfo(bl::product_update::ProductUpdateEvent&) override { return zel::sOk; }
};

class ProductInfo final : public Object<app_core::product::IProductInfoProvider> {
public:
    zel::result_t ZEL_CALL GetProductInfo(app_core::product::ProductInfo* info) override {
        if (!info) return zel::eInvalidArgument;
        info->appName.assign(u"Minimal Product");
        info->productVersion = {2, 1, 0, 0};
        info->localization.assign(u"en-US");
        return zel::sOk;
    }
};

// The locator: one object per interface id; 0x80000001 for an id it does not offer.
class Locator final : public Object<zel::IServiceLocator> {
public:
    void Add(zel::iid_t iid, zel::IObject* service) { m_services[iid] = zel::ComPtr<zel::IObject>(service); }
    // Breaks the cycles of services that hold the locator.
    void Clear() { m_services.clear(); }

    zel::result_t ZEL_CALL GetInterface(zel::iid_t iid, std::uint32_t, void** object) override {
        if (!object) return zel::eInvalidArgument;
        *object = nullptr;
        const auto found = m_services.find(iid);
        if (found == m_services.end()) return zel::eNoInterface;
        return found->second->QueryInterface(iid, object);
    }

private:
    std::map<zel::iid_t, zel::ComPtr<zel::IObject>> m_services;
};

class GreetingActivity final : public Object<vq::service::tfu::IActivity> {
public:
    zel::result_t ZEL_CALL Execute(vq::service::tfu::StateConfiguration&) override {
        ++executed;
        std::printf("activity: executed\n");
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Rollback(vq::service::tfu::StateConfiguration&) override { return zel::sOk; }
    zel::result_t ZEL_CALL Cancel() override { return zel::sOk; }
    bool ZEL_CALL CanRollback() override { return true; }
    std::uint16_t ZEL_CALL GetId() override { return 1; }

    std::atomic<int> executed{0};
};

using CreateObjectFn = zel::result_t(ZEL_CALL*)(zel::clsid_t, void*, zel::IObject**);
using CanUnloadFn = zel::result_t(ZEL_CALL*)();

struct Library {
#if defined(_WIN32)
    HMODULE handle = nullptr;
    bool Load(const char* path) { return (handle = LoadLibraryA(path)) != nullptr; }
    void* Find(const char* name) const { return reinterpret_cast<void*>(GetProcAddress(handle, name)); }
    ~Library() {
        if (handle) FreeLibrary(handle);
    }
#else
    void* handle = nullptr;
    bool Load(const char* path) { return (handle = dlopen(path, RTLD_NOW | RTLD_LOCAL)) != nullptr; }
    void* Find(const char* name) const { return dlsym(handle, name); }
    ~Library() {
        if (handle) dlclose(handle);
    }
#endif
};

int Fail(const char* what, zel::result_t result) {
    std::fprintf(stderr, "minimal_host: %s: 0x%08x\n", what, static_cast<unsigned>(result));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : VQ_DEFAULT_LIBRARY;
    Library library;
    if (!library.Load(path)) {
        std::fprintf(stderr, "minimal_host: cannot load %s\n", path);
        return 2;
    }
    const auto createObject = reinterpret_cast<CreateObjectFn>(library.Find("zelCreateObject"));
    const auto canUnload = reinterpret_cast<CanUnloadFn>(library.Find("zelCanUnloadModule"));
    if (!createObject || !canUnload) return Fail("missing export", zel::eNotFound);

    auto locator = Make<Locator>();
    locator->Add(zel::ITracer::IID, Make<Tracer>().Get());
    locator->Add(zel::IAllocator::IID, Make<Allocator>().Get());
    locator->Add(zel::IPersistentStorage::IID, Make<EmptyStorage>().Get());
    locator->Add(zel::ISerializableDataStorageFactory::IID, Make<DataStorageFactory>().Get());
    locator->Add(zel::ISerializer::IID, Make<Serializer>().Get());
    locator->Add(zel::IJsonStorageFactory::IID, Make<JsonStorageFactory>().Get());
    locator->Add(zel::IEnvironment::IID, Make<Environment>().Get());
    locator->Add(app_core::product::IPreconditionChecker::IID, Make<PreconditionChecker>().Get());
    locator->Add(bl::statistics::IStatisticsInfoProvider::IID, Make<StatisticsInfo>().Get());
    locator->Add(app_core::product::IProductInfoProvider::IID, Make<ProductInfo>().Get());

    int failures = 0;
    {
        // The settings filter: does a setting for en-US and versions 2.0 to 3.0 apply here?
        zel::ObjectCreationParameters parameters{locator.Get(), nullptr};
        zel::IObject* object = nullptr;
        zel::result_t result =
            createObject(vq::service::tfu::ClsidUpdatableSettingsFilter, &parameters, &object);
        if (ZEL_FAILED(result)) return Fail("creating the settings filter", result);
        const auto filterObject = zel::ComPtr<zel::IObject>::Attach(object);
        zel::ComPtr<vq::service::tfu::IUpdatableSettingsFilter> filter;
        result = filterObject.QueryInterface(filter.Ref());
        if (ZEL_FAILED(result)) return Fail("IUpdatableSettingsFilter", result);
        zel::types::vector_t<vq::service::tfu::IUpdatableSettingsFilter::FilterParam> conditions;
        const char16_t* const pairs[][2] = {
            {u"Localization", u"en-US"}, {u"ProductVersionMin", u"2.0"}, {u"ProductVersionMax", u"3.0"}};
        for (const auto& pair : pairs) {
            vq::service::tfu::IUpdatableSettingsFilter::FilterParam condition;
            condition.key.assign(pair[0]);
            condition.value.assign(pair[1]);
            conditions.push_back(condition);
        }
        result = filter->MatchFilter(conditions);
        std::printf("settings filter: 0x%08x (%s)\n", static_cast<unsigned>(result),
                    result == zel::sOk ? "applies" : "does not apply");
        if (result != zel::sOk) ++failures;
    }
    {
        // The state machine with one activity, run to its end on this thread.
        vq::service::tfu::Settings settings;
        settings.isOn = true;
        settings.retryInfo = {1, 0};
        zel::ObjectCreationParameters parameters{locator.Get(), &settings};
        zel::IObject* object = nullptr;
        zel::result_t result = createObject(vq::service::tfu::ClsidStateMachine, &parameters, &object);
        if (ZEL_FAILED(result)) return Fail("creating the state machine", result);
        const auto machineObject = zel::ComPtr<zel::IObject>::Attach(object);
        zel::ComPtr<vq::service::tfu::IStateMachine> machine;
        result = machineObject.QueryInterface(machine.Ref());
        if (ZEL_FAILED(result)) return Fail("IStateMachine", result);
        const auto activity = Make<GreetingActivity>();
        result = machine->AddActivity(1, activity.Get());
        if (ZEL_FAILED(result)) return Fail("AddActivity", result);
        result = machine->Start();
        std::printf("state machine: Start 0x%08x, activity executed %d time(s)\n",
                    static_cast<unsigned>(result), activity->executed.load());
        if (result != zel::sOk || activity->executed != 1) ++failures;
    }
    locator->Clear();
    locator = nullptr;
    const zel::result_t unload = canUnload();
    std::printf("zelCanUnloadModule: 0x%08x\n", static_cast<unsigned>(unload));
    if (unload != zel::sOk) ++failures;
    return failures == 0 ? 0 : 1;
}
