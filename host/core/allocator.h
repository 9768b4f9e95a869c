// The reference host's allocator: the process heap with counters and failure knobs.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "host/core/host_object.h"
#include "zel/services/tracer.h"

namespace vq::host {

class Allocator final : public HostObject<zel::IAllocator> {
public:
    struct Counters {
        std::uint64_t allocations = 0;   // successful Allocate calls
        std::uint64_t reallocations = 0; // successful Reallocate calls
        std::uint64_t frees = 0;         // blocks given back by Free
        std::uint64_t failures = 0;      // requests answered with null
        std::uint64_t invalidFrees = 0;  // pointers this allocator does not own (ignored)
        std::uint64_t liveBlocks = 0;
        std::uint64_t liveBytes = 0;
        std::uint64_t peakBytes = 0;
    };

    ~Allocator() override;

    // A size of 0 still gives a distinct block, so null always means exhausted.
    void* ZEL_CALL Allocate(std::uint32_t size) override;
    // Null pointer allocates. On failure the old block stays valid and unchanged.
    void* ZEL_CALL Reallocate(void* pointer, std::uint32_t size) override;
    // Null is ignored; a pointer not owned by this allocator is counted and left alone.
    void ZEL_CALL Free(void* pointer) override;

    // The n-th allocation request from now (1 = the next one) fails; 0 turns the knob off.
    // Allocate and Reallocate both count as requests.
    void FailNth(std::uint32_t n);
    // Every request fails while on.
    void FailAll(bool on);

    Counters GetCounters() const;

private:
    bool ShouldFail(); // with m_lock held

    mutable std::mutex m_lock;
    std::unordered_map<void*, std::uint32_t> m_blocks; // block -> size
    std::uint32_t m_failCountdown = 0;
    bool m_failAll = false;
    Counters m_counters;
};

} // namespace vq::host
