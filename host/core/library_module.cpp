#include "host/core/library_module.h"

#include <dlfcn.h>

namespace vq::host {

std::unique_ptr<LibraryModule> LibraryModule::Load(const std::string& path, LoadError* error,
                                                   std::string* message) {
    auto fail = [&](LoadError reason, std::string text) {
        if (error) *error = reason;
        if (message) *message = std::move(text);
        return nullptr;
    };
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        return fail(LoadError::kCannotLoad,
                    "cannot load " + path + ": " + (reason ? reason : "unknown error"));
    }
    std::unique_ptr<LibraryModule> module(new LibraryModule(handle));
    struct Export {
        const char* name;
        void** slot;
    };
    const Export exports[] = {
        {zel::kGetObjectFactoryName, reinterpret_cast<void**>(&module->m_getObjectFactory)},
        {zel::kCreateObjectName, reinterpret_cast<void**>(&module->m_createObject)},
        {zel::kCanUnloadModuleName, reinterpret_cast<void**>(&module->m_canUnloadModule)},
    };
    for (const Export& e : exports) {
        *e.slot = dlsym(handle, e.name);
        if (!*e.slot) return fail(LoadError::kMissingExport, path + " does not export " + e.name);
    }
    if (error) *error = LoadError::kNone;
    return module;
}

LibraryModule::~LibraryModule() {
    if (!m_keepLoaded) dlclose(m_handle);
}

} // namespace vq::host
