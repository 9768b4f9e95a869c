// Events, waits, callbacks and threads over the kernel's own objects.
//
// Every wait of this layer is a kernel wait on the caller's handles plus one private auto-reset
// "wake" event of the waiting thread. Around it, one process-wide mutex keeps the books the
// manual clock needs: which thread waits, until when, and whether it is still blocked. Whoever
// changes what a waiting thread should do (time moves past its deadline, a clock comes or goes,
// an event is set while a clock is installed) sets its wake event, and the thread looks again.
// The kernel decides which waiter an event releases; until a woken thread has looked, it holds
// back auto-advance ("settling") but still counts as blocked.
#include "zel/system/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../backend.h"
#include "../clock_books.h"
#include "win32_api.h"
#include "zel/system/clock.h"
#include "zel/system/error.h"
#include "zel/system/seam.h"

namespace zel::system {
namespace detail {

namespace w = win32;
using SteadyClock = std::chrono::steady_clock;

// A wait that cannot take the wake event into its set (waitAll, or already the kernel's limit of
// handles) looks at the books this often.
constexpr w::DWORD kUnwakeableSliceMs = 10;

struct ThreadState {
    ThreadId id = 0;
    w::HANDLE thread = nullptr; // this thread: target of callbacks, signalled once it has ended
    w::HANDLE wake = nullptr;   // auto-reset
    bool participant = false;   // uses the installed manual clock
    bool ended = false;

    // The wait in progress (valid while inWait).
    bool inWait = false;
    bool blocked = false;  // in the kernel wait and not yet satisfied
    bool settling = false; // woken to look again: the clock must not move meanwhile
    std::uint64_t blockSeq = 0;
    bool alertable = false;
    bool timed = false;
    bool virtualDeadline = false;
    std::uint64_t tickDeadline = 0;
    SteadyClock::time_point realDeadline;

    // Callbacks queued to this thread, by the key the kernel hands back when it runs one.
    std::uint64_t nextApc = 1;
    std::map<std::uint64_t, std::function<void()>> apcs;

