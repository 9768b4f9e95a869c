// The process heap behind framework value types and process-heap objects.
#include <cstdlib>

#include "zel/rtl/types.h"

namespace zel::memory {

void* ProcessHeapAllocate(std::size_t size) noexcept { return std::malloc(size ? size : 1); }

void ProcessHeapFree(void* pointer) noexcept { std::free(pointer); }

} // namespace zel::memory
