// The classes a host knows the library by: class ids, the export that serves each, and the
// interfaces an object of the class answers.
#pragma once

#include <cstdint>
#include <span>

#include "zel/rtl/base.h"

namespace vq::host {

enum class CreatedBy { kCreateObject, kObjectFactory };

struct KnownInterface {
    zel::iid_t iid;
    const char* name;
};

struct KnownClass {
    zel::clsid_t clsid;
    const char* name;
    CreatedBy createdBy;
    std::span<const KnownInterface> interfaces; // besides zel::IObject
};

// In the order a host asks for them: the direct-creation table, then the factory tables.
std::span<const KnownClass> KnownClasses();

} // namespace vq::host