    ThreadState() = default;
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;
    ~ThreadState() {
        if (thread != nullptr) w::CloseHandle(thread);
        if (wake != nullptr) w::CloseHandle(wake);
    }
};

namespace {

struct Globals {
    std::mutex mutex;
    std::condition_variable blockedChanged;
    std::unordered_map<ThreadId, std::shared_ptr<ThreadState>> threads;
    ManualClock* clock = nullptr;
    std::atomic<bool> clockInstalled{false};
    ThreadId nextId = 1;
    std::uint64_t nextBlockSeq = 1;
};

// Never destroyed: threads may still exit (and unregister) during static destruction. In static
// storage, so that unloading the library takes it along.
Globals& G() {
    alignas(Globals) static unsigned char storage[sizeof(Globals)];
    static Globals* globals = new (storage) Globals;
    return *globals;
}

// Keeps the calling thread's last error across bookkeeping that may touch it.
class PreserveLastError {
public:
    PreserveLastError() noexcept : m_error(w::GetLastError()) {}
    ~PreserveLastError() { w::SetLastError(m_error); }
    PreserveLastError(const PreserveLastError&) = delete;
    PreserveLastError& operator=(const PreserveLastError&) = delete;

private:
    w::DWORD m_error;
};

bool HasEnded(w::HANDLE thread) {
    return thread != nullptr && w::WaitForSingleObject(thread, 0) == w::kWaitObject0;
}

// Entries of threads that are gone (whether or not their thread-exit callback ran) go, with
// their handles and whatever was still queued to them.
void SweepEndedLocked(std::vector<std::function<void()>>& dropped) {
    Globals& g = G();
    for (auto it = g.threads.begin(); it != g.threads.end();) {
        ThreadState& t = *it->second;
        if (!HasEnded(t.thread)) {
            ++it;
            continue;
        }
        t.ended = true;
        t.participant = false;
        for (auto& [key, callback] : t.apcs) dropped.push_back(std::move(callback));
        t.apcs.clear();
        it = g.threads.erase(it);
    }
}

// Registers a thread; `thread` is a handle of its own that the entry keeps (may be filled later).
std::shared_ptr<ThreadState> NewThreadState(w::HANDLE thread) {
    auto state = std::make_shared<ThreadState>();
    state->wake = w::CreateEventW(nullptr, 0, 0, nullptr);
    if (state->wake == nullptr) throw std::bad_alloc();
    std::vector<std::function<void()>> dropped; // destroyed after the lock is released
    Globals& g = G();
    std::lock_guard lock(g.mutex);
    SweepEndedLocked(dropped);
    state->id = g.nextId++;
    g.threads.emplace(state->id, state);
    state->thread = thread;
    return state;
}

void MaybeAutoAdvanceLocked();

// Called with the mutex held.
void ThreadEndedLocked(ThreadState& state, std::map<std::uint64_t, std::function<void()>>& dropped) {
    if (state.ended) return;
    state.ended = true;
    state.participant = false;
    dropped.swap(state.apcs);
    MaybeAutoAdvanceLocked();
}

// The end of a thread as this layer learns it: at the end of a Thread's body, or from the
// thread-exit callback of its storage slot. The entry itself goes when the sweep sees the thread
// gone (its memory may still be in use until the thread's last instruction).
void OnThreadExit(ThreadState* state) noexcept {
    std::map<std::uint64_t, std::function<void()>> dropped; // destroyed after the lock is released
    Globals& g = G();
    std::lock_guard lock(g.mutex);
    ThreadEndedLocked(*state, dropped);
}

// The calling thread's entry lives in a fiber-local slot whose callback runs when the thread
// ends, also in a DLL that has turned off thread notifications. (C++ thread_local objects with
// destructors are not used: MinGW may free their storage before their destructors run.) Without
// fiber-local storage a plain thread-local slot serves, and the sweep alone finds ended threads.
void __stdcall OnSlotThreadExit(void* value) {
    if (value != nullptr) OnThreadExit(static_cast<ThreadState*>(value));
}

class CurrentSlot {
public:
    CurrentSlot() noexcept {
        m_flsAlloc = w::Lookup<w::FlsAllocFunction>(u"kernel32.dll", "FlsAlloc");
        m_flsGet = w::Lookup<w::FlsGetValueFunction>(u"kernel32.dll", "FlsGetValue");
        m_flsSet = w::Lookup<w::FlsSetValueFunction>(u"kernel32.dll", "FlsSetValue");
        m_flsFree = w::Lookup<w::FlsFreeFunction>(u"kernel32.dll", "FlsFree");
        m_fls = m_flsAlloc != nullptr && m_flsGet != nullptr && m_flsSet != nullptr && m_flsFree != nullptr;
        m_index = m_fls ? m_flsAlloc(&OnSlotThreadExit) : w::TlsAlloc();
        if (m_index == w::kOutOfIndexes) m_fls = false;
    }
    CurrentSlot(const CurrentSlot&) = delete;
    CurrentSlot& operator=(const CurrentSlot&) = delete;

    ThreadState* Get() const noexcept {
        PreserveLastError keep;
        if (m_index == w::kOutOfIndexes) return nullptr;
        return static_cast<ThreadState*>(m_fls ? m_flsGet(m_index) : w::TlsGetValue(m_index));
    }
    bool Set(ThreadState* state) const noexcept {
        PreserveLastError keep;
        if (m_index == w::kOutOfIndexes) return false;
        return (m_fls ? m_flsSet(m_index, state) : w::TlsSetValue(m_index, state)) != 0;
    }

