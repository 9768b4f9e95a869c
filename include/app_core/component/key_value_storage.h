// The host's key-value storage: byte values under 8-bit keys given as (begin, end) ranges.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"

namespace app_core::component {

struct IKeyValueStorage : zel::IObject {
    static constexpr zel::iid_t IID = 0xb40a643b;
    // zel::eNotFound for a key that holds nothing; `value` is replaced only on success.
    virtual zel::result_t ZEL_CALL GetValue(const char* keyBegin, const char* keyEnd,
                                            zel::types::vector_t<std::uint8_t>* value) = 0;
    virtual zel::result_t ZEL_CALL SetValue(const char* keyBegin, const char* keyEnd,
                                            const std::uint8_t* valueBegin, const std::uint8_t* valueEnd) = 0;
    virtual zel::result_t ZEL_CALL DeleteValue(const char* keyBegin, const char* keyEnd) = 0;
    virtual zel::result_t ZEL_CALL Flush() = 0;
};

} // namespace app_core::component
