// Typed reads and writes of one named value of a host storage tree, the C++ type choosing the
// stored type code.
#pragma once

#include <cstdint>
#include <utility>

#include "zel/services/storage.h"

namespace zel::storage {

template <class T>
struct ValueTypeOf;
template <>
struct ValueTypeOf<bool> {
    static constexpr std::uint32_t value = kTypeBool;
};
template <>
struct ValueTypeOf<std::int32_t> {
    static constexpr std::uint32_t value = kTypeInt32;
};
template <>
struct ValueTypeOf<std::int64_t> {
    static constexpr std::uint32_t value = kTypeInt64;
};
template <>
struct ValueTypeOf<std::uint32_t> {
    static constexpr std::uint32_t value = kTypeUInt32;
};
template <>
struct ValueTypeOf<std::uint64_t> {
    static constexpr std::uint32_t value = kTypeUInt64;
};
template <>
struct ValueTypeOf<types::string_t> {
    static constexpr std::uint32_t value = kTypeString;
};
template <>
struct ValueTypeOf<types::wstring_t> {
    static constexpr std::uint32_t value = kTypeWString;
};

// Reads `name` into `value`, which is written only when the read succeeds: a storage may fill
// the holder part-way before it fails. eInvalidArgument for a null storage or name.
template <class T>
result_t GetValue(IPersistentStorage* storage, const char* name, T& value) {
    if (!storage || !name) return eInvalidArgument;
    T read = value;
    TypedValue holder = ByRef(ValueTypeOf<T>::value, &read);
    const result_t result = storage->GetValue(name, &holder, 0);
    if (ZEL_SUCCEEDED(result)) value = std::move(read);
    return result;
}

template <class T>
result_t SetValue(IPersistentStorage* storage, const char* name, const T& value) {
    if (!storage || !name) return eInvalidArgument;
    const TypedValue holder = ByRef(ValueTypeOf<T>::value, const_cast<T*>(&value));
    return storage->SetValue(name, &holder, 0);
}

} // namespace zel::storage