    // When this layer lives in a DLL that is unloaded: freeing the slot runs its callback for
    // every thread that holds a value, so that no thread calls back into the unloaded module when
    // it ends. In the program itself the slot simply lives until the process ends.
    void Release() noexcept {
        w::HMODULE self = nullptr;
        if (!m_fls ||
            !w::GetModuleHandleExW(w::kGetModuleHandleExFromAddress | w::kGetModuleHandleExUnchangedRefcount,
                                   reinterpret_cast<const void*>(&OnSlotThreadExit), &self) ||
            self == w::GetModuleHandleW(nullptr))
            return;
        m_flsFree(m_index);
        m_index = w::kOutOfIndexes;
    }

private:
    w::FlsAllocFunction m_flsAlloc;
    w::FlsGetValueFunction m_flsGet;
    w::FlsSetValueFunction m_flsSet;
    w::FlsFreeFunction m_flsFree;
    bool m_fls;
    w::DWORD m_index;
};

// Never destroyed: threads may still wait during static destruction.
CurrentSlot& Slot() {
    alignas(CurrentSlot) static unsigned char storage[sizeof(CurrentSlot)];
    static CurrentSlot* slot = new (storage) CurrentSlot;
    return *slot;
}

struct SlotRelease {
    ~SlotRelease() { Slot().Release(); }
} g_slotRelease;

ThreadState* Current() {
    if (ThreadState* state = Slot().Get()) return state;
    PreserveLastError keep;
    w::HANDLE self = nullptr;
    if (!w::DuplicateHandle(w::GetCurrentProcess(), w::GetCurrentThread(), w::GetCurrentProcess(), &self, 0,
                            0, w::kDuplicateSameAccess))
        throw std::bad_alloc();
    std::shared_ptr<ThreadState> state;
    try {
        state = NewThreadState(self);
    } catch (...) {
        w::CloseHandle(self);
        throw;
    }
    if (!Slot().Set(state.get())) {
        std::lock_guard lock(G().mutex);
        G().threads.erase(state->id);
        throw std::bad_alloc();
    }
    return state.get(); // owned by the registry until the sweep sees the thread gone
}

// The wait is over (its deadline passed): the thread no longer counts as blocked.
void Wake(ThreadState& t) {
    t.blocked = false;
    w::SetEvent(t.wake);
}

// The thread looks again and, unless its wait turns out satisfied, blocks on.
void Nudge(ThreadState& t) {
    t.settling = true;
    w::SetEvent(t.wake);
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
        if (t.blocked && t.timed && t.virtualDeadline && t.tickDeadline <= tick) Wake(t);
    });
}

void MaybeAutoAdvanceLocked() {
    Globals& g = G();
    if (g.clock == nullptr || !ClockAccess::Auto(*g.clock)) return;
    bool any = false, allBlocked = true;
    std::uint64_t earliest = UINT64_MAX;
    ForEachThread([&](ThreadState& t) {
        if (!t.participant) return;
        if (!t.blocked && HasEnded(t.thread)) {
            t.participant = false;
            return;
        }
        any = true;
        if (!t.blocked || t.settling)
            allBlocked = false;
        else if (t.timed && t.virtualDeadline)
            earliest = std::min(earliest, t.tickDeadline);
    });
    if (!any || !allBlocked || earliest == UINT64_MAX) return;
    std::uint64_t& tick = ClockAccess::Tick(*g.clock);
    if (earliest > tick) {
        ClockAccess::Wall(*g.clock) += (earliest - tick) * 10'000;
        tick = earliest;
    }
    WakeExpiredLocked();
}

// Sets an event, with the global mutex held when a manual clock is installed: then every blocked
// waiter looks again before the clock may move, so that time cannot jump past a wait the event
// has just satisfied. (Which handles a waiter holds says too little: handles differ for one
// named event.)
bool SignalLocked(w::HANDLE event) {
    const bool ok = w::SetEvent(event) != 0;
    PreserveLastError keep;
    if (ok && G().clock != nullptr) {
        ForEachThread([](ThreadState& t) {
            if (t.blocked) Nudge(t);
        });
    }
    return ok;
}

bool SignalNative(w::HANDLE event) {
    Globals& g = G();
    if (!g.clockInstalled.load(std::memory_order_acquire)) return w::SetEvent(event) != 0;
    std::lock_guard lock(g.mutex);
    return SignalLocked(event);
}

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

w::DWORD RealRemainingMs(const ThreadState& t) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(t.realDeadline - SteadyClock::now()).count();
    if (left <= 0) return 0;
    return static_cast<w::DWORD>(std::min<long long>(left, w::kInfinite - 1));
}

// One look without blocking: a signalled handle, queued callbacks (alertable) or a timeout.
std::uint32_t Poll(std::uint32_t count, const w::HANDLE* handles, bool waitAll, bool alertable) {
    if (count == 0)
        return w::SleepEx(0, alertable) == w::kWaitIoCompletion ? kWaitIoCompletion : kWaitTimeout;
    return w::WaitForMultipleObjectsEx(count, handles, waitAll, 0, alertable);
}

