// Host lookup of serialization descriptors by record identifier.
#pragma once

#include "zel/rtl/iobject.h"
#include "zel/rtl/serialization.h"

namespace zel {

struct IMetaInfoProvider : IObject {
    static constexpr iid_t IID = 0xfe7da4e6;
    // The descriptor registered for the identifier; eMetaInfoNotFound when there is none.
    virtual result_t ZEL_CALL GetMetaInfo(types::serid_t serid, const SerObjDescriptor** descriptor) = 0;
};

} // namespace zel
