// Call stacks and the modules their addresses belong to.
#pragma once

#include "zel/rtl/language.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel::system {

// Return addresses of the calling thread's stack, frames[0] being in the caller of this
// function, after skipping `skip` frames; at most max. 0 when capture is not available.
std::uint16_t CaptureStackBackTrace(std::uint32_t skip, std::uint32_t max, void** frames);

struct ModuleInfo {
    std::string name; // file name without folders
    std::uintptr_t base = 0;
    std::size_t size = 0;
};

// The loaded module containing address; false when none does (or lookup is not available).
bool FindModule(const void* address, ModuleInfo* out);

} // namespace zel::system