// The one wait loop behind every wait of this layer (count 0: a sleep).
std::uint32_t WaitHandles(std::uint32_t count, const w::HANDLE* handles, bool waitAll, std::uint32_t ms,
                          bool alertable) {
    if (ms == 0) return Poll(count, handles, waitAll, alertable);
    ThreadState* self;
    try {
        self = Current();
    } catch (const std::bad_alloc&) {
        w::SetLastError(kErrorNotEnoughMemory);
        return kWaitFailed;
    }
    // The wait holds references of its own to the objects, so that another thread may close the
    // caller's handle meanwhile: the wait loop goes back to the kernel with them several times.
    w::HANDLE list[kMaxWaitObjects + 1];
    std::uint32_t held = 0;
    for (; held < count; ++held) {
        if (!w::DuplicateHandle(w::GetCurrentProcess(), handles[held], w::GetCurrentProcess(), &list[held], 0,
                                0, w::kDuplicateSameAccess))
            break;
    }
    if (held < count) {
        const w::DWORD error = w::GetLastError();
        for (std::uint32_t i = 0; i < held; ++i) w::CloseHandle(list[i]);
        w::SetLastError(error == kErrorSuccess ? kErrorInvalidHandle : error);
        return kWaitFailed;
    }
    list[count] = self->wake;

    Globals& g = G();
    std::unique_lock lock(g.mutex);
    self->inWait = true;
    self->alertable = alertable;
    SetDeadlineLocked(*self, ms);
    std::uint32_t result;
    w::DWORD error = 0;
    self->blocked = false;
    for (;;) {
        if (self->timed && DeadlinePassedLocked(*self)) {
            self->blocked = self->settling = false;
            lock.unlock();
            result = Poll(count, list, waitAll, alertable);
            error = w::GetLastError();
            lock.lock();
            break;
        }
        w::ResetEvent(self->wake); // wakes from here on are for this round
        const bool settled = std::exchange(self->settling, false);
        if (count != 0) {
            // A handle may have been signalled before this thread counted as blocked (then no one
            // nudged it): look before the clock may move. Not alertable: callbacks need the mutex.
            const w::DWORD ready = w::WaitForMultipleObjectsEx(count, list, waitAll, 0, false);
            if (ready < count || (ready >= w::kWaitAbandoned0 && ready < w::kWaitAbandoned0 + count) ||
                ready == w::kWaitFailed) {
                error = w::GetLastError();
                self->blocked = self->settling = false;
                result = ready;
                break;
            }
        }
        if (!self->blocked) {
            self->blocked = true;
            self->blockSeq = g.nextBlockSeq++;
            if (self->timed) g.blockedChanged.notify_all();
        } else if (settled && self->timed) {
            g.blockedChanged.notify_all(); // blocked again after a look
        }
        if (g.clock != nullptr) self->participant = true;
        MaybeAutoAdvanceLocked();
        w::DWORD kernelMs = self->timed && !self->virtualDeadline ? RealRemainingMs(*self) : w::kInfinite;
        const bool wakeable = !waitAll && count < kMaxWaitObjects;
        if (!wakeable) kernelMs = std::min(kernelMs, kUnwakeableSliceMs);
        lock.unlock();
        const w::DWORD r =
            w::WaitForMultipleObjectsEx(wakeable ? count + 1 : count, list, waitAll, kernelMs, alertable);
        error = w::GetLastError();
        lock.lock();
        if (r < count || (r >= w::kWaitAbandoned0 && r < w::kWaitAbandoned0 + count) ||
            r == w::kWaitIoCompletion || r == w::kWaitFailed) {
            self->blocked = self->settling = false;
            result = r;
            break;
        }
        // The wake event or the kernel's timeout: the books say what comes next.
    }
    self->inWait = false;
    self->timed = false;
    lock.unlock();
    for (std::uint32_t i = 0; i < count; ++i) w::CloseHandle(list[i]);
    w::SetLastError(error);
    return result;
}

