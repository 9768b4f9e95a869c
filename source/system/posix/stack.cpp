/*
 * Captures the calling thread's return addresses and finds the loaded ELF image that holds an
 * address. The capture takes one backtrace and copies out the part the caller asked for. The
 * module lookup walks the loaded images with a callback that fills a search record, then asks
 * dladdr for the path and keeps its last component. Failure shows as a count of 0 or as false.
 */
#include "zel/system/stack.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "../backend.h"
#include "zel/system/seam.h"

namespace zel::system {
namespace detail {

// Must stay out of line: the copy loop drops exactly one frame for this function, and inlining
// would make it drop a caller's frame instead.
__attribute__((noinline)) std::uint16_t CaptureStackBackTraceImpl(std::uint32_t skip, std::uint32_t max,
                                                                  void** frames) {
    if (frames == nullptr || max == 0) return 0;
    constexpr std::uint32_t kLimit = 0xFFFF;
    max = std::min(max, kLimit);
    if (skip > kLimit) return 0;
    // frames[0] of backtrace is in this function; the caller's frame comes next.
    const std::uint32_t wanted = skip + 1 + max;
    void* local[256];
    // The skipped frames have to be captured too: skip 2 and max 10 want 13 entries, and copying
    // starts at index 3. Only requests above 256 entries need the heap.
    void** buffer = wanted <= 256 ? local : new (std::nothrow) void*[wanted];
    if (buffer == nullptr) return 0;
    const int got = ::backtrace(buffer, static_cast<int>(wanted));
    std::uint32_t count = 0;
    for (int i = static_cast<int>(skip) + 1; i < got && count < max; ++i) frames[count++] = buffer[i];
    if (buffer != local) delete[] buffer;
    return static_cast<std::uint16_t>(count);
}

namespace {

struct ModuleSearch {
    std::uintptr_t address;
    std::uintptr_t base = 0;
    std::size_t size = 0;
    bool found = false;
};

int VisitModule(dl_phdr_info* info, size_t, void* context) {
    auto* search = static_cast<ModuleSearch*>(context);
    std::uintptr_t low = UINTPTR_MAX, high = 0;
    bool contains = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        const std::uintptr_t end = start + segment.p_memsz;
        low = std::min(low, start);
        high = std::max(high, end);
        // Tested per segment, so an address in a gap between segments does not match, although the
        // reported size spans such gaps.
        if (search->address >= start && search->address < end) contains = true;
    }
    if (!contains) return 0;
    search->base = low;
    search->size = high - low;
    search->found = true;
    // A nonzero return stops dl_iterate_phdr at this image.
    return 1;
}

} // namespace

bool FindModuleImpl(const void* address, ModuleInfo* out) {
    if (out == nullptr || address == nullptr) return false;
    ModuleSearch search{reinterpret_cast<std::uintptr_t>(address)};
    ::dl_iterate_phdr(VisitModule, &search);
    Dl_info info{};
    if (!search.found || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    const char* name = std::strrchr(info.dli_fname, '/');
    try {
        out->name = name != nullptr ? name + 1 : info.dli_fname;
    } catch (...) {
        return false;
    }
    // Written after the name, whose assignment can throw, so a failed lookup leaves base and size
    // untouched.
    out->base = search.base;
    out->size = search.size;
    return true;
}

} // namespace detail

} // namespace zel::system
