#include "host/core/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zel/rtl/result.h"
#include "zel/system/clock.h"
#include "zel/system/error.h"
#include "zel/system/sync.h"

namespace vq::host {

namespace {

using zel::system::Event;
using zel::system::ThreadId;

zel::result_t LastErrorResult() {
    const std::uint32_t error = zel::system::GetLastError();
    return error == 0 ? zel::eUnexpected : zel::ResultFromWin32Error(error);
}

// One AddTask or AddPeriodicTask call. Guarded by Core::mutex.
struct Entry {
    zel::IRunnable* key = nullptr; // the task, also once the pool has let go of it
    zel::ComPtr<zel::IRunnable> task;
    std::uint32_t periodMs = 0; // 0: one-shot
    std::uint64_t dueTick = 0;  // periodic: tick of the next run
    bool queued = false;
    bool running = false;
    bool removed = false;
    ThreadId runner = 0;
    // Created by a RemoveTask that has to wait for the run in progress; set when the run ends.
    std::shared_ptr<Event> runEnded;
};

using EntryPtr = std::shared_ptr<Entry>;

} // namespace

struct ThreadPool::Core {
    std::mutex mutex;
    bool stopping = false;
    std::deque<EntryPtr> queue;
    std::unordered_multimap<zel::IRunnable*, EntryPtr> entries; // every live entry
    std::vector<EntryPtr> periodic;                             // the live periodic entries
    std::vector<EntryPtr> current;                              // per worker: the entry it runs
    std::atomic<std::uint32_t> removalsWaiting{0};

    Event stopEvent;  // manual reset: the pool is going away
    Event workEvent;  // auto reset: the queue may hold work for one more worker
    Event timerEvent; // auto reset: the schedule changed
    std::vector<zel::system::Thread> workers;
    zel::system::Thread timer;

    bool CreateEvents() {
        return stopEvent.Create(true, false) && workEvent.Create(false, false) &&
               timerEvent.Create(false, false);
    }

    zel::result_t Add(zel::IRunnable* task, std::uint32_t periodMs) {
        if (task == nullptr) return zel::eInvalidArgument;
        EntryPtr entry; // when refused, released after the lock
        try {
            entry = std::make_shared<Entry>();
            entry->key = task;
            entry->task = zel::ComPtr<zel::IRunnable>(task);
            entry->periodMs = periodMs;
            std::lock_guard lock(mutex);
            if (stopping) return zel::eInvalidState;
            // Room first, so that a failed allocation leaves nothing half-registered.
            if (periodMs == 0)
                queue.push_back(nullptr);
            else
                periodic.push_back(nullptr);
            try {
                entries.emplace(task, entry);
            } catch (const std::bad_alloc&) {
                if (periodMs == 0)
                    queue.pop_back();
                else
                    periodic.pop_back();
                throw;
            }
            if (periodMs == 0) {
                queue.back() = entry;
                entry->queued = true;
                workEvent.Set();
            } else {
                entry->dueTick = zel::system::GetTickCount64() + periodMs;
                periodic.back() = entry;
                timerEvent.Set();
            }
            return zel::sOk;
        } catch (const std::bad_alloc&) {
            return zel::eOutOfMemory;
        }
    }

    // An event that is set once the run of `entry` in progress ends, or null (result set).
    std::shared_ptr<Event> RunEndedEvent(Entry& entry, zel::result_t& result) {
        if (!entry.runEnded) {
            try {
                auto event = std::make_shared<Event>();
                if (!event->Create(true, false)) {
                    result = LastErrorResult();
                    return nullptr;
                }
                entry.runEnded = std::move(event);
            } catch (const std::bad_alloc&) {
                result = zel::eOutOfMemory;
                return nullptr;
            }
        }
        return entry.runEnded;
    }

