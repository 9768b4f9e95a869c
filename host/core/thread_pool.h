// The reference host's thread pool and its factory.
//
// A fixed set of worker threads takes one-shot and due periodic tasks from one queue; a timer
// thread moves periodic tasks into the queue when their time comes. Time is the system layer's
// tick count and every wait is a system-layer wait, so a ManualClock drives periodic tasks in
// virtual time.
#pragma once

#include <cstdint>
#include <memory>

#include "host/core/host_object.h"
#include "zel/services/thread_pool.h"

namespace vq::host {

class ThreadPool final : public HostObject<zel::IThreadPool> {
public:
    static constexpr std::uint32_t kMaxThreads = 64;

    // The pool with `threads` workers (1 to kMaxThreads) and its timer thread. Null with
    // *result set when the count is out of range or a thread cannot start.
    static zel::ComPtr<ThreadPool> Create(std::uint32_t threads, zel::result_t* result);

    // `reserved` is ignored. eInvalidArgument for a null task.
    zel::result_t ZEL_CALL AddTask(zel::IRunnable* task, void* reserved) override;
    // The first run comes one period after the call. A tick that finds the previous run still
    // busy is skipped. eInvalidArgument for a null task or a period of 0.
    zel::result_t ZEL_CALL AddPeriodicTask(zel::IRunnable* task, std::uint32_t periodMs) override;
    // Removes every entry added for `task`, queued, scheduled or running, and waits for the runs
    // in progress on other threads. Called from inside the task's own run it does not wait for
    // that run. eNotFound when no entry is left for the task (a one-shot task that already ran).
    zel::result_t ZEL_CALL RemoveTask(zel::IRunnable* task) override;

    std::uint32_t WorkerCount() const noexcept;
    // RemoveTask calls now waiting for a run on another thread to end (lets tests order events).
    std::uint32_t RemovalsWaiting() const noexcept;

    struct Core;

private:
    explicit ThreadPool(std::shared_ptr<Core> core) noexcept;
    // Stops the threads (a run in progress ends first; queued tasks are not run) and releases
    // every task. On a pool thread itself, that thread finishes its run and then exits.
    ~ThreadPool() override;

    std::shared_ptr<Core> m_core;
};

// Thread count from the parameters: maxThreads, or one per processor when it is 0, raised to
// minThreads and to at least 1. The default parameters (0, 1, 0xFFFFFFFF, 0, false) give one
// worker. idleTimeoutMs and stackSize are accepted but not used: workers live as long as the
// pool. eInvalidArgument for null pointers, nonzero flags or more than ThreadPool::kMaxThreads.
class ThreadPoolFactory final : public HostObject<zel::IThreadPoolFactory> {
public:
    zel::result_t ZEL_CALL CreateThreadPool(const zel::ThreadPoolParameters* parameters, std::uint32_t flags,
                                            zel::IThreadPool** pool) override;

    static std::uint32_t ThreadCountFor(const zel::ThreadPoolParameters& parameters) noexcept;
};

} // namespace vq::host
