/*
 * Exercises the clock behind time readings and timed waits: first the real one, then ManualClock,
 * which replaces it while installed. Tests that move time by hand first wait until the other
 * thread is blocked, then advance. With auto-advance on, time jumps forward by itself while the
 * threads taking part are blocked. Several blocking steps run under a real-time limit, so a broken
 * clock fails the test instead of hanging it.
 */
#include "zel/system/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "zel/system/sync.h"

namespace zel::system {
namespace {

constexpr std::uint64_t kHourMs = 3'600'000;
// File-time ticks of 100 ns in one millisecond.
constexpr std::uint64_t kMsTicks = 10'000;
constexpr std::uint32_t kRealLimitMs = 10'000; // only a broken clock gets near this

// Runs body on a plain thread (not one of the layer's, so the caller never takes part in the
// clock) and tells whether it finished within kRealLimitMs of real time.
template <class F>
bool FinishesInRealTime(F body) {
    std::packaged_task<void()> task(std::move(body));
    // The future must be taken before the task is moved into the thread.
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool finished = done.wait_for(std::chrono::milliseconds(kRealLimitMs)) == std::future_status::ready;
    if (finished)
        runner.join();
    else
        runner.detach(); // left blocked; the failure is reported
    return finished;
}

TEST(Clock, RealClockFollowsTheSystem) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // One microsecond is ten ticks; the tolerance below is 10,000,000 ticks, or one second.
    const std::int64_t expected =
        116444736000000000ll + std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10;
    const std::int64_t got = static_cast<std::int64_t>(GetSystemTimeAsFileTime());
    EXPECT_LT(std::llabs(got - expected), 10'000'000ll);
    const std::uint64_t tick = GetTickCount64();
    EXPECT_GE(GetTickCount64(), tick);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    ManualClock clock(ManualClock::kDefaultStart, 5000);
    {
        // The returned guard keeps the clock installed until this block ends.
        auto installed = clock.Install();
        EXPECT_EQ(GetSystemTimeAsFileTime(), ManualClock::kDefaultStart);
        EXPECT_EQ(GetTickCount64(), 5000u);
        clock.Advance(1500);
        EXPECT_EQ(GetSystemTimeAsFileTime(), ManualClock::kDefaultStart + 1500 * kMsTicks);
        EXPECT_EQ(GetTickCount64(), 6500u);
        // Wall time moves on by an hour while the tick count stays at 6500.
        clock.AdvanceWallOnly(kHourMs);
        EXPECT_EQ(GetSystemTimeAsFileTime(), ManualClock::kDefaultStart + (1500 + kHourMs) * kMsTicks);
        EXPECT_EQ(GetTickCount64(), 6500u);
        clock.SetNow(42);
        EXPECT_EQ(GetSystemTimeAsFileTime(), 42u);
        EXPECT_EQ(GetTickCount64(), 6500u);
    }
    EXPECT_GT(GetSystemTimeAsFileTime(), ManualClock::kDefaultStart); // the real clock is back
}

TEST(Clock, TimedWaitEndsAtItsVirtualTickDeadline) {
    ManualClock clock;
    auto installed = clock.Install();
    const std::uint64_t start = clock.TickMs();
    Event never;
    ASSERT_TRUE(never.Create(true, false));
    std::uint32_t result = 0;
    std::uint64_t endedAt = 0;
    Thread waiter([&] {
        result = never.Wait(5000);
        endedAt = GetTickCount64();
    });
    // Advancing before the wait has begun would move its starting point, and the deadline would no
    // longer be start + 5000.
    ASSERT_TRUE(clock.WaitForBlockedWaiters(1, kRealLimitMs));
    EXPECT_EQ(clock.PendingDeadlines(), (std::vector<std::uint64_t>{start + 5000}));
    clock.Advance(4999);
    clock.AdvanceWallOnly(kHourMs); // a suspend: wall time jumps, the tick deadline stays
    EXPECT_EQ(clock.PendingDeadlines(), (std::vector<std::uint64_t>{start + 5000}));
    // 4999 ms have passed on the tick clock, so this last millisecond must end the wait.
    clock.Advance(1);
    EXPECT_EQ(waiter.Join(), kWaitObject0);
    EXPECT_EQ(result, kWaitTimeout);
    EXPECT_EQ(endedAt, start + 5000);
}

TEST(Clock, AutoAdvanceRunsHoursOfWaitsAtOnce) {
    ManualClock clock;
    auto installed = clock.Install();
    clock.SetAutoAdvance(true);
    const std::uint64_t startTick = clock.TickMs(), startWall = clock.Now();
    int timeouts = 0;
    ASSERT_TRUE(FinishesInRealTime([&] {
        Event never;
        never.Create(true, false);
        // Each timeout adds one to the count. Ten waits, the sleep below and the inner thread's
        // sleep make the 12 hours checked at the end.
        for (int i = 0; i < 10; ++i) timeouts += never.Wait(kHourMs) == kWaitTimeout;
        SleepEx(kHourMs, false);
        // Joining counts as blocked: the joined thread's own wait is advanced over too.
        Thread inner([] { SleepEx(kHourMs, false); });
        inner.Join();
        ManualClock::Detach();
    }));
    EXPECT_EQ(timeouts, 10);
    EXPECT_EQ(clock.TickMs(), startTick + 12 * kHourMs);
    EXPECT_EQ(clock.Now(), startWall + 12 * kHourMs * kMsTicks);
}

TEST(Clock, AutoAdvanceWaitsForANewThreadToGetGoing) {
    ManualClock clock;
    auto installed = clock.Install();
    clock.SetAutoAdvance(true);
    std::uint32_t joined = 0;
    ASSERT_TRUE(FinishesInRealTime([&] {
        // A real sleep is invisible to the manual clock. Treating this thread as blocked would
        // jump the hour and turn the join into a timeout.
        Thread worker([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        joined = worker.Join(kHourMs);
    }));
    EXPECT_EQ(joined, kWaitObject0);
}

TEST(Clock, StopLandsInTheMiddleOfAnAutoAdvancedWait) {
    ManualClock clock;
    auto installed = clock.Install();
    clock.SetAutoAdvance(true);
    ManualClock::Attach(); // this thread is busy: time must not run past the wait
    Event stop;
    ASSERT_TRUE(stop.Create(true, false));
    const std::uint64_t start = clock.TickMs();
    std::uint32_t result = 0;
    Thread run([&] { result = stop.Wait(kHourMs); });
    ASSERT_TRUE(clock.WaitForBlockedWaiters(1, kRealLimitMs));
    // The waiter is blocked and auto-advance is on, yet time stands still because this thread is
    // attached and not waiting.
    EXPECT_EQ(clock.TickMs(), start);
    ASSERT_TRUE(stop.Set());
    // Joined from a plain thread, so this one stays busy for the clock and the tick count can't
    // move.
    EXPECT_TRUE(FinishesInRealTime([&] { run.Join(); }));
    EXPECT_EQ(result, kWaitObject0);
    EXPECT_EQ(clock.TickMs(), start);
    ManualClock::Detach();
}

TEST(Clock, RemovingTheClockKeepsTheRemainingTime) {
    auto clock = std::make_unique<ManualClock>();
    SetClock(clock.get());
    std::uint32_t result = 0;
    // SleepEx returns 0 when the full time has passed. Mapping that to kWaitTimeout keeps it
    // distinct from the initial 0.
    Thread waiter([&] { result = SleepEx(1000, true) == 0 ? kWaitTimeout : kWaitFailed; });
    ASSERT_TRUE(clock->WaitForBlockedWaiters(1, kRealLimitMs));
    clock->Advance(990);
    // The clock is removed in the middle of the sleep, so the sleeper has to carry its remaining
    // time over to the real clock. The ManualClock object itself lives on until the test ends.
    SetClock(nullptr); // 10 ms left, now in real time
    ASSERT_TRUE(FinishesInRealTime([&] { waiter.Join(); }));
    EXPECT_EQ(result, kWaitTimeout);
}

} // namespace
} // namespace zel::system
