// The class registry behind the exports: the direct-creation table served by zelCreateObject
// and the factory tables served by zelGetObjectFactory. Tables are plain arrays of entries
// searched in order, so the search is the same for the library's tables and for test tables.
#pragma once

#include <cstdlib>
#include <span>
#include <type_traits>

#include "zel/module.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/creation_context.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/object.h"
#include "zel/services/tracer.h"

namespace zel::module {

// Probe id: an export that does not find it ends the process at once.
inline constexpr clsid_t kProbeClassId = 0xbad1bad1;

inline constexpr const char* kCreateObjectPrefix = "zelCreateObject: ";

// Gives the object's primary interface (count 1) in `object` on success and leaves it
// untouched otherwise. May throw; the export converts the exception.
using DirectCreateFunction = result_t (*)(IServiceLocator* locator, const void* settings, IObject** object);

struct DirectCreationEntry {
    clsid_t clsid;
    DirectCreateFunction create;
};

// Gives a new factory reference in `factory`; never throws.
using FactoryCreateFunction = result_t (*)(IServiceLocator* locator, IObjectFactory** factory);

struct FactoryEntry {
    clsid_t clsid;
    FactoryCreateFunction create;
};

using FactoryTable = std::span<const FactoryEntry>;
using DirectCreationTable = std::span<const DirectCreationEntry>;

// Object kinds of direct-created classes.
struct RefCounted {};
struct WeakReferenceable {};

[[noreturn]] inline void TerminateForProbe() noexcept { std::abort(); }

// One factory table: eNotImplemented with a null factory when `clsid` is not in it.
inline result_t FindFactory(FactoryTable table, clsid_t clsid, IServiceLocator* locator,
                            IObjectFactory** factory) noexcept {
    for (const FactoryEntry& entry : table)
        if (entry.clsid == clsid) return entry.create(locator, factory);
    *factory = nullptr;
    return eNotImplemented;
}

// The tables in order: the first answer other than eNotImplemented is the result.
inline result_t GetObjectFactory(std::span<const FactoryTable> tables, clsid_t clsid,
                                 IServiceLocator* locator, IObjectFactory** factory) noexcept {
    if (!factory) return eInvalidArgument;
    for (FactoryTable table : tables) {
        const result_t result = FindFactory(table, clsid, locator, factory);
        if (result != eNotImplemented) return result;
    }
    if (clsid == kProbeClassId) TerminateForProbe();
    *factory = nullptr;
    return eNotImplemented;
}

// Searches `table` in order and runs the creation function with the locator and settings of
// the parameter block. `object` is written only on success.
inline result_t CreateFromTable(DirectCreationTable table, clsid_t clsid, void* parameters,
                                IObject** object) noexcept {
    if (!object) return eInvalidArgument;
    const DirectCreationEntry* entry = nullptr;
    for (const DirectCreationEntry& candidate : table) {
        if (candidate.clsid == clsid) {
            entry = &candidate;
            break;
        }
    }
    if (!entry) {
        if (clsid == kProbeClassId) TerminateForProbe();
        return eClassNotFound;
    }
    if (!parameters) return eInvalidArgument;
    const auto& block = *static_cast<const ObjectCreationParameters*>(parameters);
    try {
        IObject* created = nullptr;
        const result_t result = entry->create(block.locator, block.settings, &created);
        if (ZEL_FAILED(result)) return result;
        if (!created) return eUnexpected;
        *object = created;
        return sOk;
    } catch (...) {
        return ResultFromCurrentException(block.locator, kCreateObjectPrefix);
    }
}

// The direct-creation function of class T (constructed from a DirectCreationContext): the
// tracer must be in the locator, and an exhausted process heap gives eOutOfMemory.
template <class T, class Kind>
result_t CreateDirect(IServiceLocator* locator, const void* settings, IObject** object) {
    static_assert(std::is_same_v<Kind, RefCounted> || std::is_same_v<Kind, WeakReferenceable>);
    const ComPtr<IServiceLocator> holdLocator(locator);
    ComPtr<ITracer> tracer;
    const result_t found = GetInterface(locator, tracer.Ref());
    if (ZEL_FAILED(found)) return found;
    const DirectCreationContext context{locator, tracer.Get(), settings};
    T* created = nullptr;
    if constexpr (std::is_same_v<Kind, WeakReferenceable>)
        created = detail::WeakRefObject<T>::TryCreate(context);
    else
        created = detail::ObjectImpl<T>::TryCreate(context);
    if (!created) return eOutOfMemory;
    *object = static_cast<IObject*>(static_cast<object::PrimaryOf<T>*>(created));
    return sOk;
}

} // namespace zel::module
