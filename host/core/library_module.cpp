/*
 * Opens a shared library, resolves its three exports and closes it again when the module object
 * goes away. On Windows a few local functions with the dlfcn names wrap the Win32 calls, so Load
 * and the destructor are written once for both platforms. Load yields a module only with all three
 * pointers filled, which lets the inline forwarding methods call them without a null check.
 */
#include "host/core/library_module.h"

#if defined(_WIN32)
#include <cstdio>

#include "zel/system/utf.h"

extern "C" {
using ProcAddress = void (*)();
__declspec(dllimport) void* __stdcall LoadLibraryW(const char16_t* path);
__declspec(dllimport) ProcAddress __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) unsigned long __stdcall GetLastError();
}

namespace {

void* dlopen(const char* path, int) { return LoadLibraryW(zel::system::Utf8ToUtf16(path).c_str()); }
void* dlsym(void* module, const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); }
void dlclose(void* module) { FreeLibrary(module); }
// The reason of the last failed call, while the caller still reads it.
const char* dlerror() {
    // Static because the caller gets a pointer to it; the next call overwrites it. The longest
    // text, "Windows error 4294967295", takes 25 bytes with its terminator.
    static char text[32];
    std::snprintf(text, sizeof text, "Windows error %lu", GetLastError());
    return text;
}
constexpr int RTLD_NOW = 0, RTLD_LOCAL = 0;

} // namespace
#else
#include <dlfcn.h>
#endif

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
    // The handle has an owner from here on, so the early return below unloads the library through
    // the destructor. The constructor is private, which rules out make_unique.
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
