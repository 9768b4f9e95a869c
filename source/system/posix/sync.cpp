// Events and waits over one process-wide mutex: every event state change and every wait
// decision happens under it, so multi-event waits, auto-reset consumption and the manual clock's
// view of "who is blocked" are all consistent. Each thread sleeps on its own condition variable.
#include "zel/system/sync.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "../backend.h"
#include "../clock_books.h"
#include "zel/system/clock.h"
#include "zel/system/error.h"
#include "zel/system/seam.h"

namespace zel::system {

// Reference counted under the global mutex. Handles hold references, and so does each running
// wait, so the object outlives a close by another thread.
struct EventObject {
    int refs = 1;
    bool manualReset = false;
    bool signalled = false;
    std::u16string name; // empty: unnamed
};

namespace detail {

using SteadyClock = std::chrono::steady_clock;
// Marks a wait that no signal has satisfied yet, so it must differ from every kWaitObject0 +
// index.
constexpr std::uint32_t kNoResult = 0xFFFFFFFE;

// Shared by the registry, the thread's own holder and, for threads begun by Thread::Start, the
// Thread object. The fields are guarded by the global mutex, except that id is set once at
// registration and then read without it.
struct ThreadState {
    ThreadId id = 0;
    std::condition_variable cv;
    bool participant = false; // uses the installed manual clock

    // The wait in progress (valid while inWait).
    bool inWait = false;
    bool blocked = false; // asleep and not yet woken by anyone
    // Taken anew each time the thread falls asleep; the lowest number is served first.
    std::uint64_t blockSeq = 0;
    std::uint32_t count = 0;
    // Borrowed from the waiting call's stack frame, so it is valid only during the wait and is
    // nulled when the wait ends.
    EventObject* const* objects = nullptr;
    bool waitAll = false;
    bool alertable = false;
    bool timed = false;
    // Tells which deadline counts: tickDeadline if true, realDeadline if false. While a timed wait
    // runs, true implies that a manual clock is installed.
    bool virtualDeadline = false;
    std::uint64_t tickDeadline = 0;
    SteadyClock::time_point realDeadline;
    std::uint32_t result = kNoResult;

