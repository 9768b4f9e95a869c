// Host thread pools: run zel::IRunnable tasks once or periodically on pool threads.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"

namespace zel {

struct IThreadPool : IObject {
    static constexpr iid_t IID = 0xccd50778;
    // Runs task->Run() once on a pool thread. The pool holds a reference until the run ends.
    // `reserved` is always null.
    virtual result_t ZEL_CALL AddTask(IRunnable* task, void* reserved) = 0;
    // Runs task->Run() every periodMs milliseconds until the task is removed.
    virtual result_t ZEL_CALL AddPeriodicTask(IRunnable* task, std::uint32_t periodMs) = 0;
    // Once this returns, the task is not running (unless called from inside it) and will not
    // run again. eNotFound when the pool holds no such task.
    virtual result_t ZEL_CALL RemoveTask(IRunnable* task) = 0;
};

// Creation parameters of a pool, in this order. Callers typically pass 0, 1, 0xFFFFFFFF, 0, false.
struct ThreadPoolParameters {
    std::uint32_t minThreads;    // threads kept even when idle
    std::uint32_t maxThreads;    // most threads running tasks at once; 0: one per processor
    std::uint32_t idleTimeoutMs; // how long a thread above minThreads may stay idle; 0xFFFFFFFF: always
    std::uint32_t stackSize;     // bytes per thread; 0: the platform default
    bool reserved;               // always false
};

struct IThreadPoolFactory : IObject {
    static constexpr iid_t IID = 0xfe5341d4;
    // `flags` is always 0.
    virtual result_t ZEL_CALL CreateThreadPool(const ThreadPoolParameters* parameters, std::uint32_t flags,
                                               IThreadPool** pool) = 0;
};

} // namespace zel
