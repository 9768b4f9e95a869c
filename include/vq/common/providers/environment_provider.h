// Environment references expanded from the product's registry key before the host's environment.
#pragma once

#include "zel/rtl/iobject.h"
#include "zel/services/environment.h"

namespace vq::common::providers {

// Served by zelGetObjectFactory.
inline constexpr zel::clsid_t kEnvironmentProviderClassId = 0x2d219ec7;

struct IEnvironmentProvider : zel::IObject {
    static constexpr zel::iid_t IID = 0x73bcd140;
    // A new environment on every call. Its ExpandEnvironmentVars takes one reference such as
    // %NAME% and looks NAME up under the product key's "Debug" subkey, then under the product key,
    // then asks the host's environment; zel::eNotFound when none of them knows it.
    virtual zel::result_t ZEL_CALL GetEnvironment(zel::IEnvironment** environment) = 0;
};

} // namespace vq::common::providers
