// Registry keys seen as host storages: the values of a key read and written by name through
// zel::IPersistentStorage (text values as UTF-16 strings), its subkeys as sub-storages.
#pragma once

#include "zel/rtl/iobject.h"
#include "zel/services/storage.h"

namespace zel {

struct IRegistryStorageFactory : IObject {
    static constexpr iid_t IID = 0x65507d11;
    // The storage of the existing key at `keyPath`, whose components are separated by
    // backslashes or slashes. eNotFound when the key does not exist; eInvalidArgument for a path
    // with an empty component (a doubled or leading separator).
    virtual result_t ZEL_CALL OpenRegistryStorage(const char* keyPath, IPersistentStorage** storage) = 0;
};

} // namespace zel
