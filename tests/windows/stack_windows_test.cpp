// Call stacks through ntdll's RtlCaptureStackBackTrace and the modules Windows has loaded.
#include <gtest/gtest.h>

#include <cstdint>

#include "source/system/win32/win32_api.h"
#include "zel/system/stack.h"

namespace zel::system {
namespace {

namespace w = win32;

constexpr std::uint32_t kMax = 16;

struct Captured {
    void* frames[kMax] = {};
    std::uint16_t count = 0;
};

// The function must keep a frame of its own: noinline stops it from merging into Outer, and the
// empty asm after the call stops the compiler from turning that call into a tail jump, which would
// take this function out of the captured chain.
__attribute__((noinline)) void Inner(Captured* out) {
    out->count = CaptureStackBackTrace(0, kMax, out->frames);
    __asm__ __volatile__("" ::: "memory");
}

__attribute__((noinline)) void Outer(Captured* out) {
    Inner(out);
    __asm__ __volatile__("" ::: "memory");
}

// A captured frame is a return address, so it lies past the function's first byte and the
// comparison with start is strict. The 256 bytes are an assumed upper bound on the size of these
// tiny functions: a start of 0x1000 accepts 0x1001 to 0x10FF.
bool Within(const void* address, void (*function)(Captured*)) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const auto start = reinterpret_cast<std::uintptr_t>(function);
    return a > start && a < start + 256;
}

TEST(WindowsStack, FramesFollowTheCallChainIntoThisProgram) {
    Captured captured;
    Outer(&captured);
    // Inner, Outer and the test body make three; the assertion ends the test before unfilled slots
    // are read.
    ASSERT_GE(captured.count, 3u);
    EXPECT_TRUE(Within(captured.frames[0], &Inner));
    EXPECT_TRUE(Within(captured.frames[1], &Outer));

    ModuleInfo module;
    ASSERT_TRUE(FindModule(captured.frames[0], &module));
    EXPECT_EQ(module.name, "windows_tests.exe");
    EXPECT_EQ(module.base, reinterpret_cast<std::uintptr_t>(w::GetModuleHandleW(nullptr)));
    EXPECT_GT(module.size, reinterpret_cast<std::uintptr_t>(captured.frames[0]) - module.base);
}

TEST(WindowsStack, AddressesInSystemDllsNameTheirModule) {
    for (const char16_t* dll : {u"ntdll.dll", u"kernel32.dll"}) {
        const w::HMODULE handle = w::GetModuleHandleW(dll);
        ASSERT_NE(handle, nullptr);
        const void* code = static_cast<const char*>(handle) + 0x1000; // past the headers
        ModuleInfo module;
        ASSERT_TRUE(FindModule(code, &module));
        EXPECT_EQ(module.base, reinterpret_cast<std::uintptr_t>(handle));
        EXPECT_GT(module.size, 0x1000u);
        std::string lower;
        // Only ASCII letters are folded, because the loader may report a system module's name in
        // another case.
        for (char c : module.name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        EXPECT_EQ(lower, std::string(dll, dll + std::char_traits<char16_t>::length(dll)));
    }
    ModuleInfo none;
    // Windows maps no module into the lowest addresses, so the lookup has to fail.
    EXPECT_FALSE(FindModule(reinterpret_cast<const void*>(0x10), &none));
}

} // namespace
} // namespace zel::system
