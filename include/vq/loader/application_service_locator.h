// The loader's locator of application services, where the application controller appears once
// the product's application side is up.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"

namespace vq::loader {

struct IApplicationServiceLocator : zel::IObject {
    static constexpr zel::iid_t IID = 0x19bfe907;
    // As zel::IServiceLocator::GetInterface: a new reference, or a failure with a null object.
    virtual zel::result_t ZEL_CALL GetInterface(zel::iid_t iid, std::uint32_t reserved, void** object) = 0;
};

} // namespace vq::loader
