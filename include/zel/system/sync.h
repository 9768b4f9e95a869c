// Events, waits, alertable callbacks, threads and locks.
#pragma once

#include "zel/rtl/language.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zel::system {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitAbandoned0 = 0x80;
inline constexpr std::uint32_t kWaitIoCompletion = 0xC0;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr std::uint32_t kMaxWaitObjects = 64;

// Opaque reference to a kernel-style event object.
struct EventObject;
using EventHandle = EventObject*;

// Owns one reference to an event object. A named event lives while any Event refers to it.
class Event {
public:
    Event() noexcept = default;
    ~Event() { Close(); }
    Event(Event&& other) noexcept : m_handle(other.m_handle) { other.m_handle = nullptr; }
    Event& operator=(Event&& other) noexcept;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Closes any event held before. A name already in use in this process opens that event
    // (its reset mode and state stay as they are) and sets last error 183; otherwise last
    // error is 0. False with the last error on failure.
    bool Create(bool manualReset, bool initialState, const char16_t* name = nullptr);
    bool IsValid() const noexcept { return m_handle != nullptr; }
    bool Set();   // false + last error 6 when not valid
    bool Reset(); // false + last error 6 when not valid
    // kWaitObject0, kWaitTimeout, kWaitIoCompletion (alertable) or kWaitFailed.
    std::uint32_t Wait(std::uint32_t ms, bool alertable = false);
    void Close() noexcept;

    EventHandle Handle() const noexcept { return m_handle; }
    // Takes over one reference (as produced by SystemApi::createEvent).
    void Attach(EventHandle handle) noexcept;

private:
    EventHandle m_handle = nullptr;
};

// Waits until any of the events is signalled (waitAll: all of them at once). Returns
// kWaitObject0 + the lowest signalled index (an auto-reset event is consumed by exactly one
// waiter), kWaitTimeout, kWaitIoCompletion when an alertable wait ran queued callbacks (queued
// callbacks run only when none of the events is signalled), or kWaitFailed with last error 87 for
// a count of 0 or above kMaxWaitObjects, a null list, a null or invalid event, or waitAll with
// the same event twice. Events are never abandoned here; the test seam can report it.
std::uint32_t WaitForMultipleObjects(std::uint32_t count, Event* const* events, bool waitAll,
                                     std::uint32_t ms);
std::uint32_t WaitForMultipleObjectsEx(std::uint32_t count, Event* const* events, bool waitAll,
                                       std::uint32_t ms, bool alertable);

// Small process-unique thread number, never 0.
using ThreadId = std::uint64_t;
ThreadId CurrentThreadId() noexcept;

// Queues a callback to a thread; it runs on that thread during its next alertable wait.
// Nonzero on success; 0 with last error 6 when the thread is unknown or has exited.
std::uint32_t QueueUserApc(ThreadId thread, std::function<void()> callback);

// 0 when the time elapsed, kWaitIoCompletion when an alertable sleep ran queued callbacks.
std::uint32_t SleepEx(std::uint32_t ms, bool alertable);
inline void Sleep(std::uint32_t ms) { SleepEx(ms, false); }

// A thread that is joined when the object goes away (detached instead when that happens on the
// thread itself, which could never finish a join).
class Thread {
public:
    Thread() noexcept;
    explicit Thread(std::function<void()> body); // throws std::system_error when it cannot start
    ~Thread();
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept; // joins the thread held before
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False with last error when the thread cannot start, or one is already held (87).
    bool Start(std::function<void()> body);
    // kWaitObject0 once the thread has finished (and is joined), kWaitTimeout, or kWaitFailed
    // with last error 87 when no thread was started or the call comes from the thread itself.
    std::uint32_t Join(std::uint32_t ms = kInfinite);
    bool Joinable() const noexcept;
    ThreadId Id() const noexcept; // 0 when none

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Recursive lock (BasicLockable / Lockable).
class CriticalSection {
public:
    CriticalSection() noexcept;
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void lock();
    bool try_lock() noexcept;
    void unlock() noexcept;

private:
    alignas(16) unsigned char m_storage[64];
};

// Slim reader/writer lock (Lockable and SharedLockable), not recursive.
class SrwLock {
public:
    SrwLock() noexcept;
    ~SrwLock();
    SrwLock(const SrwLock&) = delete;
    SrwLock& operator=(const SrwLock&) = delete;

    void lock();
    bool try_lock() noexcept;
    void unlock() noexcept;
    void lock_shared();
    bool try_lock_shared() noexcept;
    void unlock_shared() noexcept;

private:
    alignas(16) unsigned char m_storage[64];
};

} // namespace zel::system