    // Filled by any thread under the mutex, but run only by the owning thread at the end of an
    // alertable wait.
    std::deque<std::function<void()>> apcs;
};

namespace {

struct Globals {
    std::mutex mutex;
    std::condition_variable blockedChanged;
    std::unordered_map<ThreadId, std::shared_ptr<ThreadState>> threads;
    std::map<std::u16string, EventObject*> named;
    ManualClock* clock = nullptr;
    // Mirrors clock != nullptr for readers that do not hold the mutex.
    std::atomic<bool> clockInstalled{false};
    ThreadId nextId = 1;
    std::uint64_t nextBlockSeq = 1;
};

// Never destroyed: threads may still exit (and unregister) during static destruction.
Globals& G() {
    // Placed in static storage, never destroyed: unloading the library takes it with the image.
    alignas(Globals) static unsigned char storage[sizeof(Globals)];
    static Globals* globals = new (storage) Globals;
    return *globals;
}

// Used both for a thread's first call into this layer and by Thread::Start before the new thread
// runs. Ids begin at 1, which leaves 0 free to mean no thread.
std::shared_ptr<ThreadState> NewThreadState() {
    auto state = std::make_shared<ThreadState>();
    Globals& g = G();
    std::lock_guard lock(g.mutex);
    state->id = g.nextId++;
    g.threads.emplace(state->id, state);
    return state;
}

void MaybeAutoAdvanceLocked();

// The registry's reference goes first, but the holder still owns the state, so the pointer stays
// valid. Dropped callbacks are destroyed outside the lock because their captures may call back
// into this layer, and the mutex is not recursive. The leaving thread may have been the last busy
// participant, hence the final advance.
void OnThreadExit(ThreadState* state) noexcept {
    std::deque<std::function<void()>> dropped; // destroyed after the lock is released
    Globals& g = G();
    std::lock_guard lock(g.mutex);
    g.threads.erase(state->id);
    state->participant = false;
    dropped.swap(state->apcs);
    MaybeAutoAdvanceLocked();
}

struct ThreadHolder {
    std::shared_ptr<ThreadState> state;
    ~ThreadHolder() {
        if (state) OnThreadExit(state.get());
    }
};
thread_local ThreadHolder t_holder;

// Registers the calling thread on first use, so threads not started through Thread work too. That
// first call allocates and can throw, and it takes the global mutex, so it must not be made with
// the mutex held.
ThreadState* Current() {
    if (!t_holder.state) t_holder.state = NewThreadState();
    return t_holder.state.get();
}

// Clearing blocked under the mutex both ends the sleeper's loop and removes it from the candidates
// for further signals before it has run.
void Wake(ThreadState* t) {
    t->blocked = false;
    t->cv.notify_one();
}

template <class F>
void ForEachThread(F&& f) {
    for (auto& entry : G().threads) f(*entry.second);
}

void WakeExpiredLocked() {
    Globals& g = G();
    if (g.clock == nullptr) return;
    const std::uint64_t tick = ClockAccess::Tick(*g.clock);
    ForEachThread([&](ThreadState& t) {
        // No result is stored: the woken thread sees the passed deadline itself in WaitLocked,
        // where a signalled event still takes precedence.
        if (t.blocked && t.timed && t.virtualDeadline && t.tickDeadline <= tick) Wake(&t);
    });
}

// Jumps an automatic clock to the next deadline once every participant is asleep. At tick 1000
// with sleepers due at 1200 and 1500, the tick becomes 1200 and the first one wakes; being busy
// again, it holds the clock there. A single busy participant prevents the jump, and without any
// virtual deadline there is nothing to jump to.
void MaybeAutoAdvanceLocked() {
    Globals& g = G();
    if (g.clock == nullptr || !ClockAccess::Auto(*g.clock)) return;
    bool any = false, allBlocked = true;
    std::uint64_t earliest = UINT64_MAX;
    ForEachThread([&](ThreadState& t) {
        if (!t.participant) return;
        any = true;
        if (!t.blocked)
            allBlocked = false;
        else if (t.timed && t.virtualDeadline)
            earliest = std::min(earliest, t.tickDeadline);
    });
    if (!any || !allBlocked || earliest == UINT64_MAX) return;
    std::uint64_t& tick = ClockAccess::Tick(*g.clock);
    if (earliest > tick) {
        // The wall time moves by 10'000 units per millisecond tick, so 200 ticks add 2'000'000. It
        // must be updated before tick, which is a reference into the clock and part of the
        // difference.
        ClockAccess::Wall(*g.clock) += (earliest - tick) * 10'000;
        tick = earliest;
    }
    WakeExpiredLocked();
}

bool AllSignalled(const ThreadState& t) {
    return std::all_of(t.objects, t.objects + t.count, [](const EventObject* e) { return e->signalled; });
}

// Checks the wait and consumes its auto-reset events in one step under the mutex. For a wait on
// any, the lowest signalled index wins: with only the second and third of three events set, the
// result is kWaitObject0 + 1 and the third stays set. A count of 0 is a plain sleep and is never
// satisfied.
bool TrySatisfyLocked(ThreadState& t) {
    if (t.count == 0) return false;
    if (!t.waitAll) {
        for (std::uint32_t i = 0; i < t.count; ++i) {
            EventObject* e = t.objects[i];
            if (e->signalled) {
                if (!e->manualReset) e->signalled = false;
                t.result = kWaitObject0 + i;
                return true;
            }
        }
        return false;
    }
    // Everything is checked before anything is consumed, so an unsatisfied wait for all leaves its
    // events as they were.
    if (!AllSignalled(t)) return false;
    for (std::uint32_t i = 0; i < t.count; ++i) {
        if (!t.objects[i]->manualReset) t.objects[i]->signalled = false;
    }
    t.result = kWaitObject0;
    return true;
}

bool Contains(const ThreadState& t, const EventObject* e) {
    return std::find(t.objects, t.objects + t.count, e) != t.objects + t.count;
}

// Hands a signalled event to blocked waiters, longest-blocked first, as long as it stays
// signalled: an auto-reset event releases exactly one waiter, a manual-reset one all of them.
void SignalLocked(EventObject* e) {
    e->signalled = true;
    // Ends when an auto-reset event has been consumed or no eligible sleeper is left. Each pass
    // wakes one thread and so removes it from the candidates, which bounds the loop for
    // manual-reset events.
    while (e->signalled) {
        ThreadState* next = nullptr;
        ForEachThread([&](ThreadState& t) {
            if (t.blocked && Contains(t, e) && (!t.waitAll || AllSignalled(t)) &&
                (next == nullptr || t.blockSeq < next->blockSeq))
                next = &t;
        });
        if (next == nullptr) break;
        // The signaller consumes the event on the sleeper's behalf and stores the result there, so
        // no other thread can take the event before the sleeper runs.
        TrySatisfyLocked(*next);
        Wake(next);
    }
}

// The clock is chosen when the wait begins; a later change goes through SwitchClockLocked. With ms
// 0 the deadline has passed already, so WaitLocked polls once and never sleeps.
void SetDeadlineLocked(ThreadState& t, std::uint32_t ms) {
    Globals& g = G();
    t.timed = ms != kInfinite;
    t.virtualDeadline = false;
    if (!t.timed) return;
    t.virtualDeadline = g.clock != nullptr;
    if (t.virtualDeadline)
        t.tickDeadline = ClockAccess::Tick(*g.clock) + ms;
    else
        t.realDeadline = SteadyClock::now() + std::chrono::milliseconds(ms);
}

bool DeadlinePassedLocked(const ThreadState& t) {
    if (t.virtualDeadline) return ClockAccess::Tick(*G().clock) >= t.tickDeadline;
    return SteadyClock::now() >= t.realDeadline;
}

void ReleaseLocked(EventObject* e) noexcept {
    if (--e->refs > 0) return;
    // The name leaves the map with the last reference, so a later create with that name makes a
    // new event.
    if (!e->name.empty()) G().named.erase(e->name);
    delete e;
}

// The one wait loop behind every wait of this layer. Called with the global lock held.
std::uint32_t WaitLocked(std::unique_lock<std::mutex>& lock, ThreadState& self, std::uint32_t count,
                         EventObject* const* objects, bool waitAll, std::uint32_t ms, bool alertable) {
    // The lock is held on entry and on return, but released while sleeping and while callbacks
    // run. Each pass checks for a signal, then queued callbacks, then the deadline, so a signal
    // beats a callback and a callback beats a timeout.
    Globals& g = G();
    self.inWait = true;
    self.count = count;
    self.objects = objects;
    self.waitAll = waitAll;
    self.alertable = alertable;
    self.result = kNoResult;
    SetDeadlineLocked(self, ms);
    for (std::uint32_t i = 0; i < count; ++i) ++objects[i]->refs; // a Close meanwhile cannot free them

    std::uint32_t result;
    for (;;) {
        // A result already stored by SignalLocked must be taken as it is: trying again could
        // consume a second event.
        if (self.result != kNoResult || TrySatisfyLocked(self)) {
            result = self.result;
            break;
        }
        if (alertable && !self.apcs.empty()) {
            result = kWaitIoCompletion;
            break;
        }
        if (self.timed && DeadlinePassedLocked(self)) {
            result = kWaitTimeout;
            break;
        }
        self.blocked = true;
        self.blockSeq = g.nextBlockSeq++;
        if (g.clock != nullptr) self.participant = true;
        // Announces a newly sleeping timed waiter to whoever waits for the count in
        // BlockedTimedWaitersLocked to change.
        if (self.timed) g.blockedChanged.notify_all();
        // This may reach the thread's own deadline and clear self.blocked again, in which case the
        // sleep below is skipped and the next pass reports the timeout.
        MaybeAutoAdvanceLocked();
        while (self.blocked) {
            if (self.timed && !self.virtualDeadline) {
                // Running out only ends the sleep. The top of the outer loop decides the outcome,
                // and a spurious wakeup goes back to sleep because blocked is still set.
                if (self.cv.wait_until(lock, self.realDeadline) == std::cv_status::timeout)
                    self.blocked = false;
            } else {
                self.cv.wait(lock);
            }
        }
    }

    // The wait's fields are reset before the callbacks run, since a callback may itself wait and
    // reuse this same ThreadState.
    self.inWait = false;
    self.timed = false;
    self.count = 0;
    self.objects = nullptr;
    // Reads the caller's array, as self.objects is already null. This can free an event whose
    // handle was closed during the wait.
    for (std::uint32_t i = 0; i < count; ++i) ReleaseLocked(objects[i]);

    if (result == kWaitIoCompletion) {
        // Everything queued, also by the callbacks themselves, runs before the wait returns.
        while (!self.apcs.empty()) {
            // Taken off the queue before unlocking, because the callback may queue more or drain
            // the queue in a nested alertable wait. Its captures are destroyed before the lock is
            // retaken, so their destructors may use this layer.
            std::function<void()> callback = std::move(self.apcs.front());
            self.apcs.pop_front();
            lock.unlock();
            callback();
            callback = nullptr;
            lock.lock();
        }
    }
    return result;
}

// Moves running timed waits from one clock to another, keeping their remaining time.
void SwitchClockLocked(ManualClock* next) {
    Globals& g = G();
    const auto now = SteadyClock::now();
    // A wait with 250 ms left at tick 1000 gets deadline 5250 on a new clock standing at 5000.
    // Sleepers are woken so that they choose the matching kind of sleep again and, under a manual
    // clock, rejoin its participants.
    ForEachThread([&](ThreadState& t) {
        t.participant = false;
        if (!t.inWait) return;
        if (t.timed) {
            std::uint64_t remaining;
            if (t.virtualDeadline) {
                const std::uint64_t tick = ClockAccess::Tick(*g.clock);
                remaining = t.tickDeadline > tick ? t.tickDeadline - tick : 0;
            } else {
                // Rounded up, so a wait with 0.3 ms left keeps 1 ms and does not expire early.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.realDeadline - now).count();
                remaining = left > 0 ? static_cast<std::uint64_t>(left) : 0;
            }
            t.virtualDeadline = next != nullptr;
            if (next != nullptr)
                t.tickDeadline = ClockAccess::Tick(*next) + remaining;
            else
                t.realDeadline = now + std::chrono::milliseconds(remaining);
        }
        if (t.blocked) Wake(&t);
    });
    // Replaced only after the loop, which still reads the old clock's tick to work out the
    // remaining time.
    g.clock = next;
    g.clockInstalled.store(next != nullptr, std::memory_order_release);
}

} // namespace

// A null or empty name makes an unnamed event. If the name exists, the existing event is returned
// with one more reference, its state and reset mode unchanged and both flags ignored. The last
// error tells the two successes apart: kErrorAlreadyExists or kErrorSuccess.
EventHandle CreateEventImpl(bool manualReset, bool initialState, const char16_t* name) {
    try {
        std::u16string key = name != nullptr ? std::u16string(name) : std::u16string();
        Globals& g = G();
        std::lock_guard lock(g.mutex);
        if (!key.empty()) {
            auto found = g.named.find(key);
            if (found != g.named.end()) {
                ++found->second->refs;
                SetLastError(kErrorAlreadyExists);
                return found->second;
            }
        }
        auto* e = new EventObject;
        e->manualReset = manualReset;
        e->signalled = initialState;
        if (!key.empty()) {
            try {
                // The event keeps its own copy of the name so that ReleaseLocked can find the map
                // entry.
                e->name = key;
                g.named.emplace(std::move(key), e);
            } catch (...) {
                delete e;
                throw;
            }
        }
        SetLastError(kErrorSuccess);
        return e;
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
}

bool SetEventImpl(EventHandle event) {
    if (event == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    std::lock_guard lock(G().mutex);
    SignalLocked(event);
    return true;
}

bool ResetEventImpl(EventHandle event) {
    if (event == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    std::lock_guard lock(G().mutex);
    // Waits that SignalLocked has already satisfied keep their result, even if their threads have
    // not run yet.
    event->signalled = false;
    return true;
}

void ReleaseEvent(EventHandle event) noexcept {
    if (event == nullptr) return;
    std::lock_guard lock(G().mutex);
    ReleaseLocked(event);
}

std::uint32_t WaitForMultipleObjectsImpl(std::uint32_t count, Event* const* events, bool waitAll,
                                         std::uint32_t ms, bool alertable) {
    // Lives in this frame for the whole wait, which is why ThreadState can hold a bare pointer to
    // it.
    EventObject* objects[kMaxWaitObjects];
    if (!CollectWaitHandles(count, events, waitAll, objects)) return kWaitFailed;
    ThreadState* self;
    try {
        self = Current();
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return kWaitFailed;
    }
    std::unique_lock lock(G().mutex);
    return WaitLocked(lock, *self, count, objects, waitAll, ms, alertable);
}

// A sleep is a wait on no objects: it ends by timeout or, if alertable, by a queued callback. An
// infinite sleep that is not alertable never returns. The result 0 also covers a failure to
// register the thread.
std::uint32_t SleepExImpl(std::uint32_t ms, bool alertable) {
    ThreadState* self;
    try {
        self = Current();
    } catch (const std::bad_alloc&) {
        return 0;
    }
    std::unique_lock lock(G().mutex);
    return WaitLocked(lock, *self, 0, nullptr, false, ms, alertable) == kWaitIoCompletion ? kWaitIoCompletion
                                                                                          : 0;
}

} // namespace detail

// ---- threads and callbacks ----

ThreadId CurrentThreadId() noexcept {
    // May register the thread; 0 means that this failed.
    try {
        return detail::Current()->id;
    } catch (...) {
        return 0;
    }
}

// Returns 1 once queued and 0 on failure. The callback runs on the target thread, and only in an
// alertable wait; what is still queued when that thread exits is destroyed without running.
std::uint32_t QueueUserApc(ThreadId thread, std::function<void()> callback) {
    if (!callback) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    auto& g = detail::G();
    std::lock_guard lock(g.mutex);
    auto found = g.threads.find(thread);
    if (found == g.threads.end()) {
        SetLastError(kErrorInvalidHandle);
        return 0;
    }
    detail::ThreadState& target = *found->second;
    try {
        target.apcs.push_back(std::move(callback));
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return 0;
    }
    // A sleeper that is not alertable is left alone and keeps the callback queued. An alertable
    // one finds it in its own queue on the next pass.
    if (target.blocked && target.alertable) detail::Wake(&target);
    return 1;
}

struct Thread::State {
    std::thread thread;
    std::shared_ptr<detail::ThreadState> state;
    EventHandle finished = nullptr; // manual reset, set when the body and its captures are gone
    bool joined = false;
};

Thread::Thread() noexcept = default;

Thread::Thread(std::function<void()> body) {
    if (!Start(std::move(body)))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Thread::Start");
}

// Blocks until the body has finished, unless the object is destroyed on its own thread; joining
// there would wait for itself, so the thread is detached. The running thread holds its own
// reference to finished, so releasing this one is harmless to it.
Thread::~Thread() {
    if (!m_state) return;
    if (!m_state->joined && m_state->thread.joinable()) {
        if (m_state->state->id == CurrentThreadId())
            m_state->thread.detach();
        else
            Join(kInfinite);
    }
    detail::ReleaseEvent(m_state->finished);
}

Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // The previous thread moves into a local whose destructor joins it, so the assignment can
        // block until that thread ends.
        Thread old(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

// One object starts at most one thread by itself: the state stays after a join, so a second Start
// is refused.
bool Thread::Start(std::function<void()> body) {
    if (m_state || !body) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    try {
        auto st = std::make_unique<State>();
        st->finished = detail::CreateEventImpl(true, false, nullptr);
        if (st->finished == nullptr) return false;
        // Registered before launch, so Id() is valid and callbacks can be queued as soon as Start
        // returns.
        st->state = detail::NewThreadState();
        {
            // A new thread is busy from its first instruction: under a manual clock it takes part
            // at once, so that time cannot jump past its creator's timed wait before it gets going.
            auto& g = detail::G();
            std::lock_guard lock(g.mutex);
            st->state->participant = g.clock != nullptr;
            ++st->finished->refs; // the thread's own reference
        }
        auto run = [state = st->state, finished = st->finished, body = std::move(body)]() mutable {
            // Adopts the prepared state; otherwise the first call to Current() would register this
            // thread a second time under another id.
            detail::t_holder.state = state;
            body();
            // The captures are destroyed before finished is signalled, so whoever joins can rely
            // on them being gone.
            body = nullptr;
            auto& g = detail::G();
            std::lock_guard lock(g.mutex);
            state->participant = false;
            // Signalled before the clock may advance: a joiner woken here counts as busy, so if it
            // is a participant, time cannot jump past its other work.
            detail::SignalLocked(finished);
            detail::ReleaseLocked(finished);
            detail::MaybeAutoAdvanceLocked();
        };
        try {
            st->thread = std::thread(std::move(run));
        } catch (...) {
            detail::ReleaseEvent(st->finished); // the thread's reference
            std::lock_guard lock(detail::G().mutex);
            // No thread will run to unregister this state, and a participant left in the registry
            // that never blocks would stop the automatic clock for good.
            detail::G().threads.erase(st->state->id);
            throw;
        }
        m_state = std::move(st);
        return true;
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
    } catch (const std::system_error&) {
        SetLastError(kErrorNotEnoughMemory);
    }
    return false;
}

// Waits on finished through WaitLocked, not on std::thread directly, so that timeouts and the
// manual clock apply. Joining from the thread itself or without a started thread fails; a repeated
// join succeeds at once, and after a timeout Join may be called again.
std::uint32_t Thread::Join(std::uint32_t ms) {
    if (!m_state || m_state->state->id == CurrentThreadId()) {
        SetLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    if (m_state->joined) return kWaitObject0;
    detail::ThreadState* self;
    try {
        self = detail::Current();
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return kWaitFailed;
    }
    EventObject* objects[1] = {m_state->finished};
    std::uint32_t result;
    {
        std::unique_lock lock(detail::G().mutex);
        result = detail::WaitLocked(lock, *self, 1, objects, false, ms, false);
    }
    if (result == kWaitObject0) {
        // The body is already done, so this waits only for the rest of the thread's exit,
        // including its thread-local destructors.
        m_state->thread.join();
        m_state->joined = true;
    }
    return result;
}

// Stays true after the body has ended, until a Join succeeds.
bool Thread::Joinable() const noexcept { return m_state && !m_state->joined; }
ThreadId Thread::Id() const noexcept { return m_state ? m_state->state->id : 0; }

// ---- locks ----

namespace {
// Views the raw storage as the object that the constructor placed in it; valid only between that
// construction and the explicit destructor call.
template <class T, class Storage>
T& As(Storage& storage) {
    static_assert(sizeof(T) <= sizeof(Storage) && alignof(T) <= 16);
    return *std::launder(reinterpret_cast<T*>(&storage));
}
} // namespace

// The owning thread may lock again and must then unlock as many times.
CriticalSection::CriticalSection() noexcept { new (&m_storage) std::recursive_mutex; }
CriticalSection::~CriticalSection() { As<std::recursive_mutex>(m_storage).~recursive_mutex(); }
void CriticalSection::lock() { As<std::recursive_mutex>(m_storage).lock(); }
bool CriticalSection::try_lock() noexcept { return As<std::recursive_mutex>(m_storage).try_lock(); }
void CriticalSection::unlock() noexcept { As<std::recursive_mutex>(m_storage).unlock(); }

// Unlike CriticalSection this is not recursive: a thread must not lock it again, in either mode,
// while holding it.
SrwLock::SrwLock() noexcept { new (&m_storage) std::shared_mutex; }
SrwLock::~SrwLock() { As<std::shared_mutex>(m_storage).~shared_mutex(); }
void SrwLock::lock() { As<std::shared_mutex>(m_storage).lock(); }
bool SrwLock::try_lock() noexcept { return As<std::shared_mutex>(m_storage).try_lock(); }
void SrwLock::unlock() noexcept { As<std::shared_mutex>(m_storage).unlock(); }
void SrwLock::lock_shared() { As<std::shared_mutex>(m_storage).lock_shared(); }
bool SrwLock::try_lock_shared() noexcept { return As<std::shared_mutex>(m_storage).try_lock_shared(); }
void SrwLock::unlock_shared() noexcept { As<std::shared_mutex>(m_storage).unlock_shared(); }

// ---- the books the manual clock reads ----

namespace detail::clock_books {

std::mutex& Mutex() noexcept { return G().mutex; }
std::condition_variable& BlockedChanged() noexcept { return G().blockedChanged; }
std::atomic<bool>& Installed() noexcept { return G().clockInstalled; }
// Hands out the pointer itself, to be used with Mutex() held. Replacing the clock belongs to
// SwitchLocked, which also converts running deadlines and updates Installed().
ManualClock*& ClockLocked() noexcept { return G().clock; }

void SwitchLocked(ManualClock* next) { SwitchClockLocked(next); }
// The qualification is needed: the plain name would find this function and recurse.
void WakeExpiredLocked() { detail::WakeExpiredLocked(); }
void AutoAdvanceLocked() { detail::MaybeAutoAdvanceLocked(); }

// Counts sleepers with real and virtual deadlines alike.
std::size_t BlockedTimedWaitersLocked() {
    std::size_t blocked = 0;
    ForEachThread([&](ThreadState& t) { blocked += t.blocked && t.timed ? 1 : 0; });
    return blocked;
}

// Appends in registry order without clearing, sorting or removing duplicates.
void DeadlinesLocked(std::vector<std::uint64_t>& deadlines) {
    ForEachThread([&](ThreadState& t) {
        if (t.blocked && t.timed && t.virtualDeadline) deadlines.push_back(t.tickDeadline);
    });
}

// An attached thread that is not asleep holds an automatic clock still. Without an installed clock
// this only registers the thread.
void AttachThread() {
    ThreadState* self = Current();
    std::lock_guard lock(G().mutex);
    if (G().clock != nullptr) self->participant = true;
}

void DetachThread() noexcept {
    // A thread that was never registered has nothing to detach, and registering it here could
    // throw.
    if (!t_holder.state) return;
    std::lock_guard lock(G().mutex);
    t_holder.state->participant = false;
    detail::MaybeAutoAdvanceLocked();
}

std::uint64_t RealFileTime() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    constexpr std::uint64_t k1601To1970 = 116'444'736'000'000'000ull;
    // Counts 100 ns units since 1601: one second and 500 ns after the 1970 epoch give the offset
    // plus 10'000'005.
    return k1601To1970 + static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

// Based on the steady clock, so changes to the wall time do not affect it; its epoch is
// unspecified, so only differences carry meaning.
std::uint64_t RealTickMs() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(detail::SteadyClock::now().time_since_epoch())
            .count());
}

} // namespace detail::clock_books

} // namespace zel::system
