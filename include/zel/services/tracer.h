// Host tracer and allocator, the two services every library object takes from the locator.
#pragma once

#include "zel/rtl/iobject.h"

namespace zel {

struct ITracer : IObject {
    static constexpr iid_t IID = 0x6ef3329b;
    // Start a record: size 512 and a record level; result 0 with a non-null buffer grants it.
    // Grow a record: level kGrowLevel, the current buffer and a larger size; contents are kept.
    virtual result_t ZEL_CALL GetRecordBuffer(std::int32_t level, char** buffer, std::uint32_t size) = 0;
    // Writes the text (no terminator) and takes the buffer back.
    virtual result_t ZEL_CALL SubmitRecord(char* buffer, std::uint32_t length) = 0;

    static constexpr std::int32_t kGrowLevel = 1000;
};

struct IAllocator : IObject {
    static constexpr iid_t IID = 0x9cca5603;
    virtual void* ZEL_CALL Allocate(std::uint32_t size) = 0;
    virtual void* ZEL_CALL Reallocate(void* pointer, std::uint32_t size) = 0;
    virtual void ZEL_CALL Free(void* pointer) = 0;
};

} // namespace zel
