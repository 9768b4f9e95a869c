// Deep copy of a host storage tree: sub-storages (recursively), values and the default value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "zel/rtl/comptr.h"
#include "zel/rtl/exception.h"
#include "zel/services/storage.h"

namespace zel::storage {

// Deeper trees (or a host tree that leads back into itself) end with eOutOfRange instead of
// exhausting the stack.
inline constexpr std::uint32_t kMaxCopyDepth = 512;

namespace detail {

// Reads a name with the two-call protocol: the size first (a too-small answer is expected),
// then the text. An empty size is the empty name.
template <class Call>
result_t ReadName(Call&& call, std::string& name) {
    name.clear();
    std::uint32_t size = 0;
    result_t result = call(static_cast<char*>(nullptr), &size);
    if (ZEL_FAILED(result) && result != eBufferTooSmall) return result;
    if (size == 0) return sOk;
    std::string buffer(size, '\0');
    result = call(buffer.data(), &size);
    if (ZEL_FAILED(result)) return result;
    // The size counts the terminator; never trust it beyond the buffer.
    const std::size_t length = buffer.find('\0');
    buffer.resize(length == std::string::npos ? buffer.size() : length);
    name = std::move(buffer);
    return sOk;
}

// A name of digits only addresses an element by position: its value (32-bit arithmetic, as the
// stores count) must lie below the number of entries of the storage it is in.
inline result_t CheckPositionalName(const std::string& name, std::uint32_t entries) noexcept {
    if (name.empty()) return sOk;
    std::uint32_t value = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') return sOk;
        value = value * 10u + static_cast<std::uint32_t>(c - '0');
    }
    return value < entries ? sOk : eOutOfRange;
}

template <class CreateChild>
result_t CopyTree(IPersistentStorage* source, IPersistentStorage* destination, CreateChild& createChild,
                  std::uint32_t depth) {
    if (!source || !destination) return eInvalidArgument;
    if (depth > kMaxCopyDepth) return eOutOfRange;
    std::uint32_t storageCount = 0;
    std::uint32_t valueCount = 0;
    result_t result = source->GetStorageCount(&storageCount);
    if (ZEL_FAILED(result)) return result;
    result = source->GetValueCount(&valueCount);
    if (ZEL_FAILED(result)) return result;
    const std::uint32_t entries = storageCount + valueCount;

    std::string name;
    for (std::uint32_t i = 0; i < storageCount; ++i) {
        ComPtr<IPersistentStorage> child;
        result = source->OpenStorageAt(i, child.Ref());
        if (ZEL_FAILED(result)) return result;
        if (!child) return eUnexpected;
        result =
            ReadName([&](char* buffer, std::uint32_t* size) { return child->GetName(buffer, size); }, name);
        if (ZEL_FAILED(result)) return result;
        result = CheckPositionalName(name, entries);
        if (ZEL_FAILED(result)) return result;
        ComPtr<IPersistentStorage> copy;
        result = createChild(destination, name.c_str(), copy.Ref());
        if (ZEL_FAILED(result)) return result;
        if (!copy) return eUnexpected;
        result = CopyTree(child.Get(), copy.Get(), createChild, depth + 1);
        if (ZEL_FAILED(result)) return result;
    }

    for (std::uint32_t j = 0; j < valueCount; ++j) {
        Variant value;
        TypedValue holder = ByRef(kTypeVariant, &value);
        result = source->GetValueAt(j, &holder, 0);
        if (ZEL_FAILED(result)) return result;
        result = ReadName(
            [&](char* buffer, std::uint32_t* size) { return source->GetValueNameAt(j, buffer, size); }, name);
        if (ZEL_FAILED(result)) return result;
        result = CheckPositionalName(name, entries);
        if (ZEL_FAILED(result)) return result;
        result = destination->SetValue(name.c_str(), &holder, 0);
        if (ZEL_FAILED(result)) return result;
    }

    // The default value is read as text. Only a storage without one has nothing to copy: any
    // other failure to read it (another type included) would leave the copy without it.
    types::string_t defaultValue;
    TypedValue defaultHolder = ByRef(kTypeString, &defaultValue);
    const result_t read = source->GetValue("", &defaultHolder, 0);
    if (read == eNotFound) return result;
    if (ZEL_FAILED(read)) return read;
    if (!defaultValue.empty()) result = destination->SetValue("", &defaultHolder, 0);
    return result;
}

} // namespace detail

// Creates the sub-storage of that name in the destination.
inline result_t CreateChildStorage(IPersistentStorage* destination, const char* name,
                                   IPersistentStorage** child) {
    return destination->CreateStorage(name, child);
}

// Copies everything under `source` into `destination`, sub-storages first, each in position
// order; `createChild(destination, name, out child)` makes each sub-storage. Stops at the first
// failure with its code, a default value that cannot be read as text included; a name of digits
// at or beyond the storage's entry count gives eOutOfRange. Otherwise the result of the last
// write (0 when everything was copied).
template <class CreateChild>
result_t Copy(IPersistentStorage* source, IPersistentStorage* destination,
              CreateChild&& createChild) noexcept {
    try {
        return detail::CopyTree(source, destination, createChild, 0);
    } catch (...) {
        return ResultFromCurrentException();
    }
}

inline result_t Copy(IPersistentStorage* source, IPersistentStorage* destination) noexcept {
    return Copy(source, destination, CreateChildStorage);
}

inline result_t Copy(const ComPtr<IPersistentStorage>& source,
                     const ComPtr<IPersistentStorage>& destination) noexcept {
    return Copy(source.Get(), destination.Get());
}

} // namespace zel::storage
