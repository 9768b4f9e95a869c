/*
 * Captures the current call stack, maps code addresses to the module that holds them, and checks
 * the override table through which the system calls pass. The stack tests compare two captures
 * made in one helper function and look up real addresses. The seam tests replace table entries
 * inside a scope and confirm that the wrappers use them, then that the defaults return when the
 * scope ends.
 */
#include "zel/system/stack.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "zel/system/error.h"
#include "zel/system/file.h"
#include "zel/system/seam.h"

namespace zel::system {
namespace {

// Buffer size and capture limit. The count comparison below needs a stack of at most 32 frames:
// with 33 or more, both captures would fill up and return 32.
constexpr std::uint32_t kMax = 32;

// Must stay a real call with its own frame, since the test expects the first captured address to
// lie inside it. Making both captures here gives them the same callers.
__attribute__((noinline)) void CaptureTwice(void** full, std::uint16_t* fullCount, void** skipped,
                                            std::uint16_t* skippedCount) {
    *fullCount = CaptureStackBackTrace(0, kMax, full);
    *skippedCount = CaptureStackBackTrace(1, kMax, skipped);
    // Leaves something to do after the last capture, so that call cannot become a tail call that
    // gives up this frame.
    __asm__ __volatile__("" ::: "memory");
}

TEST(Stack, CaptureStartsAtTheCallerAndSkips) {
    void* full[kMax] = {};
    void* skipped[kMax] = {};
    std::uint16_t fullCount = 0, skippedCount = 0;
    CaptureTwice(full, &fullCount, skipped, &skippedCount);
    ASSERT_GE(fullCount, 3u);
    const auto start = reinterpret_cast<std::uintptr_t>(&CaptureTwice);
    const auto first = reinterpret_cast<std::uintptr_t>(full[0]);
    // A frame holds a return address, which lies after a call instruction and so past the
    // function's start. The 4096 bytes are a generous bound on its length.
    EXPECT_GT(first, start);
    EXPECT_LT(first, start + 4096);
    EXPECT_EQ(skippedCount, fullCount - 1);
    EXPECT_EQ(skipped[0], full[1]);
    EXPECT_EQ(CaptureStackBackTrace(0, 2, full), 2u);
}

TEST(Stack, FindsTheModuleOfAnAddress) {
    void* frames[kMax];
    ASSERT_GT(CaptureStackBackTrace(0, kMax, frames), 0u);
    ModuleInfo module;
    ASSERT_TRUE(FindModule(frames[0], &module));
#if defined(_WIN32)
    EXPECT_EQ(module.name, "system_tests.exe");
#else
    EXPECT_EQ(module.name, "system_tests");
#endif
    const auto address = reinterpret_cast<std::uintptr_t>(frames[0]);
    EXPECT_LE(module.base, address);
    // The end is exclusive: base plus size is the first address after the module.
    EXPECT_LT(address, module.base + module.size);

    ModuleInfo libc;
#if !defined(_WIN32) // the modules of Windows' own DLLs: tests/windows
    ASSERT_TRUE(FindModule(reinterpret_cast<const void*>(&::getpid), &libc));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that accepts any suffix after libc.
    EXPECT_EQ(libc.name.rfind("libc", 0), 0u) << libc.name;
#endif
    EXPECT_FALSE(FindModule(nullptr, &libc));
}

TEST(Seam, EntriesCanBeMadeUnavailable) {
    ScopedApiOverride seam;
    // A null entry makes the wrapper return its failure value, 0 frames or false, instead of
    // calling through it.
    seam.Table().captureStackBackTrace = nullptr;
    seam.Table().findModule = nullptr;
    void* frames[4];
    EXPECT_EQ(CaptureStackBackTrace(0, 4, frames), 0u);
    ModuleInfo module;
    EXPECT_FALSE(FindModule(reinterpret_cast<const void*>(&CaptureTwice), &module));
}

TEST(Seam, OverridesReachCallersAndAreRestored) {
    Event a, b;
    {
        ScopedApiOverride seam;
        seam.Table().createEvent = [](bool, bool, const char16_t*) -> EventHandle {
            SetLastError(kErrorNotEnoughMemory);
            return nullptr;
        };
        seam.Table().waitForMultipleObjects = [](std::uint32_t, Event* const*, bool, std::uint32_t, bool) {
            return kWaitAbandoned0 + 1;
        };
        seam.Table().createFile = [](const char16_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                                     std::uint32_t) {
            SetLastError(kErrorDiskFull);
            return kInvalidFileHandle;
        };
        EXPECT_FALSE(a.Create(true, false));
        EXPECT_FALSE(a.IsValid());
        EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
        // Bypasses the override to give the event a real handle, while waits on it still go
        // through the replaced entry.
        a.Attach(DefaultApi().createEvent(true, false, nullptr));
        Event* list[] = {&a};
        EXPECT_EQ(WaitForMultipleObjects(1, list, false, 0), kWaitAbandoned0 + 1);
        EXPECT_EQ(a.Wait(0), kWaitAbandoned0 + 1);
        EXPECT_EQ(CreateFileW(u"whatever", kGenericRead, 0, kOpenExisting, 0), kInvalidFileHandle);
        EXPECT_EQ(GetLastError(), kErrorDiskFull);
    }
    EXPECT_TRUE(b.Create(true, true));
    EXPECT_EQ(b.Wait(0), kWaitObject0);
    // The handle attached inside the scope is still valid, and the real wait now sees an
    // unsignalled event.
    EXPECT_EQ(a.Wait(0), kWaitTimeout);
}

} // namespace
} // namespace zel::system
