// Serialization descriptors: how a plain record is described to the host serializer. Each
// record type has one constant descriptor (identifier, name, size, field table, helper) that
// lives for the whole process and may be read from any thread.
//
// A record is described next to its declaration, in its own namespace:
//
//   struct FileInfo { zel::types::wstring_t filename; std::uint32_t status; };
//   ZEL_SER_RECORD(FileInfo, 0x224BC44F, "FileInfo",
//                  ZEL_SER_FIELD(filename),
//                  ZEL_SER_FIELD(status));
//
// Type codes, flags, offsets, sizes and vector helpers follow from the member types; fields
// appear in the table in the order they are listed (which need not be the member order).
// ZEL_SER_FIELD_NAMED(member, "storedName") stores a member under another name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "zel/rtl/base.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/types.h"
#include "zel/services/tracer.h"
#include "zel/system/datetime/datetime.h"

namespace zel {

namespace types {
using serid_t = std::uint32_t;
} // namespace types

namespace ser {

// Primitive type codes.
inline constexpr std::uint32_t kTypeUInt8 = 0x0f;
inline constexpr std::uint32_t kTypeInt32 = 0x12;
inline constexpr std::uint32_t kTypeInt64 = 0x13;
inline constexpr std::uint32_t kTypeString = 0x21;
inline constexpr std::uint32_t kTypeBool = 0x26;
inline constexpr std::uint32_t kTypeDateTime = 0x27;
inline constexpr std::uint32_t kTypeWString = 0x40;

// Field flags.
inline constexpr std::uint32_t kFlagPrimitive = 0;
inline constexpr std::uint32_t kFlagVector = 0x2000;
inline constexpr std::uint32_t kFlagRecord = 0x10000;
inline constexpr std::uint32_t kFlagRecordVector = kFlagVector | kFlagRecord;
inline constexpr std::uint32_t kFlagEmbeddedRecord = 0x20010000;
inline constexpr std::uint32_t kFlagTableEnd = 0xffffffff;

// Constant block an embedded record field points to; its meaning is the host serializer's.
inline constexpr std::uint32_t kEmbeddedRecordBlock[8] = {2, 0, 0x20010000, 2, 0x20, 0, 0, 0};

template <class T>
struct Tag {};

} // namespace ser

struct SerObjDescriptorHelper;
struct SerVectorHelper;

// One field table entry: nine words. The name and helper words hold pointers, so they are
// pointer-sized (32 bits in vq.dll, 64 bits on 64-bit builds).
struct SerFieldDescriptor {
    std::uint32_t type = 0; // primitive type code, or the identifier of the nested record type
    const char* name = nullptr;
    std::uint32_t flags = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t reserved5 = 0;
    std::uint32_t reserved6 = 0;
    const void* helper = nullptr; // SerVectorHelper of a vector, kEmbeddedRecordBlock, or null
    std::uint32_t reserved8 = 0;

    const SerVectorHelper* VectorHelper() const noexcept {
        return (flags & ser::kFlagVector) != 0 ? static_cast<const SerVectorHelper*>(helper) : nullptr;
    }
    bool IsTableEnd() const noexcept { return type == 0 && name == nullptr && flags == ser::kFlagTableEnd; }
};

struct SerObjDescriptor {
    types::serid_t id;
    const char* name;
    std::uint32_t size;
    const SerFieldDescriptor* fields; // ends with an entry for which IsTableEnd() holds
    const SerObjDescriptorHelper* helper;
};

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(SerFieldDescriptor) == 9 * 4 && sizeof(SerObjDescriptor) == 5 * 4);
#endif

// Record operations. A constant that is never counted or freed, hence no IObject part.
struct SerObjDescriptorHelper {
    // Constructs a record at `place`, a copy of `source` or default values when it is null.
    // Returns `place`, or null when construction failed (nothing is left constructed).
    virtual void* ZEL_CALL Construct(void* place, const void* source) const = 0;
    // Allocates the record size from `allocator` and constructs there as Construct does.
    // Null when the allocator gives nothing or construction failed (the storage is freed).
    virtual void* ZEL_CALL Create(const void* source, IAllocator* allocator) const = 0;
    // Destroys the record in place; the storage stays with the caller.
    virtual void ZEL_CALL Destroy(void* place) const = 0;
    // Assigns every member of `source` to `target`. False leaves `target` unchanged.
    virtual bool ZEL_CALL Copy(const void* source, void* target) const = 0;
    // Moves every member of `source` to `target` (storage is handed over).
    virtual bool ZEL_CALL Move(void* source, void* target) const = 0;

protected:
    constexpr SerObjDescriptorHelper() = default;
    ~SerObjDescriptorHelper() = default;
};