// Moves running timed waits from one clock to another, keeping their remaining time.
void SwitchClockLocked(ManualClock* next) {
    Globals& g = G();
    const auto now = SteadyClock::now();
    ForEachThread([&](ThreadState& t) {
        t.participant = false;
        if (!t.inWait) return;
        if (t.timed) {
            std::uint64_t remaining;
            if (t.virtualDeadline) {
                const std::uint64_t tick = ClockAccess::Tick(*g.clock);
                remaining = t.tickDeadline > tick ? t.tickDeadline - tick : 0;
            } else {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.realDeadline - now).count();
                remaining = left > 0 ? static_cast<std::uint64_t>(left) : 0;
            }
            t.virtualDeadline = next != nullptr;
            if (next != nullptr)
                t.tickDeadline = ClockAccess::Tick(*next) + remaining;
            else
                t.realDeadline = now + std::chrono::milliseconds(remaining);
        }
        if (t.blocked) Nudge(t);
    });
    g.clock = next;
    g.clockInstalled.store(next != nullptr, std::memory_order_release);
}

w::HANDLE NativeOf(EventHandle event) { return reinterpret_cast<w::HANDLE>(event); }

void __stdcall RunApc(w::ULONG_PTR key) {
    std::function<void()> callback;
    {
        ThreadState* self = Slot().Get();
        if (self == nullptr) return;
        std::lock_guard lock(G().mutex);
        auto found = self->apcs.find(key);
        if (found == self->apcs.end()) return;
        callback = std::move(found->second);
        self->apcs.erase(found);
    }
    callback();
}

} // namespace

EventHandle CreateEventImpl(bool manualReset, bool initialState, const char16_t* name) {
    if (name != nullptr && *name == u'\0') name = nullptr;
    w::HANDLE event = w::CreateEventW(nullptr, manualReset, initialState, name);
    if (event == nullptr) return nullptr;
    if (name == nullptr || w::GetLastError() != kErrorAlreadyExists) w::SetLastError(kErrorSuccess);
    return reinterpret_cast<EventHandle>(event);
}

bool SetEventImpl(EventHandle event) {
    if (event == nullptr) {
        w::SetLastError(kErrorInvalidHandle);
        return false;
    }
    return SignalNative(NativeOf(event));
}

bool ResetEventImpl(EventHandle event) {
    if (event == nullptr) {
        w::SetLastError(kErrorInvalidHandle);
        return false;
    }
    return w::ResetEvent(NativeOf(event)) != 0;
}

void ReleaseEvent(EventHandle event) noexcept {
    if (event != nullptr) {
        PreserveLastError keep;
        w::CloseHandle(NativeOf(event));
    }
}

std::uint32_t WaitForMultipleObjectsImpl(std::uint32_t count, Event* const* events, bool waitAll,
                                         std::uint32_t ms, bool alertable) {
    EventHandle collected[kMaxWaitObjects];
    if (!CollectWaitHandles(count, events, waitAll, collected)) return kWaitFailed;
    w::HANDLE handles[kMaxWaitObjects];
    std::transform(collected, collected + count, handles, NativeOf);
    return WaitHandles(count, handles, waitAll, ms, alertable);
}

std::uint32_t SleepExImpl(std::uint32_t ms, bool alertable) {
    return WaitHandles(0, nullptr, false, ms, alertable) == kWaitIoCompletion ? kWaitIoCompletion : 0;
}

} // namespace detail

// ---- threads and callbacks ----

ThreadId CurrentThreadId() noexcept {
    try {
        return detail::Current()->id;
    } catch (...) {
        return 0;
    }
}

std::uint32_t QueueUserApc(ThreadId thread, std::function<void()> callback) {
    if (!callback) {
        SetLastError(kErrorInvalidParameter);
        return 0;
    }
    std::function<void()> refused; // destroyed after the lock is released
    std::uint32_t error = kErrorSuccess;
    {
        auto& g = detail::G();
        std::lock_guard lock(g.mutex);
        auto found = g.threads.find(thread);
        if (found == g.threads.end() || found->second->ended || detail::HasEnded(found->second->thread) ||
            found->second->thread == nullptr) {
            error = kErrorInvalidHandle;
        } else {
            detail::ThreadState& target = *found->second;
            const std::uint64_t key = target.nextApc++;
            try {
                target.apcs.emplace(key, std::move(callback));
                if (!win32::QueueUserAPC(&detail::RunApc, target.thread,
                                         static_cast<win32::ULONG_PTR>(key))) {
                    error = win32::GetLastError();
                    refused = std::move(target.apcs[key]);
                    target.apcs.erase(key);
                } else if (target.blocked && target.alertable) {
                    target.blocked = false; // the kernel wakes it to run the callback
                }
            } catch (const std::bad_alloc&) {
                error = kErrorNotEnoughMemory;
            }
        }
    }
    if (error == kErrorSuccess) return 1;
    SetLastError(error);
    return 0;
}

