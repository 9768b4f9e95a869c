/*
 * Wraps malloc, realloc and free with a table of live blocks and their sizes, which is how a
 * foreign pointer is recognised and how byte counts stay exact. A request passes ShouldFail before
 * it reaches the heap, and the table and live counters change only after the heap succeeds. One
 * mutex covers the table, the counters and the failure knobs.
 */
#include "host/core/allocator.h"

#include <algorithm>
#include <cstdlib>

namespace vq::host {

Allocator::~Allocator() {
    // Blocks still live belong to objects that outlived the host's last reference: leaking them
    // is safer than freeing storage that may still be in use.
}

bool Allocator::ShouldFail() {
    if (m_failAll) return true;
    // After FailNth(3) the countdown runs 3, 2, 1, 0 and the third request fails. It then rests at
    // 0, which disables it, so the failure happens once. While FailAll is on the countdown does
    // not move.
    if (m_failCountdown != 0 && --m_failCountdown == 0) return true;
    return false;
}

void* Allocator::Allocate(std::uint32_t size) {
    std::lock_guard lock(m_lock);
    if (ShouldFail()) {
        ++m_counters.failures;
        return nullptr;
    }
    void* block = std::malloc(size ? size : 1);
    if (!block) {
        ++m_counters.failures;
        return nullptr;
    }
    m_blocks.emplace(block, size);
    ++m_counters.allocations;
    ++m_counters.liveBlocks;
    m_counters.liveBytes += size;
    m_counters.peakBytes = std::max(m_counters.peakBytes, m_counters.liveBytes);
    return block;
}

void* Allocator::Reallocate(void* pointer, std::uint32_t size) {
    if (!pointer) return Allocate(size);
    std::lock_guard lock(m_lock);
    auto found = m_blocks.find(pointer);
    if (found == m_blocks.end()) {
        ++m_counters.invalidFrees;
        return nullptr;
    }
    if (ShouldFail()) {
        ++m_counters.failures;
        return nullptr;
    }
    void* block = std::realloc(pointer, size ? size : 1);
    if (!block) {
        ++m_counters.failures;
        return nullptr;
    }
    // The block keeps counting as one live block; only its size is exchanged. With 100 live bytes,
    // shrinking a block from 40 to 10 gives 100 - 40 + 10 = 70.
    m_counters.liveBytes = m_counters.liveBytes - found->second + size;
    m_counters.peakBytes = std::max(m_counters.peakBytes, m_counters.liveBytes);
    m_blocks.erase(found);
    m_blocks.emplace(block, size);
    ++m_counters.reallocations;
    return block;
}

void Allocator::Free(void* pointer) {
    if (!pointer) return;
    std::lock_guard lock(m_lock);
    auto found = m_blocks.find(pointer);
    if (found == m_blocks.end()) {
        ++m_counters.invalidFrees;
        return;
    }
    m_counters.liveBytes -= found->second;
    --m_counters.liveBlocks;
    ++m_counters.frees;
    m_blocks.erase(found);
    std::free(pointer);
}

void Allocator::FailNth(std::uint32_t n) {
    std::lock_guard lock(m_lock);
    m_failCountdown = n;
}

void Allocator::FailAll(bool on) {
    std::lock_guard lock(m_lock);
    m_failAll = on;
}

Allocator::Counters Allocator::GetCounters() const {
    std::lock_guard lock(m_lock);
    return m_counters;
}

} // namespace vq::host
