// A loaded library reached only through its three exports, as any host reaches it.
#pragma once

#include <memory>
#include <string>

#include "zel/module.h"
#include "zel/rtl/iobject.h"

namespace vq::host {

class LibraryModule {
public:
    using GetObjectFactoryFn = zel::result_t(ZEL_CALL*)(zel::IServiceLocator*, zel::clsid_t,
                                                        zel::IObjectFactory**);
    using CreateObjectFn = zel::result_t(ZEL_CALL*)(zel::clsid_t, void*, zel::IObject**);
    using CanUnloadModuleFn = zel::result_t(ZEL_CALL*)();

    enum class LoadError { kNone, kCannotLoad, kMissingExport };

    // Null on failure, with the reason in `error` and `message`.
    static std::unique_ptr<LibraryModule> Load(const std::string& path, LoadError* error,
                                               std::string* message);

    ~LibraryModule();
    LibraryModule(const LibraryModule&) = delete;
    LibraryModule& operator=(const LibraryModule&) = delete;

    zel::result_t GetObjectFactory(zel::IServiceLocator* locator, zel::clsid_t clsid,
                                   zel::IObjectFactory** factory) const {
        return m_getObjectFactory(locator, clsid, factory);
    }
    zel::result_t CreateObject(zel::clsid_t clsid, zel::ObjectCreationParameters* parameters,
                               zel::IObject** object) const {
        return m_createObject(clsid, parameters, object);
    }
    zel::result_t CanUnloadModule() const { return m_canUnloadModule(); }

    // Leaves the library mapped at destruction: objects it still owns may run its code.
    void KeepLoaded() { m_keepLoaded = true; }

private:
    explicit LibraryModule(void* handle) : m_handle(handle) {}

    void* m_handle;
    bool m_keepLoaded = false;
    zel::GetObjectFactoryFunction m_getObjectFactory = nullptr;
    zel::CreateObjectFunction m_createObject = nullptr;
    zel::CanUnloadModuleFunction m_canUnloadModule = nullptr;
};

} // namespace vq::host
