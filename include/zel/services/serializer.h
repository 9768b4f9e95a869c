// Host services that move records described by serialization descriptors in and out of
// storages: the serializer, the serializable data storage (+ factory) and the JSON storage factory.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"
#include "zel/services/storage.h"

namespace zel {

struct SerObjDescriptor;

// A record pointer with the descriptor of its type.
struct TypedRecord {
    void* record;
    const SerObjDescriptor* descriptor;
};

// Walks a descriptor field by field into or out of a storage node.
struct ISerializer : IObject {
    static constexpr iid_t IID = 0x16fb48d6;

    virtual result_t ZEL_CALL Reserved3() = 0;
    virtual result_t ZEL_CALL Serialize(IStorageNode* node, const void* record,
                                        const SerObjDescriptor* descriptor) = 0;
    virtual result_t ZEL_CALL Reserved5() = 0;
    // Fields the node lacks keep their values. A null *record makes the serializer create the
    // record through the descriptor.
    virtual result_t ZEL_CALL Deserialize(IStorageNode* node, void** record,
                                          const SerObjDescriptor* descriptor) = 0;
};

// Typed records stored under UTF-16 node names inside a persistent storage.
struct ISerializableDataStorage : IObject {
    static constexpr iid_t IID = 0x51a90002; // our host's id; never asked from a locator

    // eNotFound when nothing is stored under the name.
    virtual result_t ZEL_CALL GetData(const char16_t* nodeName, const TypedRecord* data) = 0;
    virtual result_t ZEL_CALL SetData(const char16_t* nodeName, const TypedRecord* data) = 0;
    virtual result_t ZEL_CALL Reserved5() = 0;
    // sOk exactly when a record is stored under the name.
    virtual result_t ZEL_CALL HasData(const char16_t* nodeName) = 0;
};

struct ISerializableDataStorageFactory : IObject {
    static constexpr iid_t IID = 0x6e70fd8a;
    virtual result_t ZEL_CALL CreateSerializableDataStorage(IPersistentStorage* storage,
                                                            ISerializableDataStorage** dataStorage) = 0;
};

// Settings of a JSON storage; 0xffffffff means no limit.
struct JsonStorageSettings {
    std::uint32_t maxDepth;
    std::uint32_t maxLength;
    std::uint32_t flags;
};

struct IJsonStorageFactory : IObject {
    static constexpr iid_t IID = 0x2d52630a;

    virtual result_t ZEL_CALL Reserved3() = 0;
    // A JSON document over the stream; its Flush rewrites the stream with the whole document.
    virtual result_t ZEL_CALL OpenJsonStorage(IIO* io, bool readOnly, const JsonStorageSettings* settings,
                                              IStorageNode** storage) = 0;
};

} // namespace zel