// Vector operations on a zel::types::vector_t member. Null vector or out pointers give
// 0x80000046.
struct SerVectorHelper {
    virtual result_t ZEL_CALL Resize(void* vector, std::uint32_t count) const = 0;
    virtual result_t ZEL_CALL GetSize(const void* vector, std::uint32_t* count) const = 0;
    // An index not below the size gives 0x80000046 and leaves `element` untouched.
    virtual result_t ZEL_CALL GetAt(void* vector, std::uint32_t index, void** element) const = 0;
    // 0x8000004c for a vector of a primitive type.
    virtual result_t ZEL_CALL GetElementDescriptor(const SerObjDescriptor** descriptor) const = 0;
    virtual result_t ZEL_CALL GetElementSize(std::uint32_t* size) const = 0;

protected:
    constexpr SerVectorHelper() = default;
    ~SerVectorHelper() = default;
};

namespace ser {

// A record type is one described with ZEL_SER_RECORD (found through its namespace).
template <class T>
concept Record = requires {
    ZelSerDescribe(Tag<T>{});
};

template <std::size_t N>
struct RecordDescription {
    types::serid_t id;
    const char* name;
    SerFieldDescriptor fields[N + 1];
};

template <class T>
requires Record<T>
inline constexpr auto kDescriptionOf = ZelSerDescribe(Tag<T>{});

} // namespace ser

template <class T>
struct SerObjId_Unqualified {
    static constexpr types::serid_t eIID = ser::kDescriptionOf<std::remove_cv_t<T>>.id;
};

template <class T>
class SerObjDescriptorImpl final : public SerObjDescriptorHelper {
public:
    constexpr SerObjDescriptorImpl() = default;

    static const SerObjDescriptor* GetDescriptor() noexcept { return s_descriptor; }

    void* ZEL_CALL Construct(void* place, const void* source) const noexcept override {
        if (place == nullptr) return nullptr;
        try {
            return source != nullptr ? new (place) T(*static_cast<const T*>(source)) : new (place) T();
        } catch (...) {
            return nullptr;
        }
    }

    void* ZEL_CALL Create(const void* source, IAllocator* allocator) const noexcept override {
        if (allocator == nullptr) return nullptr;
        void* place = allocator->Allocate(static_cast<std::uint32_t>(sizeof(T)));
        if (place == nullptr) return nullptr;
        if (Construct(place, source) == nullptr) {
            allocator->Free(place);
            return nullptr;
        }
        return place;
    }

    void ZEL_CALL Destroy(void* place) const noexcept override {
        if (place != nullptr) static_cast<T*>(place)->~T();
    }

    bool ZEL_CALL Copy(const void* source, void* target) const noexcept override {
        if (source == nullptr || target == nullptr) return false;
        if (source == target) return true;
        try {
            // Copy first, then hand over: a failing member copy leaves the target intact.
            T copy(*static_cast<const T*>(source));
            *static_cast<T*>(target) = std::move(copy);
            return true;
        } catch (...) {
            return false;
        }
    }

    bool ZEL_CALL Move(void* source, void* target) const noexcept override {
        if (source == nullptr || target == nullptr) return false;
        if (source == target) return true;
        try {
            *static_cast<T*>(target) = std::move(*static_cast<T*>(source));
            return true;
        } catch (...) {
            return false;
        }
    }

private:
    static const SerObjDescriptor* const s_descriptor;
};

template <class E>
class SerVectorHelperImpl final : public SerVectorHelper {
public:
    using Vector = types::vector_t<E>;

    constexpr SerVectorHelperImpl() = default;

    result_t ZEL_CALL Resize(void* vector, std::uint32_t count) const noexcept override {
        if (vector == nullptr) return eInvalidArgument;
        try {
            static_cast<Vector*>(vector)->resize(count);
            return sOk;
        } catch (...) {
            return ResultFromCurrentException();
        }
    }

    result_t ZEL_CALL GetSize(const void* vector, std::uint32_t* count) const noexcept override {
        if (vector == nullptr || count == nullptr) return eInvalidArgument;
        *count = static_cast<std::uint32_t>(static_cast<const Vector*>(vector)->size());
        return sOk;
    }

    result_t ZEL_CALL GetAt(void* vector, std::uint32_t index, void** element) const noexcept override {
        if (vector == nullptr || element == nullptr) return eInvalidArgument;
        auto& v = *static_cast<Vector*>(vector);
        if (index >= v.size()) return eInvalidArgument;
        *element = &v[index];
        return sOk;
    }

    result_t ZEL_CALL GetElementDescriptor(const SerObjDescriptor** descriptor) const noexcept override {
        if (descriptor == nullptr) return eInvalidArgument;
        if constexpr (ser::Record<E>) {
            *descriptor = SerObjDescriptorImpl<E>::GetDescriptor();
            return sOk;
        } else {
            *descriptor = nullptr;
            return eNotFound;
        }
    }

    result_t ZEL_CALL GetElementSize(std::uint32_t* size) const noexcept override {
        if (size == nullptr) return eInvalidArgument;
        *size = static_cast<std::uint32_t>(sizeof(E));
        return sOk;
    }
};

