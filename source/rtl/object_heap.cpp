// The process heap behind framework value types and process-heap objects.
#include "zel/rtl/types.h"
#include "zel/system/heap.h"

namespace zel::memory {

void* ProcessHeapAllocate(std::size_t size) noexcept { return system::ProcessHeapAlloc(size); }

void ProcessHeapFree(void* pointer) noexcept { system::ProcessHeapFree(pointer); }

} // namespace zel::memory
