// Every interface id the public headers declare, with the interface's name and the header that
// declares it: what a host reports an id by.
#pragma once

#include <span>

#include "zel/rtl/base.h"

namespace vq::host {

struct KnownInterfaceId {
    zel::iid_t iid;
    const char* name;   // fully qualified
    const char* header; // relative to the include folder
};

// In the order of the headers' paths, then of the declarations in each.
std::span<const KnownInterfaceId> KnownInterfaceIds();
// Null for an id no public header declares.
const KnownInterfaceId* FindInterfaceId(zel::iid_t iid);

} // namespace vq::host