    zel::result_t Remove(zel::IRunnable* task) {
        if (task == nullptr) return zel::eInvalidArgument;
        std::vector<EntryPtr> removed;             // released after the lock
        std::vector<std::shared_ptr<Event>> waits; // runs in progress on other threads
        const ThreadId self = zel::system::CurrentThreadId();
        zel::result_t result = zel::sOk;
        {
            std::lock_guard lock(mutex);
            auto [first, last] = entries.equal_range(task);
            try {
                for (auto it = first; it != last; ++it) removed.push_back(it->second);
                waits.reserve(current.size());
            } catch (const std::bad_alloc&) {
                return zel::eOutOfMemory;
            }
            if (removed.empty()) result = zel::eNotFound;
            entries.erase(first, last);
            for (const EntryPtr& entry : removed) {
                entry->removed = true;
                if (entry->queued) {
                    queue.erase(std::find(queue.begin(), queue.end(), entry));
                    entry->queued = false;
                }
                if (entry->periodMs != 0) periodic.erase(std::find(periodic.begin(), periodic.end(), entry));
            }
            // Runs of this task on other threads, also those of entries an earlier or concurrent
            // RemoveTask has already taken out.
            for (const EntryPtr& entry : current) {
                if (!entry || entry->key != task || entry->runner == self) continue;
                if (auto event = RunEndedEvent(*entry, result)) waits.push_back(std::move(event));
            }
        }
        if (waits.empty()) return result;
        removalsWaiting.fetch_add(1);
        for (const auto& event : waits) event->Wait(zel::system::kInfinite);
        removalsWaiting.fetch_sub(1);
        return result;
    }

    void WorkerLoop(std::size_t index) {
        Event* events[] = {&stopEvent, &workEvent};
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (queue.empty()) {
                lock.unlock();
                zel::system::WaitForMultipleObjects(2, events, false, zel::system::kInfinite);
                lock.lock();
                continue;
            }
            EntryPtr entry = std::move(queue.front());
            queue.pop_front();
            if (!queue.empty()) workEvent.Set(); // wake the next idle worker
            entry->queued = false;
            entry->running = true;
            entry->runner = zel::system::CurrentThreadId();
            current[index] = entry;
            lock.unlock();

            try {
                entry->task->Run(); // the result is the task's own business
            } catch (...) {
                // A task that lets an exception out must not take the pool thread down.
            }

            lock.lock();
            current[index] = nullptr;
            entry->running = false;
            entry->runner = 0;
            if (entry->periodMs == 0 && !entry->removed) {
                entry->removed = true;
                auto [first, last] = entries.equal_range(entry->key);
                for (auto it = first; it != last; ++it) {
                    if (it->second == entry) {
                        entries.erase(it);
                        break;
                    }
                }
            }
            // A task that is gone from the pool loses the pool's reference before a waiting
            // RemoveTask returns: its caller may then unload the code behind it. The release
            // happens outside the lock, as it may run code that calls back into the pool.
            zel::ComPtr<zel::IRunnable> released;
            std::shared_ptr<Event> runEnded = std::move(entry->runEnded);
            if (entry->removed) released = std::move(entry->task);
            entry.reset();
            lock.unlock();
            released = nullptr;
            if (runEnded) runEnded->Set();
            runEnded.reset();
            lock.lock();
        }
    }

    void TimerLoop() {
        Event* events[] = {&stopEvent, &timerEvent};
        std::unique_lock lock(mutex);
        while (!stopping) {
            const std::uint64_t now = zel::system::GetTickCount64();
            std::uint64_t next = UINT64_MAX;
            bool queuedAny = false;
            for (const EntryPtr& entry : periodic) {
                if (entry->dueTick <= now) {
                    if (!entry->queued && !entry->running) {
                        try {
                            queue.push_back(entry);
                            entry->queued = true;
                            queuedAny = true;
                        } catch (const std::bad_alloc&) {
                            // Out of memory: this tick is skipped like a busy one.
                        }
                    }
                    entry->dueTick += entry->periodMs;
                    if (entry->dueTick <= now) entry->dueTick = now + entry->periodMs; // no catch-up burst
                }
                next = std::min(next, entry->dueTick);
            }
            if (queuedAny) workEvent.Set();
            std::uint32_t timeout = zel::system::kInfinite;
            if (next != UINT64_MAX)
                timeout = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(next - now, zel::system::kInfinite - 1));
            lock.unlock();
            zel::system::WaitForMultipleObjects(2, events, false, timeout);
            lock.lock();
        }
    }

    // Stops and joins every thread but the calling one, then releases the tasks.
    void Shutdown() {
        std::deque<EntryPtr> queued;
        std::unordered_multimap<zel::IRunnable*, EntryPtr> all;
        std::vector<EntryPtr> scheduled;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            queued.swap(queue);
            all.swap(entries);
            scheduled.swap(periodic);
            for (auto& [task, entry] : all) {
                entry->removed = true;
                entry->queued = false;
            }
        }
        stopEvent.Set();
        const ThreadId self = zel::system::CurrentThreadId();
        auto join = [self](zel::system::Thread& thread) {
            if (thread.Joinable() && thread.Id() != self) thread.Join(zel::system::kInfinite);
        };
        for (auto& worker : workers) join(worker);
        join(timer);
        // The thread that runs this (if a pool thread) is left in `workers` and detaches when the
        // core goes away after its loop ends.
    }
};

