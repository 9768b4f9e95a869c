// The trace settings stored in the host's persistent storage.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"

namespace vq::common::controllers {

// Served by zelGetObjectFactory.
inline constexpr zel::clsid_t kTraceControllerClassId = 0xa1a6a566;

struct ITraceControllerLegacy : zel::IObject {
    static constexpr zel::iid_t IID = 0x55430c17;
    // Stops at the first value that cannot be read: its output and the later ones are not written.
    virtual zel::result_t ZEL_CALL GetSettings(bool* enabled, std::uint32_t* level) = 0;
};

} // namespace vq::common::controllers
