// The suspend-aware event waiter on virtual time.
#include "vq/helpers/event_waiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "host/core/standard_host.h"
#include "zel/rtl/result.h"
#include "zel/system/clock.h"
#include "zel/system/error.h"
#include "zel/system/seam.h"
#include "zel/system/sync.h"

namespace {

using vq::helpers::EventWaiter;
using zel::system::Event;
using zel::system::ManualClock;

// Durations and wall time count in units of 100 ns, ten million to a second, while tick time and
// the clock's Advance calls count in milliseconds.
constexpr std::int64_t kSecond = 10'000'000;
constexpr std::uint32_t kRealLimitMs = 10'000;

// Runs body on a plain thread and tells whether it finished within kRealLimitMs of real time, so a
// wait that never ends fails the test instead of hanging it.
template <class F>
bool FinishesInRealTime(F body) {
    std::packaged_task<void()> task(std::move(body));
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool finished = done.wait_for(std::chrono::milliseconds(kRealLimitMs)) == std::future_status::ready;
    // A std::thread that is still joinable when destroyed ends the program, so both branches
    // release it; joining a body that is stuck would hang the test.
    if (finished)
        runner.join();
    else
        runner.detach();
    return finished;
}

// Fixture with ManualClock in place of system time. Advance moves tick and wall time,
// AdvanceWallOnly moves the wall alone as a sleeping machine does. Begin() parks one wait on a
// second thread, the test moves the clock and signals power events, and Finish() joins before
// results are read.
class EventWaiterTest : public ::testing::Test {
protected:
    EventWaiterTest() : m_installed(m_clock.Install()) {
        m_startTick = m_clock.TickMs();
        m_startWall = m_clock.Now();
        EXPECT_TRUE(m_stop.Create(true, false));
    }

    std::size_t Count(std::string_view text) const { return m_host.records->Find(text).size(); }

    // Starts a wait on [stop] on a thread of the layer; Finish() joins it.
    void Begin(std::int64_t duration) {
        m_thread = zel::system::Thread([this, duration] {
            m_result = m_waiter.WaitStopEvent(m_stop, duration);
            m_endTick = zel::system::GetTickCount64();
            m_endWall = zel::system::GetSystemTimeAsFileTime();
        });
        // Returns once the wait is parked on the clock. An Advance made earlier would move the
        // point from which the duration counts.
        ASSERT_TRUE(m_clock.WaitForBlockedWaiters(1, kRealLimitMs));
    }
    void Finish() { ASSERT_EQ(m_thread.Join(), zel::system::kWaitObject0); }
    // Needed after a power event that does not end the wait: the waiter has to settle on its new
    // deadline before the clock moves on.
    void WaitBlocked() { ASSERT_TRUE(m_clock.WaitForBlockedWaiters(1, kRealLimitMs)); }

    std::int64_t TickSeconds() const { return static_cast<std::int64_t>(m_endTick - m_startTick) / 1000; }
    std::int64_t WallSeconds() const { return static_cast<std::int64_t>(m_endWall - m_startWall) / kSecond; }

