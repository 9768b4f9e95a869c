// Text values under 8-bit keys, kept by the host's key-value storage as UTF-8 bytes.
#pragma once

#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"

namespace vq::common {

// Served by zelGetObjectFactory.
inline constexpr zel::clsid_t kKeyValueStorageClassId = 0x65124437;

struct IKeyValueStorage : zel::IObject {
    static constexpr zel::iid_t IID = 0x73778608;
    // A key that holds nothing gives zel::sOk and leaves `value` as it was.
    virtual zel::result_t ZEL_CALL GetValue(const zel::types::string_t& key,
                                            zel::types::wstring_t* value) = 0;
    virtual zel::result_t ZEL_CALL SetValue(const zel::types::string_t& key,
                                            const zel::types::wstring_t& value) = 0;
    virtual zel::result_t ZEL_CALL DeleteValue(const zel::types::string_t& key) = 0;
    virtual zel::result_t ZEL_CALL Flush() = 0;
};

} // namespace vq::common
