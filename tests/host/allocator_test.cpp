/*
 * Exercises an allocator that tracks the blocks it gives out, counts requests and bytes, refuses
 * pointers it does not own and can be told to fail. Each case makes a new allocator, so its
 * counters start at zero and no failure is pending. Blocks go through allocation, reallocation and
 * release, and the counters are compared in between. Every block that was obtained is given back,
 * also after a simulated failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/core/allocator.h"

namespace {

using vq::host::Allocator;
using vq::host::MakeObject;

TEST(AllocatorTest, CountersFollowBlocksAndBytes) {
    auto allocator = MakeObject<Allocator>();
    void* a = allocator->Allocate(10);
    void* b = allocator->Allocate(20);
    // A request for 0 bytes still yields a block of its own, which counts as live and must be
    // freed.
    void* c = allocator->Allocate(0);
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(c, a);
    std::memset(b, 0x5a, 20);
    b = allocator->Reallocate(b, 100);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(b)[19], 0x5a) << "contents survive a reallocation";

    auto counters = allocator->GetCounters();
    EXPECT_EQ(counters.allocations, 3u);
    EXPECT_EQ(counters.reallocations, 1u);
    EXPECT_EQ(counters.liveBlocks, 3u);
    // 10 + 100 + 0: the reallocated block counts with its new size only. The peak is also 110, not
    // the 130 that counting old and new block together would give.
    EXPECT_EQ(counters.liveBytes, 110u);
    EXPECT_EQ(counters.peakBytes, 110u);

    allocator->Free(a);
    allocator->Free(b);
    // Freeing null is allowed and changes neither frees nor invalidFrees.
    allocator->Free(nullptr);
    counters = allocator->GetCounters();
    EXPECT_EQ(counters.frees, 2u);
    EXPECT_EQ(counters.liveBlocks, 1u);
    EXPECT_EQ(counters.liveBytes, 0u);
    EXPECT_EQ(counters.invalidFrees, 0u);

    // A second free of the same block and a foreign pointer are refused, not passed to the heap.
    int foreign = 0;
    allocator->Free(a);
    allocator->Free(&foreign);
    EXPECT_EQ(allocator->Reallocate(&foreign, 8), nullptr);
    counters = allocator->GetCounters();
    // The second free of a, the free of foreign and its reallocation make three. None of them
    // counts as a free.
    EXPECT_EQ(counters.invalidFrees, 3u);
    EXPECT_EQ(counters.frees, 2u);
    allocator->Free(c);
}

TEST(AllocatorTest, FailNthCountsAllocateAndReallocateRequests) {
    struct Case {
        std::uint32_t n;
        std::vector<bool> succeeds; // requests: Allocate, Reallocate, Allocate, Allocate
    } cases[] = {
        {1, {false, true, true, true}},
        {2, {true, false, true, true}},
        {3, {true, true, false, true}},
        {0, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        auto allocator = MakeObject<Allocator>();
        // Requests are counted from 1 and only the nth fails; later ones succeed again. 0 turns
        // the failure off.
        allocator->FailNth(c.n);
        std::vector<void*> blocks;
        void* first = allocator->Allocate(8);
        EXPECT_EQ(first != nullptr, c.succeeds[0]);
        // With n = 1 there is no block to grow, so the reallocation is skipped and succeeds[1]
        // goes unused.
        if (first) {
            std::memcpy(first, "1234567", 8);
            void* grown = allocator->Reallocate(first, 64);
            EXPECT_EQ(grown != nullptr, c.succeeds[1]);
            // A failed reallocation leaves the old block whole and owned.
            first = grown ? grown : first;
            EXPECT_STREQ(static_cast<char*>(first), "1234567");
            blocks.push_back(first);
        }
        for (int i = 2; i < 4; ++i) {
            void* block = allocator->Allocate(8);
            EXPECT_EQ(block != nullptr, c.succeeds[i]) << i;
            if (block) blocks.push_back(block);
        }
        for (void* block : blocks) allocator->Free(block);
        EXPECT_EQ(allocator->GetCounters().liveBlocks, 0u);
        EXPECT_EQ(allocator->GetCounters().failures, c.n == 0 ? 0u : 1u);
    }
}

TEST(AllocatorTest, FailAllRefusesEveryRequestUntilTurnedOff) {
    auto allocator = MakeObject<Allocator>();
    void* kept = allocator->Allocate(4);
    allocator->FailAll(true);
    EXPECT_EQ(allocator->Allocate(4), nullptr);
    EXPECT_EQ(allocator->Reallocate(kept, 400), nullptr);
    // Reallocating null is a request for a new block, so it is refused as well and makes the third
    // failure.
    EXPECT_EQ(allocator->Reallocate(nullptr, 4), nullptr);
    allocator->FailAll(false);
    void* again = allocator->Allocate(4);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(allocator->GetCounters().failures, 3u);
    allocator->Free(kept);
    allocator->Free(again);
}

} // namespace