namespace ser {

template <class E>
inline constexpr SerVectorHelperImpl<E> kVectorHelper{};

template <class M>
struct PrimitiveCode {
    static constexpr std::uint32_t value = 0;
};
template <>
struct PrimitiveCode<bool> {
    static constexpr std::uint32_t value = kTypeBool;
};
template <>
struct PrimitiveCode<std::uint8_t> {
    static constexpr std::uint32_t value = kTypeUInt8;
};
template <>
struct PrimitiveCode<std::int32_t> {
    static constexpr std::uint32_t value = kTypeInt32;
};
template <>
struct PrimitiveCode<std::uint32_t> {
    static constexpr std::uint32_t value = kTypeInt32;
};
template <>
struct PrimitiveCode<std::int64_t> {
    static constexpr std::uint32_t value = kTypeInt64;
};
template <>
struct PrimitiveCode<std::uint64_t> {
    static constexpr std::uint32_t value = kTypeInt64;
};
template <>
struct PrimitiveCode<datetime::DateTime> {
    static constexpr std::uint32_t value = kTypeDateTime;
};
template <>
struct PrimitiveCode<types::basic_string_t<char>> {
    static constexpr std::uint32_t value = kTypeString;
};
template <>
struct PrimitiveCode<types::basic_string_t<char16_t>> {
    static constexpr std::uint32_t value = kTypeWString;
};

template <class M>
constexpr std::uint32_t PrimitiveCodeOf() noexcept {
    if constexpr (std::is_enum_v<M>) {
        return PrimitiveCode<std::make_unsigned_t<std::underlying_type_t<M>>>::value;
    } else {
        return PrimitiveCode<M>::value;
    }
}

template <class M>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<types::vector_t<E>> : std::true_type {
    using Element = E;
};

// The field entry for a member of type M, from its member type alone.
template <class M>
constexpr SerFieldDescriptor Field(const char* name, std::size_t offset) noexcept {
    SerFieldDescriptor f{};
    f.name = name;
    f.offset = static_cast<std::uint32_t>(offset);
    f.size = static_cast<std::uint32_t>(sizeof(M));
    if constexpr (IsVector<M>::value) {
        using E = typename IsVector<M>::Element;
        if constexpr (Record<E>) {
            f.type = SerObjId_Unqualified<E>::eIID;
            f.flags = kFlagRecordVector;
        } else {
            static_assert(PrimitiveCodeOf<E>() != 0, "vector element type has no serialization type code");
            f.type = PrimitiveCodeOf<E>();
            f.flags = kFlagVector;
        }
        f.helper = static_cast<const SerVectorHelper*>(&kVectorHelper<E>);
    } else if constexpr (Record<M>) {
        f.type = SerObjId_Unqualified<M>::eIID;
        f.flags = kFlagEmbeddedRecord;
        f.size = 0;
        f.helper = kEmbeddedRecordBlock;
    } else {
        static_assert(PrimitiveCodeOf<M>() != 0, "member type has no serialization type code");
        f.type = PrimitiveCodeOf<M>();
        f.flags = kFlagPrimitive;
    }
    return f;
}

inline constexpr SerFieldDescriptor kTableEnd{0, nullptr, kFlagTableEnd, 0, 0, 0, 0, nullptr, 0};

template <class... Fields>
constexpr RecordDescription<sizeof...(Fields)> Describe(types::serid_t id, const char* name,
                                                        Fields... fields) noexcept {
    return {id, name, {fields..., kTableEnd}};
}

} // namespace ser

namespace detail {

// The helper sits immediately before the descriptor.
template <class T>
struct SerObjDescriptorBlock {
    SerObjDescriptorImpl<T> helper;
    SerObjDescriptor descriptor;
};

template <class T>
inline constexpr SerObjDescriptorBlock<T> kSerObjDescriptorBlock{
    {},
    {ser::kDescriptionOf<T>.id, ser::kDescriptionOf<T>.name, static_cast<std::uint32_t>(sizeof(T)),
     ser::kDescriptionOf<T>.fields, &kSerObjDescriptorBlock<T>.helper}};

} // namespace detail

// Filled during static initialisation; every reader goes through it.
template <class T>
inline const SerObjDescriptor* const SerObjDescriptorImpl<T>::s_descriptor =
    &detail::kSerObjDescriptorBlock<T>.descriptor;

} // namespace zel

#define ZEL_SER_RECORD(Type, id, name, ...)                               \
    constexpr auto ZelSerDescribe(::zel::ser::Tag<Type>) noexcept {       \
        using SerSelf = Type;                                             \
        static_cast<void>(sizeof(SerSelf));                               \
        return ::zel::ser::Describe(id, name __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                     \
    static_assert(true)

#define ZEL_SER_FIELD(member) ZEL_SER_FIELD_NAMED(member, #member)

#define ZEL_SER_FIELD_NAMED(member, storedName) \
    ::zel::ser::Field<decltype(SerSelf::member)>(storedName, offsetof(SerSelf, member))
