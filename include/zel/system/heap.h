// The process heap: storage that any module of the process may free, whatever runtime library
// it was built with.
#pragma once

#include "zel/rtl/language.h"

#include <cstddef>

namespace zel::system {

// Null when the heap is exhausted. A size of 0 still gives a distinct block.
void* ProcessHeapAlloc(std::size_t size) noexcept;
// Null is ignored.
void ProcessHeapFree(void* pointer) noexcept;

} // namespace zel::system
