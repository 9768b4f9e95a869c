// How the product was started: the host's startup configuration.
#pragma once

#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"

namespace vq::loader {

// The library constructs it empty, lets the host fill it and reads these fields.
struct StartupConfig {
    zel::types::wstring_t serviceName; // the product's Windows service
    bool runAsService = false;         // the product runs as that service
};

struct IStartupConfigProvider : zel::IObject {
    static constexpr zel::iid_t IID = 0x2ed5d813;
    virtual zel::result_t ZEL_CALL GetStartupConfig(StartupConfig& config) = 0;
};

} // namespace vq::loader
