// The process's default heap, shared by every module whatever C runtime it links.
#include "zel/system/heap.h"

#include "win32_api.h"

namespace zel::system {

void* ProcessHeapAlloc(std::size_t size) noexcept {
    return win32::HeapAlloc(win32::GetProcessHeap(), 0, size ? size : 1);
}

void ProcessHeapFree(void* pointer) noexcept {
    if (pointer != nullptr) win32::HeapFree(win32::GetProcessHeap(), 0, pointer);
}

} // namespace zel::system
