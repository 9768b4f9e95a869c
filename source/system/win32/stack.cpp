// Call stacks through ntdll's RtlCaptureStackBackTrace (looked up once, at load), modules through
// the loader's own lists.
#include <algorithm>
#include <cstring>

#include "../backend.h"
#include "win32_api.h"
#include "zel/system/seam.h"
#include "zel/system/utf.h"

namespace zel::system::detail {
namespace {

namespace w = win32;

const w::RtlCaptureStackBackTraceFunction g_capture =
    w::Lookup<w::RtlCaptureStackBackTraceFunction>(u"ntdll.dll", "RtlCaptureStackBackTrace");

// SizeOfImage from the module's own PE headers (the loader maps them at the base).
std::size_t ImageSize(std::uintptr_t base) {
    const auto* image = reinterpret_cast<const unsigned char*>(base);
    std::uint32_t peOffset;
    std::memcpy(&peOffset, image + 0x3C, sizeof peOffset);
    const unsigned char* nt = image + peOffset;
    if (std::memcmp(nt, "PE\0\0", 4) != 0) return 0;
    constexpr std::size_t kSizeOfImage = 4 + 20 + 56; // signature, file header, optional header offset
    std::uint32_t size;
    std::memcpy(&size, nt + kSizeOfImage, sizeof size);
    return size;
}

} // namespace

__attribute__((noinline)) std::uint16_t CaptureStackBackTraceImpl(std::uint32_t skip, std::uint32_t max,
                                                                  void** frames) {
    if (g_capture == nullptr || frames == nullptr || max == 0) return 0;
    constexpr std::uint32_t kLimit = 0xFFFF;
    if (skip > kLimit - 1) return 0;
    // The first frame the kernel reports is in this function; the caller's frame comes next.
    const std::uint16_t count = g_capture(skip + 1, std::min(max, kLimit), frames, nullptr);
    __asm__ volatile("" ::: "memory"); // keeps this frame: no tail call into the capture
    return count;
}

bool FindModuleImpl(const void* address, ModuleInfo* out) {
    if (out == nullptr || address == nullptr) return false;
    w::HMODULE module = nullptr;
    if (!w::GetModuleHandleExW(w::kGetModuleHandleExFromAddress | w::kGetModuleHandleExUnchangedRefcount,
                               address, &module))
        return false;
    char16_t path[1024];
    const w::DWORD length = w::GetModuleFileNameW(module, path, static_cast<w::DWORD>(std::size(path)));
    if (length == 0 || length >= std::size(path)) return false;
    const std::u16string_view full(path, length);
    const std::size_t slash = full.find_last_of(u"\\/");
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    try {
        out->name = Utf16ToUtf8(slash == std::u16string_view::npos ? full : full.substr(slash + 1));
    } catch (...) {
        return false;
    }
    out->base = base;
    out->size = ImageSize(base);
    return true;
}

} // namespace zel::system::detail
