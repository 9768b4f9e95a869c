// A record pointer tagged with the type id of the record, for operations that take settings of
// any service type. A record type gets its id by specialising zel::TypeId.
#pragma once

#include "zel/rtl/language.h"

#include <cstdint>

namespace zel {

// Specialise with `static constexpr std::uint32_t value` for each tagged record type.
template <class T>
struct TypeId;

template <class T = void>
class anyptr_t;

template <>
class anyptr_t<void> {
public:
    anyptr_t() noexcept = default;
    anyptr_t(void* pointer, std::uint32_t typeId) noexcept : m_pointer(pointer), m_typeId(typeId) {}
    template <class U>
    explicit anyptr_t(U* pointer) noexcept : m_pointer(pointer), m_typeId(TypeId<U>::value) {}

    void* Get() const noexcept { return m_pointer; }
    std::uint32_t Type() const noexcept { return m_typeId; }

    // The record as U, or null when the pointer is tagged with another type.
    template <class U>
    U* As() const noexcept {
        return m_typeId == TypeId<U>::value ? static_cast<U*>(m_pointer) : nullptr;
    }

private:
    void* m_pointer = nullptr;
    std::uint32_t m_typeId = 0;
};

} // namespace zel