    vq::host::StandardHost m_host = vq::host::MakeStandardHost();
    ManualClock m_clock;
    // Declared after m_clock, so it is built once the clock exists and destroyed before it.
    ManualClock::Installation m_installed;
    EventWaiter m_waiter{m_host.tracer.Get(), u"Test"};
    Event m_stop;
    zel::system::Thread m_thread;
    zel::result_t m_result = 42;
    std::uint64_t m_startTick = 0, m_endTick = 0, m_startWall = 0, m_endWall = 0;
};

TEST_F(EventWaiterTest, EndsWhenAnEventFiresOrTheDurationElapses) {
    struct Case {
        int fire; // position of the event set after 2 s, or -1
        zel::result_t result;
        std::uint32_t index;
        std::int64_t endsAfter;
    };
    // Position 2 fires at 2 s: sOk, index 2. With -1 nothing fires: sFalse after 10 s, and index
    // keeps its 99.
    const Case cases[] = {{0, zel::sOk, 0, 2}, {2, zel::sOk, 2, 2}, {-1, zel::sFalse, 99, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fire);
        Event events[3];
        for (Event& e : events) ASSERT_TRUE(e.Create(true, false));
        Event* const list[] = {&events[0], &events[1], &events[2]};
        const std::uint64_t start = m_clock.TickMs();
        std::uint32_t index = 99;
        zel::result_t result = 42;
        std::uint64_t end = 0;
        zel::system::Thread waiter([&] {
            result = m_waiter.WaitForEvents(list, index, 10 * kSecond);
            end = zel::system::GetTickCount64();
        });
        ASSERT_TRUE(m_clock.WaitForBlockedWaiters(1, kRealLimitMs));
        m_clock.Advance(2000);
        if (c.fire >= 0) {
            ASSERT_TRUE(events[c.fire].Set());
        } else {
            // At 2 s of 10 the wait must still be parked; the other 8000 ms bring it exactly to
            // its end.
            WaitBlocked();
            m_clock.Advance(8000);
        }
        ASSERT_EQ(waiter.Join(), zel::system::kWaitObject0);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(end - start, static_cast<std::uint64_t>(c.endsAfter * 1000));
    }
}

TEST_F(EventWaiterTest, SuspendAndResumeKeepTheWallClockEnd) {
    Begin(60 * kSecond);
    m_clock.Advance(10'000);
    ASSERT_EQ(m_waiter.OnSuspend(), zel::sOk);
    WaitBlocked();
    m_clock.AdvanceWallOnly(30'000); // asleep for 30 s: tick time stands still
    ASSERT_EQ(m_waiter.OnWakeUp(), zel::sOk);
    WaitBlocked();
    // The target is 60 s of wall time. After 10 s awake and 30 s asleep 20 s are left, and the
    // tick count stands at 10 s, so the new deadline is tick 30 s, not 60.
    EXPECT_EQ(m_clock.PendingDeadlines(), std::vector<std::uint64_t>{m_startTick + 30'000});
    m_clock.Advance(20'000);
    Finish();
    EXPECT_EQ(m_result, zel::sFalse);
    EXPECT_EQ(WallSeconds(), 60);
    EXPECT_EQ(TickSeconds(), 30);
    EXPECT_EQ(Count("[Test] suspend event happened"), 1u);
    EXPECT_EQ(Count("[Test] wake up event happened, hibernation period:30s"), 1u);
}

TEST_F(EventWaiterTest, ResumeAfterTheTargetEndsTheWaitAtOnce) {
    Begin(60 * kSecond);
    m_clock.Advance(10'000);
    ASSERT_EQ(m_waiter.OnSuspend(), zel::sOk);
    WaitBlocked();
    // Wall time is now at 110 s, past the target of 60 s, so no further Advance is needed and
    // Finish() can join at once.
    m_clock.AdvanceWallOnly(100'000);
    ASSERT_EQ(m_waiter.OnWakeUp(), zel::sOk);
    Finish();
    EXPECT_EQ(m_result, zel::sFalse);
    EXPECT_EQ(TickSeconds(), 10);
    EXPECT_EQ(WallSeconds(), 110);
}

TEST_F(EventWaiterTest, PowerEventsSignalledBeforeTheWaitAreConsumedByIt) {
    ASSERT_EQ(m_waiter.OnSuspend(), zel::sOk);
    ASSERT_EQ(m_waiter.OnWakeUp(), zel::sOk);
    // The clock now moves itself forward to the next deadline, since no thread of the test
    // advances it.
    m_clock.SetAutoAdvance(true);
    ASSERT_TRUE(FinishesInRealTime([&] { m_result = m_waiter.WaitStopEvent(m_stop, 60 * kSecond); }));
    EXPECT_EQ(m_result, zel::sFalse);
    // The old signals neither end the wait nor change its length.
    EXPECT_EQ(m_clock.TickMs() - m_startTick, 60'000u);
    EXPECT_EQ(Count("[Test] suspend event happened"), 1u);
    EXPECT_EQ(Count("[Test] wake up event happened, hibernation period:0s"), 1u);
}

TEST_F(EventWaiterTest, ShortAndNegativeDurationsTestTheEventsOnce) {
    struct Case {
        std::int64_t duration;
        bool stopSet;
        zel::result_t result;
    };
    // 5'000 units are half a millisecond, too short for one tick, and count as no time at all. The
    // case with the stop event set shows that the events are tested even with no time left.
    const Case cases[] = {{0, false, zel::sFalse},
                          {0, true, zel::sOk},
                          {-kSecond, false, zel::sFalse},
                          {5'000, false, zel::sFalse}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        ASSERT_TRUE(c.stopSet ? m_stop.Set() : m_stop.Reset());
        // No thread advances the clock: anything but an immediate answer would never return.
        ASSERT_TRUE(FinishesInRealTime([&] { m_result = m_waiter.WaitStopEvent(m_stop, c.duration); }));
        EXPECT_EQ(m_result, c.result);
    }
    EXPECT_EQ(m_clock.TickMs(), m_startTick);
}

TEST_F(EventWaiterTest, WaitsOfFortyNineDaysOrMoreEndAtTheirTarget) {
    m_clock.SetAutoAdvance(true);
    // 60 days are 5,184,000,000 ms, more than 32 bits hold; 0xFFFFFFFF ms, about 49.7 days, fits
    // but is the value for an endless wait.
    const std::uint64_t durationsMs[] = {0xFFFFFFFFull, 60ull * 24 * 3600 * 1000};
    for (const std::uint64_t ms : durationsMs) {
        SCOPED_TRACE(ms);
        const std::uint64_t start = m_clock.TickMs();
        m_host.records->Clear();
        ASSERT_TRUE(FinishesInRealTime(
            [&] { m_result = m_waiter.WaitStopEvent(m_stop, static_cast<std::int64_t>(ms) * 10'000); }));
        EXPECT_EQ(m_result, zel::sFalse);
        EXPECT_EQ(m_clock.TickMs() - start, ms);
        // In two parts: no single wait is handed the unlimited 0xFFFFFFFF.
        EXPECT_EQ(Count("[Test] waiting for "), 2u);
    }
}

// A service started after a resume sees only the wake-up: the wait goes on to its own target.
TEST_F(EventWaiterTest, WakeUpWithoutAnySuspendRecomputesTheWaitFromItsTarget) {
    Begin(60 * kSecond);
    m_clock.Advance(10'000);
    m_clock.AdvanceWallOnly(30'000); // asleep, but the suspend was never told
    ASSERT_EQ(m_waiter.OnWakeUp(), zel::sOk);
    WaitBlocked();
    // The same deadline as after a suspend that was told: the rest comes from the target and the
    // wall clock, not from the moment of suspending.
    EXPECT_EQ(m_clock.PendingDeadlines(), std::vector<std::uint64_t>{m_startTick + 30'000});
    m_clock.Advance(20'000);
    Finish();
    EXPECT_EQ(m_result, zel::sFalse);
    EXPECT_EQ(WallSeconds(), 60);
    EXPECT_EQ(Count("[Test] wake up event happened, hibernation period:0s"), 1u);
    EXPECT_EQ(Count("failed"), 0u);

    // Signalled before any wait: the next wait simply runs its duration.
    ASSERT_EQ(m_waiter.OnWakeUp(), zel::sOk);
    ASSERT_TRUE(FinishesInRealTime([&] { m_result = m_waiter.WaitStopEvent(m_stop, 0); }));
    EXPECT_EQ(m_result, zel::sFalse);
    EXPECT_EQ(Count("failed"), 0u);
}

zel::system::EventHandle FailingCreate(bool, bool, const char16_t*);
// Global because the table of the seam takes a plain function, which can't carry state of its own.
int g_createsBeforeFailure = 0;
zel::system::EventHandle FailingCreate(bool manualReset, bool initialState, const char16_t* name) {
    // With 1, the first call creates its event and the second fails; with 0, the first fails
    // already.
    if (g_createsBeforeFailure-- > 0)
        return zel::system::DefaultApi().createEvent(manualReset, initialState, name);
    // The null handle alone gives no reason: the waiter's result comes from this error.
    zel::system::SetLastError(zel::system::kErrorNotEnoughMemory);
    return nullptr;
}

TEST_F(EventWaiterTest, EventsThatCannotBeCreatedFailWithTheSystemError) {
    const zel::result_t expected = zel::ResultFromWin32Error(zel::system::kErrorNotEnoughMemory);
    struct Case {
        int createsBeforeFailure;
        const char* check;
    };
    const Case cases[] = {{0, "(m_suspendEvent.Create(false))"}, {1, "(m_wakeUpEvent.Create(false))"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check);
        // A new waiter for each case, as one that has been used already has its events and would
        // not call create again.
        EventWaiter waiter(m_host.tracer.Get(), u"Fresh");
        {
            // The override ends with this block, so the second OnSuspend below reaches the real
            // create function.
            zel::system::ScopedApiOverride seam;
            seam.Table().createEvent = &FailingCreate;
            g_createsBeforeFailure = c.createsBeforeFailure;
            EXPECT_EQ(waiter.OnSuspend(), expected);
        }
        EXPECT_EQ(Count(c.check), 1u);
        // Nothing half-made stays behind: the next use creates what is missing.
        EXPECT_EQ(waiter.OnSuspend(), zel::sOk);
        m_host.records->Clear();
    }
}

std::uint32_t FailingWait(std::uint32_t, zel::system::Event* const*, bool, std::uint32_t, bool) {
    zel::system::SetLastError(zel::system::kErrorInvalidHandle);
    return zel::system::kWaitFailed;
}

TEST_F(EventWaiterTest, FailedSystemWaitIsUnexpected) {
    ASSERT_EQ(m_waiter.CreateEventsIfNeeded(), zel::sOk);
    zel::system::ScopedApiOverride seam;
    seam.Table().waitForMultipleObjects = &FailingWait;
    // The system error shows up in the trace alone; the caller gets eUnexpected.
    EXPECT_EQ(m_waiter.WaitStopEvent(m_stop, kSecond), zel::eUnexpected);
    const zel::result_t error = zel::ResultFromWin32Error(zel::system::kErrorInvalidHandle);
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08x", static_cast<unsigned>(error));
    const std::string expected =
        "(waitResult != ((DWORD)0xFFFFFFFF)),(bool) failed: result = false wait failed. " +
        std::string(code) + " (" + std::string(zel::ResultCodeMessage(error).view()) + ")";
    EXPECT_EQ(Count(expected), 1u);
}

TEST_F(EventWaiterTest, PowerEventsMayRaceTheFirstWait) {
    m_clock.SetAutoAdvance(true);
    // Both threads may be the first to need the waiter's events, which are created on first use.
    // Whichever order they run in, the wait has to end by its duration.
    std::thread power([&] {
        EXPECT_EQ(m_waiter.OnSuspend(), zel::sOk);
        EXPECT_EQ(m_waiter.OnWakeUp(), zel::sOk);
    });
    ASSERT_TRUE(FinishesInRealTime([&] { m_result = m_waiter.WaitStopEvent(m_stop, 10 * kSecond); }));
    power.join();
    EXPECT_EQ(m_result, zel::sFalse);
}

} // namespace
