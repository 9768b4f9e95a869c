/*
 * Exercises events, callbacks queued to threads, thread joining and locks, mostly by looking at
 * wait results. Zero timeouts probe a state without blocking. Tests that depend on who is blocked
 * install a manual clock, wait until the waiters are counted as blocked, act, and only then
 * advance virtual time to end what is left. Other threads are joined, or signal an event, before
 * the test reads what they wrote.
 */
#include "zel/system/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zel/system/clock.h"
#include "zel/system/error.h"

namespace zel::system {
namespace {

// One minute in milliseconds. Under a manual clock it passes only through Advance; elsewhere it
// bounds how long a broken wake-up can stall the test.
constexpr std::uint32_t kLong = 60'000;

// For steps that must happen without virtual time moving: a bounded real-time poll, so a broken
// wake-up fails the test instead of hanging it.
template <class P>
bool Eventually(P done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Leaves the last error as Create set it, which NamedEventIsSharedWhileOpen reads straight after
// the call.
Event MakeEvent(bool manualReset, bool initialState = false, const char16_t* name = nullptr) {
    Event e;
    EXPECT_TRUE(e.Create(manualReset, initialState, name));
    return e;
}

TEST(Event, ManualStaysSignalledAutoIsConsumed) {
    for (bool manual : {true, false}) {
        Event e = MakeEvent(manual, true);
        EXPECT_EQ(e.Wait(0), kWaitObject0) << manual;
        // The first wait uses up an auto-reset event, so the second times out. A manual-reset
        // event satisfies both.
        EXPECT_EQ(e.Wait(0), manual ? kWaitObject0 : kWaitTimeout) << manual;
        EXPECT_TRUE(e.Set());
        EXPECT_TRUE(e.Reset());
        EXPECT_EQ(e.Wait(0), kWaitTimeout) << manual;
    }
}

TEST(Event, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
    Event a = MakeEvent(false), b = MakeEvent(false), c = MakeEvent(false);
    Event* list[] = {&a, &b, &c};
    // Set in the opposite order to the list, so the result shows that position decides and not
    // which event was signalled first. Index 1 is returned first, then index 2, then nothing is
    // left.
    ASSERT_TRUE(c.Set());
    ASSERT_TRUE(b.Set());
    EXPECT_EQ(WaitForMultipleObjects(3, list, false, 0), kWaitObject0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, list, false, 0), kWaitObject0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, list, false, 0), kWaitTimeout);
}

TEST(Event, WaitAllNeedsEveryEventAndConsumesThemTogether) {
    Event a = MakeEvent(false), m = MakeEvent(true);
    Event* list[] = {&a, &m};
    ASSERT_TRUE(a.Set());
    // Only one of the two is signalled, so the wait-all times out.
    EXPECT_EQ(WaitForMultipleObjects(2, list, true, 0), kWaitTimeout);
    EXPECT_EQ(a.Wait(0), kWaitObject0); // a failed wait-all consumed nothing
    ASSERT_TRUE(a.Set());
    ASSERT_TRUE(m.Set());
    // A successful wait-all returns the base value. It consumes the auto-reset event but leaves
    // the manual-reset one signalled, as the next two waits show.
    EXPECT_EQ(WaitForMultipleObjects(2, list, true, 0), kWaitObject0);
    EXPECT_EQ(a.Wait(0), kWaitTimeout);
    EXPECT_EQ(m.Wait(0), kWaitObject0);
}

TEST(Event, BadArgumentsFailWithInvalidParameter) {
    Event valid = MakeEvent(true), invalid;
    Event* one[] = {&valid};
    Event* withNull[] = {&valid, nullptr};
    Event* withInvalid[] = {&valid, &invalid};
    Event* twice[] = {&valid, &valid};
    // All 65 entries point to a valid event, and repeats are allowed when waiting for any, so the
    // count is the only thing wrong in that case.
    std::vector<Event*> many(kMaxWaitObjects + 1, &valid);
    struct Case {
        const char* what;
        std::uint32_t count;
        Event* const* list;
        bool waitAll;
    } cases[] = {
        {"count 0", 0, one, false},
        {"count 65", kMaxWaitObjects + 1, many.data(), false},
        {"null list", 1, nullptr, false},
        {"null event", 2, withNull, false},
        {"invalid event", 2, withInvalid, false},
        {"wait-all duplicate", 2, twice, true},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.list, c.waitAll, 0), kWaitFailed) << c.what;
        EXPECT_EQ(GetLastError(), kErrorInvalidParameter) << c.what;
    }
    // An event that was never created fails a single wait and a Set too, but Set reports an
    // invalid handle instead of an invalid parameter.
    EXPECT_EQ(invalid.Wait(0), kWaitFailed);
    EXPECT_FALSE(invalid.Set());
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    ASSERT_TRUE(valid.Set());
    EXPECT_EQ(WaitForMultipleObjects(2, twice, false, 0), kWaitObject0); // waiting for any allows repeats
}