namespace {

struct ThreadStart {
    std::shared_ptr<detail::ThreadState> state;
    win32::HANDLE finished = nullptr; // the thread's own handle of the event
    std::function<void()> body;
    bool abandon = false;
};

win32::DWORD __stdcall ThreadMain(void* parameter) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
    if (start->abandon) return 0;
    detail::Slot().Set(start->state.get());
    start->body();
    std::shared_ptr<detail::ThreadState> state = std::move(start->state);
    const win32::HANDLE finished = start->finished;
    start.reset(); // the body and its captures are gone before anyone learns that the thread finished
    {
        // In one step, so that the clock cannot move past a timed Join in between.
        auto& g = detail::G();
        std::lock_guard lock(g.mutex);
        state->participant = false;
        detail::SignalLocked(finished);
    }
    win32::CloseHandle(finished);
    detail::OnThreadExit(state.get());
    detail::Slot().Set(nullptr);
    return 0;
}

} // namespace

struct Thread::State {
    win32::HANDLE thread = nullptr;
    std::shared_ptr<detail::ThreadState> state;
    win32::HANDLE finished = nullptr; // manual reset, set when the body and its captures are gone
    bool joined = false;

    ~State() {
        if (thread != nullptr) win32::CloseHandle(thread);
        if (finished != nullptr) win32::CloseHandle(finished);
    }
};

Thread::Thread() noexcept = default;

Thread::Thread(std::function<void()> body) {
    if (!Start(std::move(body)))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Thread::Start");
}

