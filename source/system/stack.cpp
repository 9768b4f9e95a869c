// The public stack functions over the system table's capture and module lookup.
#include "zel/system/stack.h"

#include <algorithm>
#include <new>

#include "zel/system/seam.h"

namespace zel::system {

__attribute__((noinline)) std::uint16_t CaptureStackBackTrace(std::uint32_t skip, std::uint32_t max,
                                                              void** frames) {
    auto capture = Api().captureStackBackTrace;
    if (capture == nullptr || frames == nullptr || max == 0) return 0;
    // Frames between here and the unwinder vary (sanitizers add their own), so the caller's frame
    // is found by its return address rather than counted.
    void* const caller = __builtin_return_address(0);
    constexpr std::uint32_t kSlack = 8;
    const std::uint32_t wanted = std::min<std::uint32_t>(skip + max + kSlack, 0xFFFF);
    void* local[256];
    void** buffer = wanted <= 256 ? local : new (std::nothrow) void*[wanted];
    if (buffer == nullptr) return 0;
    const std::uint32_t got = capture(0, wanted, buffer);
    std::uint32_t first = 0;
    while (first < got && first < kSlack && buffer[first] != caller) ++first;
    if (first == got || first == kSlack) first = 0; // a replaced entry: take its frames as they are
    std::uint32_t count = 0;
    for (std::uint32_t i = first + skip; i < got && count < max; ++i) frames[count++] = buffer[i];
    if (buffer != local) delete[] buffer;
    return static_cast<std::uint16_t>(count);
}

bool FindModule(const void* address, ModuleInfo* out) {
    auto find = Api().findModule;
    return find != nullptr && find(address, out);
}

} // namespace zel::system