TEST(Event, NamedEventIsSharedWhileOpen) {
    Event first = MakeEvent(true, false, u"vq-test-shared");
    // Create returns true for a new event and for an existing one, so the last error is the only
    // way to tell them apart.
    EXPECT_EQ(GetLastError(), kErrorSuccess);
    Event second;
    // Asks for auto-reset and signalled, the opposite of the existing event in both respects.
    // Neither request takes effect.
    ASSERT_TRUE(second.Create(false, true, u"vq-test-shared"));
    EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
    EXPECT_EQ(second.Wait(0), kWaitTimeout); // the existing event's state and mode stay
    ASSERT_TRUE(first.Set());
    EXPECT_EQ(second.Wait(0), kWaitObject0);
    EXPECT_EQ(second.Wait(0), kWaitObject0); // still manual reset

    Event other = MakeEvent(true, false, u"vq-test-other");
    EXPECT_EQ(other.Wait(0), kWaitTimeout);

    // Both handles have to be closed before the name is free. The next Create then makes a new
    // event, which the cleared last error confirms.
    first.Close();
    second.Close();
    Event fresh = MakeEvent(false, false, u"vq-test-shared");
    EXPECT_EQ(GetLastError(), kErrorSuccess);
    EXPECT_EQ(fresh.Wait(0), kWaitTimeout);
}

TEST(Event, RealTimeoutEnds) {
    Event e = MakeEvent(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.Wait(20), kWaitTimeout);
    // Only the lower bound is checked, because a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Event, SetFromAnotherThreadWakesBlockedWaiter) {
    Event e = MakeEvent(false);
    std::uint32_t result = 0;
    Thread waiter([&] { result = e.Wait(kInfinite); });
    Sleep(10); // usually lets the waiter block first; the result is the same either way
    ASSERT_TRUE(e.Set());
    // Joining also orders the waiter's write to result before the read below, which is why a plain
    // integer is enough.
    EXPECT_EQ(waiter.Join(kLong), kWaitObject0);
    EXPECT_EQ(result, kWaitObject0);
}

// Virtual time keeps both waiters blocked until the test decides, so "exactly one" is exact.
TEST(Event, AutoResetSetOnceReleasesExactlyOneOfTwoWaiters) {
    ManualClock clock;
    // Declared after the clock, so it is destroyed before the clock it refers to.
    auto installed = clock.Install();
    Event e = MakeEvent(false);
    std::atomic<int> released{0}, timedOut{0};
    auto body = [&] { (e.Wait(kLong) == kWaitObject0 ? released : timedOut)++; };
    Thread a(body), b(body);
    // Both threads must be blocked before the event is set. Otherwise the second might not have
    // registered its deadline when the pending ones are counted.
    ASSERT_TRUE(clock.WaitForBlockedWaiters(2, kLong));
    ASSERT_TRUE(e.Set());
    EXPECT_TRUE(Eventually([&] { return released == 1; }));
    // The remaining deadline belongs to the thread that was not released. No virtual time has
    // passed, so it cannot have timed out.
    EXPECT_EQ(clock.PendingDeadlines().size(), 1u);
    // Moves exactly to the 60,000 ms deadline, which ends the second wait as a timeout and lets
    // both threads be joined.
    clock.Advance(kLong);
    EXPECT_EQ(a.Join(), kWaitObject0);
    EXPECT_EQ(b.Join(), kWaitObject0);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(timedOut, 1);
    EXPECT_EQ(e.Wait(0), kWaitTimeout);
}

