// What the manual clock needs from a backend's books of waiting threads. Every *Locked call is
// made with Mutex() held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zel/system/clock.h"

namespace zel::system::detail {

struct ClockAccess {
    static std::uint64_t& Wall(ManualClock& c) { return c.m_wall; }
    static std::uint64_t& Tick(ManualClock& c) { return c.m_tick; }
    static bool& Auto(ManualClock& c) { return c.m_autoAdvance; }
};

namespace clock_books {

std::mutex& Mutex() noexcept;
std::condition_variable& BlockedChanged() noexcept; // notified when a thread blocks in a timed wait
std::atomic<bool>& Installed() noexcept;            // whether a clock is installed, read without the mutex
ManualClock*& ClockLocked() noexcept;               // the installed clock or null

// Moves running timed waits to `next` (null: real time), keeping their remaining time.
void SwitchLocked(ManualClock* next);
// Ends the timed waits whose virtual deadline has passed.
void WakeExpiredLocked();
// Moves time to the earliest deadline when every participating thread is blocked.
void AutoAdvanceLocked();
// Threads blocked in timed waits, and their virtual deadlines (unsorted).
std::size_t BlockedTimedWaitersLocked();
void DeadlinesLocked(std::vector<std::uint64_t>& deadlines);

// The calling thread starts (may throw std::bad_alloc) or stops using the installed clock.
void AttachThread();
void DetachThread() noexcept;

// The machine's own clocks.
std::uint64_t RealFileTime() noexcept;
std::uint64_t RealTickMs() noexcept;

} // namespace clock_books

} // namespace zel::system::detail
