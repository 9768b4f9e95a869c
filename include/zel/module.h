// The three entry points of a zel component library, as a host calls them. A host finds them by
// name (dlsym / GetProcAddress) and never links against the library.
#pragma once

#include "zel/rtl/base.h"
#include "zel/rtl/iobject.h"

namespace zel {

// The block zelCreateObject reads its arguments from. `settings` points to the settings
// record of classes that take one (the object copies it) and is ignored by the others.
struct ObjectCreationParameters {
    IServiceLocator* locator;
    const void* settings;
};

// Function types of the exports, for lookups by name.
using GetObjectFactoryFunction = result_t(ZEL_CALL*)(IServiceLocator* locator, clsid_t clsid,
                                                     IObjectFactory** factory);
using CreateObjectFunction = result_t(ZEL_CALL*)(clsid_t clsid, void* parameters, IObject** object);
using CanUnloadModuleFunction = result_t(ZEL_CALL*)();

inline constexpr const char* kGetObjectFactoryName = "zelGetObjectFactory";
inline constexpr const char* kCreateObjectName = "zelCreateObject";
inline constexpr const char* kCanUnloadModuleName = "zelCanUnloadModule";

} // namespace zel

extern "C" {

// A new reference to a factory for `clsid` (factory classes only).
zel::result_t ZEL_CALL zelGetObjectFactory(zel::IServiceLocator* locator, zel::clsid_t clsid,
                                           zel::IObjectFactory** factory);

// A new object of `clsid` (direct-creation classes only); `parameters` points to a
// zel::ObjectCreationParameters block. Gives the primary interface with count 1.
zel::result_t ZEL_CALL zelCreateObject(zel::clsid_t clsid, void* parameters, zel::IObject** object);

// zel::sOk when no object or factory of the library is alive, zel::sFalse otherwise.
zel::result_t ZEL_CALL zelCanUnloadModule();

} // extern "C"
