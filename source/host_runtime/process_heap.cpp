// The host side's process heap, for hosts that build against the installed headers without the
// framework runtime. It is the heap the library uses for storage that crosses an interface
// without an allocator, so either side may free what the other allocated.
#include <cstdlib>

#include "zel/rtl/types.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace zel::memory {

#if defined(_WIN32)
void* ProcessHeapAllocate(std::size_t size) noexcept {
    return HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
}

void ProcessHeapFree(void* pointer) noexcept {
    if (pointer != nullptr) HeapFree(GetProcessHeap(), 0, pointer);
}
#else
// One C library per process on POSIX: its heap is the process heap.
void* ProcessHeapAllocate(std::size_t size) noexcept { return std::malloc(size ? size : 1); }

void ProcessHeapFree(void* pointer) noexcept { std::free(pointer); }
#endif

} // namespace zel::memory