ThreadPool::ThreadPool(std::shared_ptr<Core> core) noexcept : m_core(std::move(core)) {}

ThreadPool::~ThreadPool() { m_core->Shutdown(); }

zel::ComPtr<ThreadPool> ThreadPool::Create(std::uint32_t threads, zel::result_t* result) {
    zel::result_t ignored;
    if (result == nullptr) result = &ignored;
    if (threads == 0 || threads > kMaxThreads) {
        *result = zel::eInvalidArgument;
        return {};
    }
    try {
        auto core = std::make_shared<Core>();
        if (!core->CreateEvents()) {
            *result = LastErrorResult();
            return {};
        }
        // The pool object owns the core; the threads share it so that a pool released on one of
        // its own threads stays valid until that thread leaves its loop.
        zel::ComPtr<ThreadPool> pool(new ThreadPool(core));
        core->workers.resize(threads);
        core->current.resize(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            if (!core->workers[i].Start([core, i] { core->WorkerLoop(i); })) {
                *result = LastErrorResult();
                return {}; // the pool's destructor stops the threads already started
            }
        }
        if (!core->timer.Start([core] { core->TimerLoop(); })) {
            *result = LastErrorResult();
            return {};
        }
        *result = zel::sOk;
        return pool;
    } catch (const std::bad_alloc&) {
        *result = zel::eOutOfMemory;
        return {};
    }
}

zel::result_t ZEL_CALL ThreadPool::AddTask(zel::IRunnable* task, void* /*reserved*/) {
    return m_core->Add(task, 0);
}

zel::result_t ZEL_CALL ThreadPool::AddPeriodicTask(zel::IRunnable* task, std::uint32_t periodMs) {
    if (periodMs == 0) return zel::eInvalidArgument;
    return m_core->Add(task, periodMs);
}

zel::result_t ZEL_CALL ThreadPool::RemoveTask(zel::IRunnable* task) { return m_core->Remove(task); }

std::uint32_t ThreadPool::RemovalsWaiting() const noexcept { return m_core->removalsWaiting.load(); }

std::uint32_t ThreadPool::WorkerCount() const noexcept {
    return static_cast<std::uint32_t>(m_core->workers.size());
}

std::uint32_t ThreadPoolFactory::ThreadCountFor(const zel::ThreadPoolParameters& parameters) noexcept {
    std::uint32_t count = parameters.maxThreads;
    if (count == 0)
        count = std::clamp<std::uint32_t>(std::thread::hardware_concurrency(), 1, ThreadPool::kMaxThreads);
    return std::max<std::uint32_t>({count, parameters.minThreads, 1});
}

zel::result_t ZEL_CALL ThreadPoolFactory::CreateThreadPool(const zel::ThreadPoolParameters* parameters,
                                                           std::uint32_t flags, zel::IThreadPool** pool) {
    if (pool == nullptr) return zel::eInvalidArgument;
    *pool = nullptr;
    if (parameters == nullptr || flags != 0) return zel::eInvalidArgument;
    zel::result_t result = zel::sOk;
    zel::ComPtr<ThreadPool> created = ThreadPool::Create(ThreadCountFor(*parameters), &result);
    if (!created) return result;
    *pool = created.Detach();
    return zel::sOk;
}

} // namespace vq::host