TEST(Event, ClosingTheOnlyHandleDuringAWaitIsSafe) {
    // Two handles to one named event: the thread waits through the first, and the second is used
    // to signal it after the first is closed.
    Event waited = MakeEvent(true, false, u"vq-test-close"), other = MakeEvent(true, false, u"vq-test-close");
    ManualClock clock;
    auto installed = clock.Install();
    std::atomic<std::uint32_t> result{0};
    Thread waiter([&] { result = waited.Wait(kLong); });
    ASSERT_TRUE(clock.WaitForBlockedWaiters(1, kLong));
    waited.Close();
    ASSERT_TRUE(other.Set());
    // The waiter must be gone from the clock before time advances. If it were still blocked, the
    // advance would end its wait with a timeout instead.
    EXPECT_TRUE(Eventually([&] { return clock.PendingDeadlines().empty(); }));
    clock.Advance(kLong);
    EXPECT_EQ(waiter.Join(), kWaitObject0);
    EXPECT_EQ(result, kWaitObject0);
}

TEST(Apc, AlertableWaitRunsQueuedCallbacksInOrder) {
    std::vector<int> ran;
    const ThreadId self = CurrentThreadId();
    ASSERT_NE(QueueUserApc(self, [&] { ran.push_back(1); }), 0u);
    ASSERT_NE(QueueUserApc(self,
                           [&] {
                               ran.push_back(2);
                               // Queued while the callbacks are being run, and still executed in
                               // the same alertable wait, hence the result 1, 2, 3.
                               QueueUserApc(self, [&] { ran.push_back(3); });
                           }),
              0u);
    Event e = MakeEvent(true);
    EXPECT_EQ(e.Wait(0), kWaitTimeout);
    // Neither the plain wait before this nor a sleep that is not alertable touches the queue.
    EXPECT_EQ(SleepEx(0, false), 0u);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(e.Wait(0, true), kWaitIoCompletion);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    // With the queue empty, an alertable sleep simply runs out and returns 0.
    EXPECT_EQ(SleepEx(0, true), 0u);

    QueueUserApc(self, [&] { ran.push_back(4); });
    ASSERT_TRUE(e.Set());
    EXPECT_EQ(e.Wait(0, true), kWaitObject0); // a signalled event comes first
    // The callback stayed queued when the signalled event won, and this sleep picks it up.
    EXPECT_EQ(SleepEx(0, true), kWaitIoCompletion);
    EXPECT_EQ(ran.back(), 4);
}

TEST(Apc, CallbackQueuedToABlockedThreadRunsOnThatThread) {
    ManualClock clock;
    auto installed = clock.Install();
    Event never = MakeEvent(true);
    std::uint32_t result = 0;
    ThreadId ranOn = 0;
    Thread waiter([&] {
        Event* list[] = {&never};
        result = WaitForMultipleObjectsEx(1, list, false, kLong, true);
    });
    ASSERT_TRUE(clock.WaitForBlockedWaiters(1, kLong));
    // The event is never set and time stands still, so only this callback can end the wait.
    ASSERT_NE(QueueUserApc(waiter.Id(), [&] { ranOn = CurrentThreadId(); }), 0u);
    EXPECT_TRUE(Eventually([&] { return clock.PendingDeadlines().empty(); }));
    clock.Advance(kLong);
    EXPECT_EQ(waiter.Join(), kWaitObject0);
    EXPECT_EQ(result, kWaitIoCompletion);
    // The callback has to run on the waiter, not on the thread that queued it.
    EXPECT_EQ(ranOn, waiter.Id());
}

TEST(Apc, UnknownOrFinishedThreadIsRejected) {
    Thread done([] {});
    const ThreadId id = done.Id();
    ASSERT_EQ(done.Join(), kWaitObject0);
    // Zero has never named a thread, and the other id belonged to one that has ended. Both are
    // refused in the same way.
    for (ThreadId target : {ThreadId{0}, id}) {
        SetLastError(0);
        EXPECT_EQ(QueueUserApc(target, [] {}), 0u);
        EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    }
}

