// Storage the framework hands across an interface comes from the process heap, so a host built
// with another C runtime can free it, and storage such a host allocates can be freed here.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "zel/rtl/types.h"

namespace {

TEST(WindowsProcessHeap, BlocksCrossBetweenTheFrameworkAndTheKernelHeap) {
    void* ours = zel::memory::ProcessHeapAllocate(24);
    ASSERT_NE(ours, nullptr);
    EXPECT_GE(::HeapSize(::GetProcessHeap(), 0, ours), 24u); // a block of the process heap
    std::memset(ours, 0x5a, 24);
    EXPECT_TRUE(::HeapFree(::GetProcessHeap(), 0, ours));

    void* theirs = ::HeapAlloc(::GetProcessHeap(), 0, 16);
    ASSERT_NE(theirs, nullptr);
    zel::memory::ProcessHeapFree(theirs);
    zel::memory::ProcessHeapFree(nullptr);

    void* empty = zel::memory::ProcessHeapAllocate(0); // still a block of its own
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(::HeapFree(::GetProcessHeap(), 0, empty));
}

} // namespace
