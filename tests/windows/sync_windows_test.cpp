// Events, waits and callbacks as Windows objects: what other Windows code sees of them, and the
// manual clock over kernel waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "source/system/win32/win32_api.h"
#include "zel/system/clock.h"
#include "zel/system/error.h"
#include "zel/system/sync.h"

namespace zel::system {
namespace {

namespace w = win32;

constexpr std::uint32_t kHourMs = 3'600'000;
constexpr std::uint32_t kRealLimitMs = 10'000;

std::u16string UniqueName(const char* what) {
    const std::string name =
        std::string("vq-windows-") + what + "-" + std::to_string(w::GetCurrentThreadId());
    return std::u16string(name.begin(), name.end());
}

// Runs body on a plain thread that takes no part in the clock; false when it does not finish in
// kRealLimitMs of real time.
template <class F>
bool FinishesInRealTime(F body) {
    std::packaged_task<void()> task(std::move(body));
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool finished = done.wait_for(std::chrono::milliseconds(kRealLimitMs)) == std::future_status::ready;
    if (finished)
        runner.join();
    else
        runner.detach();
    return finished;
}

TEST(WindowsEvent, NamedEventIsOneKernelObjectForEveryOpener) {
    const std::u16string name = UniqueName("named");
    Event first;
    ASSERT_TRUE(first.Create(true, false, name.c_str()));
    EXPECT_EQ(GetLastError(), kErrorSuccess);
    Event second;
    ASSERT_TRUE(second.Create(false, true, name.c_str())); // opens: mode and state stay the first's
    EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
    EXPECT_EQ(first.Wait(0), kWaitTimeout);

    // Code outside the layer opens the same object by name and sees what the layer does.
    const w::HANDLE native = w::CreateEventW(nullptr, 0, 0, name.c_str());
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(w::GetLastError(), kErrorAlreadyExists);
    ASSERT_TRUE(second.Set());
    EXPECT_EQ(w::WaitForSingleObject(native, 0), w::kWaitObject0);
    EXPECT_EQ(w::WaitForSingleObject(native, 0), w::kWaitObject0); // manual reset, as created first
    ASSERT_TRUE(w::ResetEvent(native));
    EXPECT_EQ(first.Wait(0), kWaitTimeout);
    ASSERT_TRUE(w::SetEvent(native));
    EXPECT_EQ(first.Wait(0), kWaitObject0);
    w::CloseHandle(native);
}

void __stdcall CountCall(w::ULONG_PTR counter) { ++*reinterpret_cast<std::atomic<int>*>(counter); }

TEST(WindowsEvent, CallbacksQueuedByWindowsEndAnAlertableWait) {
    // The service control manager delivers its notifications this way: a kernel APC, not one of
    // the layer's callbacks.
    Event never;
    ASSERT_TRUE(never.Create(true, false));
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> result{0};
    std::atomic<bool> waiting{false};
    w::HANDLE thread = nullptr;
    Thread waiter([&] {
        ASSERT_TRUE(w::DuplicateHandle(w::GetCurrentProcess(), w::GetCurrentThread(), w::GetCurrentProcess(),
                                       &thread, 0, 0, w::kDuplicateSameAccess));
        waiting = true;
        result = never.Wait(kRealLimitMs, true);
    });
    while (!waiting) std::this_thread::yield();
    ASSERT_NE(w::QueueUserAPC(&CountCall, thread, reinterpret_cast<w::ULONG_PTR>(&calls)), 0u);
    EXPECT_EQ(waiter.Join(kRealLimitMs), kWaitObject0);
    EXPECT_EQ(result, kWaitIoCompletion);
    EXPECT_EQ(calls, 1);
    w::CloseHandle(thread);

    // A wait that is not alertable leaves the callback queued until one is.
    ASSERT_TRUE(w::DuplicateHandle(w::GetCurrentProcess(), w::GetCurrentThread(), w::GetCurrentProcess(),
                                   &thread, 0, 0, w::kDuplicateSameAccess));
    ASSERT_NE(w::QueueUserAPC(&CountCall, thread, reinterpret_cast<w::ULONG_PTR>(&calls)), 0u);
    ASSERT_TRUE(never.Set());
    EXPECT_EQ(never.Wait(kRealLimitMs, false), kWaitObject0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(SleepEx(0, true), kWaitIoCompletion);
    EXPECT_EQ(calls, 2);
    w::CloseHandle(thread);
}

TEST(WindowsClock, EventSetThroughAnotherHandleStopsTheClockForItsWaiter) {
    ManualClock clock;
    auto installed = clock.Install();
    clock.SetAutoAdvance(true);
    ManualClock::Attach(); // this thread is busy: time must not run past the wait
    const std::u16string name = UniqueName("clock");
    Event waited, other;
    ASSERT_TRUE(waited.Create(false, false, name.c_str()));
    ASSERT_TRUE(other.Create(false, false, name.c_str()));
    const std::uint64_t start = clock.TickMs();
    std::atomic<std::uint32_t> result{0};
    Thread run([&] { result = waited.Wait(kHourMs); });
    ASSERT_TRUE(clock.WaitForBlockedWaiters(1, kRealLimitMs));
    ASSERT_TRUE(other.Set());
    ManualClock::Detach(); // only the waiter is left: a missed wake-up would jump an hour
    EXPECT_TRUE(FinishesInRealTime([&] { run.Join(); }));
    EXPECT_EQ(result, kWaitObject0);
    EXPECT_EQ(clock.TickMs(), start);
}

TEST(WindowsClock, WaitAllOnVirtualTime) {
    ManualClock clock;
    auto installed = clock.Install();
    Event a, b;
    ASSERT_TRUE(a.Create(false, false));
    ASSERT_TRUE(b.Create(true, false));
    Event* both[] = {&a, &b};
    constexpr std::uint32_t kNone = 0xDEAD;
    std::atomic<std::uint32_t> result{kNone};

    Thread first([&] { result = WaitForMultipleObjects(2, both, true, kHourMs); });
    ASSERT_TRUE(clock.WaitForBlockedWaiters(1, kRealLimitMs));
    ASSERT_TRUE(a.Set());
    clock.Advance(kHourMs - 1);                                 // one of two, and not yet the deadline
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // a few rounds of the waitAll look
    EXPECT_EQ(result, kNone);
    EXPECT_EQ(clock.PendingDeadlines().size(), 1u);
    ASSERT_TRUE(b.Set());
    EXPECT_EQ(first.Join(kRealLimitMs), kWaitObject0);
    EXPECT_EQ(result, kWaitObject0);
    EXPECT_EQ(a.Wait(0), kWaitTimeout); // consumed together with b

    ASSERT_TRUE(b.Reset());
    ASSERT_TRUE(a.Set());
    Thread second([&] { result = WaitForMultipleObjects(2, both, true, kHourMs); });
    ASSERT_TRUE(clock.WaitForBlockedWaiters(1, kRealLimitMs));
    clock.Advance(kHourMs);
    EXPECT_EQ(second.Join(kRealLimitMs), kWaitObject0);
    EXPECT_EQ(result, kWaitTimeout);
    EXPECT_EQ(a.Wait(0), kWaitObject0); // a timed-out wait consumes nothing
}

TEST(WindowsEvent, WaitOnAsManyEventsAsTheKernelTakes) {
    // The layer's own wake-up event does not fit beside 64 of the caller's.
    Event events[kMaxWaitObjects];
    Event* list[kMaxWaitObjects];
    for (std::uint32_t i = 0; i < kMaxWaitObjects; ++i) {
        ASSERT_TRUE(events[i].Create(false, false));
        list[i] = &events[i];
    }
    EXPECT_EQ(WaitForMultipleObjects(kMaxWaitObjects, list, false, 20), kWaitTimeout);
    std::atomic<std::uint32_t> result{0};
    Thread waiter([&] { result = WaitForMultipleObjects(kMaxWaitObjects, list, false, kRealLimitMs); });
    ASSERT_TRUE(events[kMaxWaitObjects - 1].Set());
    EXPECT_EQ(waiter.Join(kRealLimitMs), kWaitObject0);
    EXPECT_EQ(result, kWaitObject0 + kMaxWaitObjects - 1);
}

TEST(WindowsClock, HostThreadThatEndsWithoutDetachingDoesNotHoldTheClockBack) {
    ManualClock clock;
    auto installed = clock.Install();
    clock.SetAutoAdvance(true);
    // A host thread, not one of the layer's: its end is learnt without a Detach.
    std::thread([] { ManualClock::Attach(); }).join();
    std::uint32_t slept = 1;
    EXPECT_TRUE(FinishesInRealTime([&] { slept = SleepEx(kHourMs, false); }));
    EXPECT_EQ(slept, 0u);
}

} // namespace
} // namespace zel::system