TEST(Thread, JoinWaitsForTheBody) {
    Event go = MakeEvent(true);
    ThreadId inside = 0;
    Thread t([&] {
        inside = CurrentThreadId();
        go.Wait(kInfinite);
    });
    EXPECT_NE(t.Id(), 0u);
    EXPECT_NE(t.Id(), CurrentThreadId());
    // The body is held at the event, so this join times out. A timed-out join leaves the thread
    // joinable for another attempt.
    EXPECT_EQ(t.Join(0), kWaitTimeout);
    EXPECT_TRUE(t.Joinable());
    ASSERT_TRUE(go.Set());
    EXPECT_EQ(t.Join(kLong), kWaitObject0);
    EXPECT_FALSE(t.Joinable());
    EXPECT_EQ(inside, t.Id());
    // Joining a finished thread again succeeds at once, whereas joining one that was never started
    // fails.
    EXPECT_EQ(t.Join(0), kWaitObject0);

    Thread none;
    SetLastError(0);
    EXPECT_EQ(none.Join(0), kWaitFailed);
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST(Thread, DestructorJoinsAndReleasesTheBody) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::atomic<bool> finished{false};
    {
        // Moving the token makes the body its sole owner. The weak pointer can therefore expire
        // only when the body itself has been destroyed, not merely when it has returned.
        Thread t([&, token = std::move(token)] {
            Sleep(5);
            finished = true;
        });
    }
    EXPECT_TRUE(finished);
    EXPECT_TRUE(watch.expired());
}

TEST(Thread, DestroyedOrJoinedOnItsOwnThread) {
    auto holder = std::make_unique<Thread>();
    Event go = MakeEvent(true), done = MakeEvent(true);
    std::uint32_t selfJoin = 0;
    ASSERT_TRUE(holder->Start([&] {
        // Holds the body back until Start has returned, so holder is not destroyed while Start is
        // still running on it.
        go.Wait(kInfinite);
        selfJoin = holder->Join(0);
        // The body goes on after its Thread object is gone and still uses its captures, so they
        // must not be owned by that object alone.
        holder.reset(); // cannot join itself: lets the thread finish on its own
        done.Set();
    }));
    ASSERT_TRUE(go.Set());
    // No Thread object is left to join. This event is what tells the test that selfJoin has been
    // written.
    EXPECT_EQ(done.Wait(kLong), kWaitObject0);
    EXPECT_EQ(selfJoin, kWaitFailed);
}

TEST(Locks, CriticalSectionIsRecursive) {
    CriticalSection cs;
    std::lock_guard outer(cs);
    {
        std::lock_guard inner(cs);
        bool other = true;
        // The attempt has to come from another thread, because the owner would succeed. The
        // temporary is joined at once, so the result is ready for the next line.
        Thread([&] { other = cs.try_lock(); }).Join();
        EXPECT_FALSE(other);
    }
    // The outer guard still holds the lock, so this succeeds as a nested acquisition and needs its
    // own unlock.
    EXPECT_TRUE(cs.try_lock());
    cs.unlock();
}

TEST(Locks, CriticalSectionIsFreeAfterAllUnlocks) {
    CriticalSection cs;
    cs.lock();
    cs.lock();
    cs.unlock();
    cs.unlock();
    bool other = false;
    Thread([&] {
        other = cs.try_lock();
        // Released on the thread that acquired it, since a critical section belongs to its owner
        // thread.
        if (other) cs.unlock();
    }).Join();
    EXPECT_TRUE(other);
}

TEST(Locks, SrwLockSharedAndExclusive) {
    SrwLock lock;
    // Runs an attempt on a fresh thread and returns its result after the join. An SRW lock is not
    // recursive, so the holding thread must not probe it. Each attempt releases what it gained
    // before its thread ends.
    auto fromOtherThread = [&](auto attempt) {
        bool got = false;
        Thread([&] { got = attempt(); }).Join();
        return got;
    };
    lock.lock_shared();
    EXPECT_TRUE(fromOtherThread([&] {
        const bool got = lock.try_lock_shared();
        if (got) lock.unlock_shared();
        return got;
    }));
    // One reader admits further readers but keeps a writer out. The exclusive lock below keeps
    // readers out as well.
    EXPECT_FALSE(fromOtherThread([&] { return lock.try_lock(); }));
    lock.unlock_shared();

    lock.lock();
    EXPECT_FALSE(fromOtherThread([&] { return lock.try_lock_shared(); }));
    lock.unlock();
    EXPECT_TRUE(fromOtherThread([&] {
        const bool got = lock.try_lock();
        if (got) lock.unlock();
        return got;
    }));
}

} // namespace
} // namespace zel::system
