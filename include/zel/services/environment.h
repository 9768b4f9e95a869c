// Expansion of environment references such as %NAME%.
#pragma once

#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"

namespace zel {

struct IEnvironment : IObject {
    static constexpr iid_t IID = 0x6dd4bcbb;
    // `text` is zero-terminated; the expanded text replaces the contents of `value`.
    virtual result_t ZEL_CALL ExpandEnvironmentVars(const char16_t* text, types::wstring_t* value) = 0;
};

} // namespace zel
