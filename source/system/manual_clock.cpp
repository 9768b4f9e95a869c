// The system clock with the manual clock of tests in front of it; the backend keeps the books of
// waiting threads that it moves.
#include <algorithm>
#include <chrono>

#include "clock_books.h"

namespace zel::system {

namespace books = detail::clock_books;
using detail::ClockAccess;

// The flag spares callers the mutex while no clock is installed. It is only a first test: the
// clock can be removed before the lock is taken, so the pointer is read again under it and null
// falls through to real time.
std::uint64_t GetSystemTimeAsFileTime() noexcept {
    if (books::Installed().load(std::memory_order_acquire)) {
        std::lock_guard lock(books::Mutex());
        if (ManualClock* clock = books::ClockLocked()) return ClockAccess::Wall(*clock);
    }
    return books::RealFileTime();
}

std::uint64_t GetTickCount64() noexcept {
    if (books::Installed().load(std::memory_order_acquire)) {
        std::lock_guard lock(books::Mutex());
        if (ManualClock* clock = books::ClockLocked()) return ClockAccess::Tick(*clock);
    }
    return books::RealTickMs();
}

// Setting the clock that is already installed does nothing, so running waits are not switched
// needlessly; null returns to real time.
void SetClock(ManualClock* clock) noexcept {
    std::lock_guard lock(books::Mutex());
    if (books::ClockLocked() != clock) books::SwitchLocked(clock);
}

ManualClock::ManualClock(std::uint64_t nowFileTime, std::uint64_t tickMs) noexcept
    : m_wall(nowFileTime), m_tick(tickMs) {}

// Moves the waits back to real time before the object goes, so that the books do not keep a
// pointer to a destroyed clock.
ManualClock::~ManualClock() {
    std::lock_guard lock(books::Mutex());
    if (books::ClockLocked() == this) books::SwitchLocked(nullptr);
}

// Remembers the clock it displaces, which lets installations nest. That clock is not owned and
// must still exist when this installation ends.
ManualClock::Installation::Installation(ManualClock* clock) noexcept : m_clock(clock) {
    std::lock_guard lock(books::Mutex());
    m_previous = books::ClockLocked();
    if (m_previous != clock) books::SwitchLocked(clock);
}

// A null m_clock marks a moved-from object. If another clock has been installed since, it stays.
ManualClock::Installation::~Installation() {
    if (m_clock == nullptr) return;
    std::lock_guard lock(books::Mutex());
    if (books::ClockLocked() == m_clock) books::SwitchLocked(m_previous);
}

ManualClock::Installation::Installation(Installation&& other) noexcept
    : m_clock(other.m_clock), m_previous(other.m_previous) {
    other.m_clock = nullptr;
}

ManualClock::Installation ManualClock::Install() noexcept { return Installation(this); }

std::uint64_t ManualClock::Now() const noexcept {
    std::lock_guard lock(books::Mutex());
    return m_wall;
}

std::uint64_t ManualClock::TickMs() const noexcept {
    std::lock_guard lock(books::Mutex());
    return m_tick;
}

void ManualClock::SetNow(std::uint64_t fileTime) noexcept {
    std::lock_guard lock(books::Mutex());
    m_wall = fileTime;
}

// Moves both times together: Advance(5) adds 5 to the tick and 50,000 units of 100 ns to the wall
// time. Waits are woken only if this clock is the installed one.
void ManualClock::Advance(std::uint64_t ms) noexcept {
    std::lock_guard lock(books::Mutex());
    m_tick += ms;
    m_wall += ms * 10'000;
    if (books::ClockLocked() == this) books::WakeExpiredLocked();
}

void ManualClock::AdvanceWallOnly(std::uint64_t ms) noexcept {
    std::lock_guard lock(books::Mutex());
    m_wall += ms * 10'000;
}

void ManualClock::SetAutoAdvance(bool on) noexcept {
    std::lock_guard lock(books::Mutex());
    m_autoAdvance = on;
    // Asked at once, because the threads may already all be blocked when the setting changes.
    if (books::ClockLocked() == this) books::AutoAdvanceLocked();
}

// The timeout runs in real time. The wait releases the mutex, which lets other threads register as
// blocked; false means fewer than n were blocked when time ran out.
bool ManualClock::WaitForBlockedWaiters(std::size_t n, std::uint32_t realTimeoutMs) const {
    std::unique_lock lock(books::Mutex());
    return books::BlockedChanged().wait_for(lock, std::chrono::milliseconds(realTimeoutMs),
                                            [&] { return books::BlockedTimedWaitersLocked() >= n; });
}

std::vector<std::uint64_t> ManualClock::PendingDeadlines() const {
    std::vector<std::uint64_t> deadlines;
    {
        std::lock_guard lock(books::Mutex());
        books::DeadlinesLocked(deadlines);
    }
    // Sorting works on the local copy, after the lock is released; equal deadlines stay as
    // separate elements.
    std::sort(deadlines.begin(), deadlines.end());
    return deadlines;
}

void ManualClock::Attach() { books::AttachThread(); }

void ManualClock::Detach() noexcept { books::DetachThread(); }

} // namespace zel::system
