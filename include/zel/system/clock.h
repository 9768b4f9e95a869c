// The one clock of the system layer: "now" as a file time, the tick count, and the deadline of
// every timed wait. Tests install a ManualClock to run long waits on virtual time.
#pragma once

#include "zel/rtl/language.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel::system {

// 100 ns units since 1601-01-01 00:00:00 UTC (CLOCK_REALTIME, or the installed manual clock).
std::uint64_t GetSystemTimeAsFileTime() noexcept;

// Milliseconds of the monotonic clock (or the installed manual clock's tick time).
std::uint64_t GetTickCount64() noexcept;

namespace detail {
struct ClockAccess;
}

// Virtual time for tests.
//
// While a ManualClock is installed, both time reads above return its virtual values, and a timed
// wait of this layer (Event::Wait, WaitForMultipleObjects[Ex], SleepEx, Thread::Join) ends when
// one of its events is set or when the virtual tick time reaches the wait's deadline (tick time
// at the start of the wait plus its timeout). Virtual time moves only through SetNow, Advance,
// AdvanceWallOnly, or auto-advance.
//
// Auto-advance: when every thread that uses the clock is blocked in a wait of this layer and at
// least one of those waits has a deadline, tick (and wall) time jump to the earliest deadline.
// A thread uses the clock from the moment it blocks in a wait of this layer, or calls Attach(),
// while the clock is installed, until it calls Detach() or exits; a Thread started while the
// clock is installed uses it from its start. Installing a clock starts with no thread using it. A wait that
// another thread has already satisfied (event set, callback queued) no longer counts as blocked. A thread
// that waits by other means (a std::condition_variable, a sleep) is not seen as blocked: a test whose thread
// must set an event in the middle of another thread's wait calls Attach() on it first, so that time does not
// move past the wait while that thread is still busy, and uses WaitForBlockedWaiters to learn that the wait
// has begun.
//
// Installing or removing the clock keeps every running timed wait's remaining time.
// All members are thread-safe.
class ManualClock {
public:
    // 2024-01-01 00:00:00 UTC.
    static constexpr std::uint64_t kDefaultStart = 133485408000000000ull;

    explicit ManualClock(std::uint64_t nowFileTime = kDefaultStart, std::uint64_t tickMs = 1000) noexcept;
    ~ManualClock(); // removes itself when installed
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    // RAII installation: the clock is in use until the guard goes away, then the clock installed
    // before it (normally none) is back.
    class Installation {
    public:
        explicit Installation(ManualClock* clock) noexcept;
        ~Installation();
        Installation(Installation&& other) noexcept;
        Installation& operator=(Installation&&) = delete;

    private:
        ManualClock* m_clock;
        ManualClock* m_previous;
    };
    [[nodiscard]] Installation Install() noexcept;

    std::uint64_t Now() const noexcept;    // virtual file time
    std::uint64_t TickMs() const noexcept; // virtual tick time

    void SetNow(std::uint64_t fileTime) noexcept;    // wall time only; deadlines unaffected
    void Advance(std::uint64_t ms) noexcept;         // wall and tick time together
    void AdvanceWallOnly(std::uint64_t ms) noexcept; // a suspend as a waiting thread sees it
    void SetAutoAdvance(bool on) noexcept;

    // Waits in real time until at least n threads are blocked in timed waits of this layer
    // (waits with a finite timeout, not yet satisfied). False when realTimeoutMs passes first.
    bool WaitForBlockedWaiters(std::size_t n, std::uint32_t realTimeoutMs) const;

    // The virtual tick deadlines (ms) of the timed waits now blocked, earliest first.
    std::vector<std::uint64_t> PendingDeadlines() const;

    // Make the calling thread use the installed clock (see above) / stop using it.
    static void Attach();
    static void Detach() noexcept;

private:
    friend struct detail::ClockAccess;
    std::uint64_t m_wall;
    std::uint64_t m_tick;
    bool m_autoAdvance = false;
};

// Installs clock (nullptr: back to the real clock). The clock must outlive its installation.
void SetClock(ManualClock* clock) noexcept;

} // namespace zel::system