Thread::~Thread() {
    if (!m_state) return;
    if (!m_state->joined && m_state->thread != nullptr && m_state->state->id != CurrentThreadId())
        Join(kInfinite);
}

Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        Thread old(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

bool Thread::Start(std::function<void()> body) {
    if (m_state || !body) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    namespace w = win32;
    try {
        auto st = std::make_unique<State>();
        st->finished = w::CreateEventW(nullptr, 1, 0, nullptr);
        if (st->finished == nullptr) return false;
        auto start = std::make_unique<ThreadStart>();
        if (!w::DuplicateHandle(w::GetCurrentProcess(), st->finished, w::GetCurrentProcess(),
                                &start->finished, 0, 0, w::kDuplicateSameAccess))
            return false;
        start->body = std::move(body);
        st->state = detail::NewThreadState(nullptr);
        auto unregister = [&] {
            std::lock_guard lock(detail::G().mutex);
            detail::G().threads.erase(st->state->id);
        };
        {
            // A new thread is busy from its first instruction: under a manual clock it takes part
            // at once, so that time cannot jump past its creator's timed wait before it gets going.
            auto& g = detail::G();
            std::lock_guard lock(g.mutex);
            st->state->participant = g.clock != nullptr;
        }
        start->state = st->state;
        st->thread = w::CreateThread(nullptr, 0, &ThreadMain, start.get(), w::kCreateSuspended, nullptr);
        if (st->thread == nullptr) {
            const w::DWORD error = w::GetLastError();
            w::CloseHandle(start->finished);
            unregister();
            w::SetLastError(error);
            return false;
        }
        w::HANDLE own = nullptr;
        if (!w::DuplicateHandle(w::GetCurrentProcess(), st->thread, w::GetCurrentProcess(), &own, 0, 0,
                                w::kDuplicateSameAccess)) {
            const w::DWORD error = w::GetLastError();
            start->abandon = true;
            w::CloseHandle(start->finished);
            start.release(); // the thread frees it
            w::ResumeThread(st->thread);
            w::WaitForSingleObject(st->thread, w::kInfinite);
            unregister();
            w::SetLastError(error);
            return false;
        }
        {
            std::lock_guard lock(detail::G().mutex);
            st->state->thread = own;
        }
        start.release(); // the thread frees it
        w::ResumeThread(st->thread);
        m_state = std::move(st);
        return true;
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
    }
    return false;
}

std::uint32_t Thread::Join(std::uint32_t ms) {
    if (!m_state || m_state->state->id == CurrentThreadId()) {
        SetLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    if (m_state->joined) return kWaitObject0;
    const std::uint32_t result = detail::WaitHandles(1, &m_state->finished, false, ms, false);
    if (result == kWaitObject0) {
        win32::WaitForSingleObject(m_state->thread, win32::kInfinite);
        m_state->joined = true;
    }
    return result;
}

bool Thread::Joinable() const noexcept { return m_state && !m_state->joined; }
ThreadId Thread::Id() const noexcept { return m_state ? m_state->state->id : 0; }

// ---- locks ----

static_assert(sizeof(void*) * 6 <= 64, "CRITICAL_SECTION fits the storage");

CriticalSection::CriticalSection() noexcept { win32::InitializeCriticalSection(m_storage); }
CriticalSection::~CriticalSection() { win32::DeleteCriticalSection(m_storage); }
void CriticalSection::lock() { win32::EnterCriticalSection(m_storage); }
bool CriticalSection::try_lock() noexcept { return win32::TryEnterCriticalSection(m_storage) != 0; }
void CriticalSection::unlock() noexcept { win32::LeaveCriticalSection(m_storage); }

SrwLock::SrwLock() noexcept { win32::InitializeSRWLock(m_storage); }
SrwLock::~SrwLock() = default; // a slim lock holds no resources
void SrwLock::lock() { win32::AcquireSRWLockExclusive(m_storage); }
bool SrwLock::try_lock() noexcept { return win32::TryAcquireSRWLockExclusive(m_storage) != 0; }
void SrwLock::unlock() noexcept { win32::ReleaseSRWLockExclusive(m_storage); }
void SrwLock::lock_shared() { win32::AcquireSRWLockShared(m_storage); }
bool SrwLock::try_lock_shared() noexcept { return win32::TryAcquireSRWLockShared(m_storage) != 0; }
void SrwLock::unlock_shared() noexcept { win32::ReleaseSRWLockShared(m_storage); }

// ---- the books the manual clock reads ----

namespace detail::clock_books {

std::mutex& Mutex() noexcept { return G().mutex; }
std::condition_variable& BlockedChanged() noexcept { return G().blockedChanged; }
std::atomic<bool>& Installed() noexcept { return G().clockInstalled; }
ManualClock*& ClockLocked() noexcept { return G().clock; }

void SwitchLocked(ManualClock* next) { SwitchClockLocked(next); }
void WakeExpiredLocked() { detail::WakeExpiredLocked(); }
void AutoAdvanceLocked() { detail::MaybeAutoAdvanceLocked(); }

std::size_t BlockedTimedWaitersLocked() {
    std::size_t blocked = 0;
    // A thread that still has to look at a signal is not blocked yet.
    ForEachThread([&](ThreadState& t) { blocked += t.blocked && !t.settling && t.timed ? 1 : 0; });
    return blocked;
}

void DeadlinesLocked(std::vector<std::uint64_t>& deadlines) {
    ForEachThread([&](ThreadState& t) {
        if (t.blocked && t.timed && t.virtualDeadline) deadlines.push_back(t.tickDeadline);
    });
}

void AttachThread() {
    ThreadState* self = Current();
    std::lock_guard lock(G().mutex);
    if (G().clock != nullptr) self->participant = true;
}

void DetachThread() noexcept {
    ThreadState* self = Slot().Get();
    if (self == nullptr) return;
    std::lock_guard lock(G().mutex);
    self->participant = false;
    detail::MaybeAutoAdvanceLocked();
}

std::uint64_t RealFileTime() noexcept {
    win32::FileTime now{};
    win32::GetSystemTimeAsFileTime(&now);
    return (std::uint64_t{now.high} << 32) | now.low;
}

std::uint64_t RealTickMs() noexcept {
    static const auto tickCount64 =
        win32::Lookup<win32::GetTickCount64Function>(u"kernel32.dll", "GetTickCount64");
    return tickCount64 != nullptr ? tickCount64() : win32::GetTickCount();
}

} // namespace detail::clock_books

} // namespace zel::system
