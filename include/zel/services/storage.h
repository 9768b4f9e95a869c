// Host storage trees: the persistent storage of a service, the generic storage node that both the
// persistent tree and a JSON document implement, and the typed values stored in them.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"

namespace zel::storage {

// Type codes of stored values. A holder whose type carries kByRef points at the caller's own
// variable of that type: reads fill it, writes take their value from it.
enum ValueType : std::uint32_t {
    kTypeEmpty = 0x0000,
    kTypeBool = 0x0002,    // bool, one byte
    kTypeInt32 = 0x0003,   // std::int32_t
    kTypeInt64 = 0x0004,   // std::int64_t
    kTypeUInt32 = 0x0009,  // std::uint32_t
    kTypeUInt64 = 0x000a,  // std::uint64_t
    kTypeString = 0x000b,  // zel::types::string_t, 8-bit (UTF-8)
    kTypeWString = 0x000c, // zel::types::wstring_t, UTF-16
    kTypeBinary = 0x000d,  // zel::types::vector_t<std::uint8_t>
    kTypeVariant = 0x00ff, // zel::storage::Variant: takes whatever type is stored
    kByRef = 0x4000,
    kTypeMask = 0x3fff,
};

// A typed value holder: a type code and a pointer to the value.
struct TypedValue {
    std::uint32_t type;
    void* value;
};

// A value of any stored type, used where the caller does not know the type in advance
// (copying a storage value by value). `type` is a ValueType without kByRef.
struct Variant {
    std::uint32_t type = kTypeEmpty;
    union {
        bool boolean;
        std::int32_t int32;
        std::int64_t int64;
        std::uint32_t uint32;
        std::uint64_t uint64;
    } number{};
    zel::types::string_t text;
    zel::types::wstring_t wideText;
    zel::types::vector_t<std::uint8_t> binary;
};

template <class T>
TypedValue ByRef(std::uint32_t type, T* value) noexcept {
    return {type | kByRef, value};
}

} // namespace zel::storage

namespace zel {

// The storage tree of one service: named sub-storages and named typed values, addressed also
// by position (0 ... count - 1). Names are zero-terminated 8-bit texts.
struct IPersistentStorage : IObject {
    static constexpr iid_t IID = 0x0eecd30a;

    virtual result_t ZEL_CALL GetStorageCount(std::uint32_t* count) = 0;
    // Named values only: the default value (empty name) has no position.
    virtual result_t ZEL_CALL GetValueCount(std::uint32_t* count) = 0;
    virtual result_t ZEL_CALL OpenStorageAt(std::uint32_t position, IPersistentStorage** storage) = 0;
    // eNotFound when no sub-storage has that name.
    virtual result_t ZEL_CALL OpenStorage(const char* name, IPersistentStorage** storage) = 0;
    // Opens the sub-storage of that name, creating it when absent.
    virtual result_t ZEL_CALL CreateStorage(const char* name, IPersistentStorage** storage) = 0;
    virtual result_t ZEL_CALL RemoveStorage(const char* name) = 0;
    // Two-call protocol: *size in bytes including the terminator; a null or small buffer gives
    // eBufferTooSmall with the size needed in *size.
    virtual result_t ZEL_CALL GetName(char* buffer, std::uint32_t* size) = 0;
    virtual result_t ZEL_CALL GetValueNameAt(std::uint32_t position, char* buffer, std::uint32_t* size) = 0;
    // A kTypeVariant holder takes whatever type is stored (copying a value by position).
    virtual result_t ZEL_CALL GetValueAt(std::uint32_t position, storage::TypedValue* value,
                                         std::uint32_t reserved) = 0;
    virtual result_t ZEL_CALL SetValue(const char* name, const storage::TypedValue* value,
                                       std::uint32_t reserved) = 0;
    virtual result_t ZEL_CALL RemoveValue(const char* name) = 0;
    // The empty name is the storage's default value. eNotFound when absent; eInvalidType when
    // the stored value does not convert to the holder's type.
    virtual result_t ZEL_CALL GetValue(const char* name, storage::TypedValue* value,
                                       std::uint32_t reserved) = 0;
    // Makes every change durable.
    virtual result_t ZEL_CALL Flush() = 0;
};

// A store of per-service storage trees (old and new store during a product upgrade).
struct IPersistentDataStore : IObject {
    static constexpr iid_t IID = 0x51a90003; // our host's id; never asked from a locator
    // eNotFound when the store holds nothing for the service key.
    virtual result_t ZEL_CALL GetStorage(std::uint32_t serviceKey, IPersistentStorage** storage) = 0;
};

// A node of a document (a JSON document, or a persistent tree seen through the serializer):
// named child nodes and named typed values. Names are zero-terminated 8-bit texts.
struct IStorageNode : IObject {
    static constexpr iid_t IID = 0x51a90001; // our host's id; never asked from a locator

    // A new empty child, also when a child of that name exists: remove that one first to replace it.
    virtual result_t ZEL_CALL AppendNode(const char* name, IStorageNode** node) = 0;
    // eNotFound (or ePathNotFound) when no child has that name.
    virtual result_t ZEL_CALL OpenNode(const char* name, IStorageNode** node) = 0;
    virtual result_t ZEL_CALL RemoveNode(const char* name) = 0;
    virtual result_t ZEL_CALL GetNodeCount(std::uint32_t* count) = 0;
    virtual result_t ZEL_CALL OpenNodeAt(std::uint32_t position, IStorageNode** node) = 0;
    // Same two-call protocol as IPersistentStorage::GetName.
    virtual result_t ZEL_CALL GetName(char* buffer, std::uint32_t* size) = 0;
    virtual result_t ZEL_CALL GetValueCount(std::uint32_t* count) = 0;
    virtual result_t ZEL_CALL GetValueNameAt(std::uint32_t position, char* buffer, std::uint32_t* size) = 0;
    virtual result_t ZEL_CALL GetValueAt(std::uint32_t position, storage::TypedValue* value,
                                         std::uint32_t reserved) = 0;
    virtual result_t ZEL_CALL SetValue(const char* name, const storage::TypedValue* value,
                                       std::uint32_t reserved) = 0;
    virtual result_t ZEL_CALL RemoveValue(const char* name) = 0;
    virtual result_t ZEL_CALL GetValue(const char* name, storage::TypedValue* value,
                                       std::uint32_t reserved) = 0;
    // Writes the whole document back to where it came from.
    virtual result_t ZEL_CALL Flush() = 0;
};

} // namespace zel
