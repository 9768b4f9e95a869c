// One C library per process on POSIX: its heap is the process heap.
#include "zel/system/heap.h"

#include <cstdlib>

namespace zel::system {

void* ProcessHeapAlloc(std::size_t size) noexcept { return std::malloc(size ? size : 1); }

void ProcessHeapFree(void* pointer) noexcept { std::free(pointer); }

} // namespace zel::system
