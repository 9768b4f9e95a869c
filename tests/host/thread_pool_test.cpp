/*
 * Checks that pool tasks run on worker threads, that periodic tasks keep their period, and that
 * removal and destruction leave no run or reference behind. A counting task object records its
 * runs, and its reference count shows whether the pool still holds it. Events hand control between
 * the test and the workers, which makes a wanted overlap certain instead of likely. Timing tests
 * install a manual clock that advances only while the attached threads wait; the others use real
 * time. Objects captured by a task must outlive its last run, so tests remove the task or wait for
 * it before they return.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/core/thread_pool.h"
#include "zel/system/clock.h"
#include "zel/system/sync.h"

namespace {

using vq::host::MakeObject;
using vq::host::ThreadPool;
using vq::host::ThreadPoolFactory;
using zel::system::Event;
using zel::system::kWaitObject0;
using zel::system::ManualClock;

// Long enough never to pass in a working run; in virtual time it passes only when every thread
// is stuck, so a fault fails the test instead of hanging it.
constexpr std::uint32_t kLongWaitMs = 20'000;

// A task that counts its runs and then calls an optional body, passing itself so that the body can
// read its run number or remove itself.
class Task final : public vq::host::HostObject<zel::IRunnable> {
public:
    explicit Task(std::function<void(Task&)> body = {}) : m_body(std::move(body)) {}
    // Runs when the last reference is dropped, on whichever thread drops it, which lets a test see
    // the moment a worker lets go.
    ~Task() override {
        if (onDestroy) onDestroy();
    }

    zel::result_t ZEL_CALL Run() override {
        // Raised before the body and lowered after it, so a nonzero value seen after RemoveTask
        // means a run was still going on.
        active.fetch_add(1);
        const int run = runs.fetch_add(1) + 1;
        // Set before the body is called, so the first run sees 1. fetch_add returns the old count,
        // hence the added 1.
        lastRun = run;
        if (m_body) m_body(*this);
        active.fetch_sub(1);
        return zel::sOk;
    }

    std::atomic<int> runs{0};
    std::atomic<int> active{0};
    std::atomic<int> lastRun{0};
    std::function<void()> onDestroy;

private:
    std::function<void(Task&)> m_body;
};

// Release returns the count that remains after the temporary reference is given back. While it
// runs the count is one higher, so two threads doing this on one object can disturb each other.
int RefCount(zel::IObject* object) {
    object->AddRef();
    return object->Release();
}

// Starts unset. With manual reset it stays set once it fires, so a wait that begins late still
// succeeds.
Event NewEvent(bool manualReset = true) {
    Event event;
    EXPECT_TRUE(event.Create(manualReset, false));
    return event;
}

zel::ComPtr<ThreadPool> NewPool(std::uint32_t threads) {
    // Starts as an error, so the check also fails if Create never writes a result.
    zel::result_t result = zel::eUnexpected;
    auto pool = ThreadPool::Create(threads, &result);
    EXPECT_EQ(result, zel::sOk);
    return pool;
}

// Virtual time that moves by itself whenever every thread is waiting. The test thread takes
// part, so time stands still while it works.
class ThreadPoolVirtualTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Switched on before this thread joins the clock. Once attached, the test thread must
        // itself be waiting before time can move.
        m_clock.SetAutoAdvance(true);
        ManualClock::Attach();
    }
    void TearDown() override { ManualClock::Detach(); }

    // Lets `periods` periods of virtual time pass, measured by a probe task on the same pool.
    void LetPeriodsPass(zel::IThreadPool* pool, std::uint32_t periodMs, int periods) {
        Event done = NewEvent();
        auto probe = MakeObject<Task>([&](Task& self) {
            // Compared for equality, so done is set in exactly one run, the one that ends the
            // requested number of periods.
            if (self.lastRun == periods) done.Set();
        });
        ASSERT_EQ(pool->AddPeriodicTask(probe.Get(), periodMs), zel::sOk);
        ASSERT_EQ(done.Wait(kLongWaitMs), kWaitObject0);
        // Waits out a run still in progress; the probe refers to done and periods, which end with
        // this function.
        ASSERT_EQ(pool->RemoveTask(probe.Get()), zel::sOk);
    }

    ManualClock m_clock;
    // Declared after the clock, so the clock is installed before SetUp and uninstalled before it
    // is destroyed.
    ManualClock::Installation m_installation{m_clock.Install()};
};

TEST(ThreadPoolFactoryTest, ParametersChooseTheThreadCount) {
    // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into one
    // thread.
    const std::uint32_t perProcessor =
        std::clamp<std::uint32_t>(std::thread::hardware_concurrency(), 1, ThreadPool::kMaxThreads);
    struct Case {
        zel::ThreadPoolParameters parameters;
        std::uint32_t threads;
    } cases[] = {
        {{0, 1, 0xFFFFFFFF, 0, false}, 1},
        {{0, 3, 0xFFFFFFFF, 0, false}, 3},
        {{4, 2, 1000, 0, false}, 4}, // minThreads wins over a smaller maximum
        {{0, 0, 0xFFFFFFFF, 0, false}, perProcessor},
        {{2, 0, 0xFFFFFFFF, 0, false}, std::max<std::uint32_t>(2, perProcessor)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parameters.minThreads << "," << c.parameters.maxThreads);
        EXPECT_EQ(ThreadPoolFactory::ThreadCountFor(c.parameters), c.threads);
    }

    auto factory = MakeObject<ThreadPoolFactory>();
    const zel::ThreadPoolParameters usual{0, 1, 0xFFFFFFFF, 0, false};
    const zel::ThreadPoolParameters tooMany{0, ThreadPool::kMaxThreads + 1, 0xFFFFFFFF, 0, false};
    zel::ComPtr<zel::IThreadPool> pool;
    // Null parameters, a nonzero second argument and too many threads are refused, and the output
    // pointer must still be empty afterwards.
    EXPECT_EQ(factory->CreateThreadPool(nullptr, 0, pool.Ref()), zel::eInvalidArgument);
    EXPECT_EQ(factory->CreateThreadPool(&usual, 1, pool.Ref()), zel::eInvalidArgument);
    EXPECT_EQ(factory->CreateThreadPool(&tooMany, 0, pool.Ref()), zel::eInvalidArgument);
    EXPECT_EQ(pool.Get(), nullptr);
    EXPECT_EQ(factory->CreateThreadPool(&usual, 0, nullptr), zel::eInvalidArgument);
    ASSERT_EQ(factory->CreateThreadPool(&usual, 0, pool.Ref()), zel::sOk);
    ASSERT_NE(pool.Get(), nullptr);
    // The interface does not expose the worker count, so the pool is cast to its concrete class.
    EXPECT_EQ(static_cast<ThreadPool*>(pool.Get())->WorkerCount(), 1u);
}

TEST(ThreadPoolTest, RunsEachTaskOnceOnPoolThreadsInParallel) {
    auto factory = MakeObject<ThreadPoolFactory>();
    const zel::ThreadPoolParameters parameters{0, 3, 0xFFFFFFFF, 0, false};
    zel::ComPtr<zel::IThreadPool> pool;
    ASSERT_EQ(factory->CreateThreadPool(&parameters, 0, pool.Ref()), zel::sOk);

    // Three tasks that only finish once all three have started need three workers at once.
    Event started[3] = {NewEvent(), NewEvent(), NewEvent()};
    Event go = NewEvent();
    std::vector<zel::ComPtr<Task>> blockers;
    for (Event& event : started) {
        // The address of the event is copied into the task, since the loop variable names another
        // event on the next pass; go is shared by reference.
        blockers.push_back(MakeObject<Task>([&go, mine = &event](Task&) {
            mine->Set();
            go.Wait(kLongWaitMs);
        }));
        ASSERT_EQ(pool->AddTask(blockers.back().Get(), nullptr), zel::sOk);
    }
    Event* all[] = {&started[0], &started[1], &started[2]};
    // The true argument asks for all three events. A pool with fewer workers could not set them,
    // because the earlier tasks block on go.
    EXPECT_EQ(zel::system::WaitForMultipleObjects(3, all, true, kLongWaitMs), kWaitObject0);
    go.Set();

    constexpr int kTasks = 40;
    std::atomic<int> finished{0};
    std::atomic<int> onCaller{0};
    Event allDone = NewEvent();
    const auto caller = std::this_thread::get_id();
    std::vector<zel::ComPtr<Task>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.push_back(MakeObject<Task>([&](Task&) {
            if (std::this_thread::get_id() == caller) onCaller.fetch_add(1);
            // fetch_add returns the old value, so only the task that brings the count to 40 sets
            // the event.
            if (finished.fetch_add(1) + 1 == kTasks) allDone.Set();
        }));
        ASSERT_EQ(pool->AddTask(tasks.back().Get(), nullptr), zel::sOk);
    }
    ASSERT_EQ(allDone.Wait(kLongWaitMs), kWaitObject0);
    // The last task signals from inside its run, when its worker may still hold it. Joining first
    // makes the run counts and reference counts below final.
    pool = nullptr; // joins the workers
    EXPECT_EQ(onCaller, 0);
    for (const auto& task : tasks) {
        EXPECT_EQ(task->runs, 1);
        EXPECT_EQ(RefCount(task.Get()), 1) << "the pool keeps no reference after the run";
    }
}

TEST(ThreadPoolTest, ArgumentErrorsUnknownTasksAndThrowingTasks) {
    auto pool = NewPool(1);
    ASSERT_TRUE(pool);
    auto task = MakeObject<Task>();
    EXPECT_EQ(pool->AddTask(nullptr, nullptr), zel::eInvalidArgument);
    EXPECT_EQ(pool->AddPeriodicTask(nullptr, 10), zel::eInvalidArgument);
    EXPECT_EQ(pool->AddPeriodicTask(task.Get(), 0), zel::eInvalidArgument);
    EXPECT_EQ(pool->RemoveTask(nullptr), zel::eInvalidArgument);
    EXPECT_EQ(pool->RemoveTask(task.Get()), zel::eNotFound);
    // Neither the refused periodic add nor the failed removal may have taken a reference.
    EXPECT_EQ(RefCount(task.Get()), 1);

    // A task that throws does not take its worker down; on one worker, the task after it runs
    // only once the one before is done, so that one is gone from the pool by then.
    auto thrower = MakeObject<Task>([](Task&) { throw std::runtime_error("task failed"); });
    Event done = NewEvent();
    auto after = MakeObject<Task>([&](Task&) { done.Set(); });
    ASSERT_EQ(pool->AddTask(thrower.Get(), nullptr), zel::sOk);
    ASSERT_EQ(pool->AddTask(after.Get(), nullptr), zel::sOk);
    ASSERT_EQ(done.Wait(kLongWaitMs), kWaitObject0);
    EXPECT_EQ(thrower->runs, 1);
    EXPECT_EQ(pool->RemoveTask(thrower.Get()), zel::eNotFound) << "a one-shot task that ran is gone";
}

// The first run comes one full period after the add, not at once, and later runs do not drift: a
// period of 250 gives start + 250, 500, 750 and 1000.
TEST_F(ThreadPoolVirtualTimeTest, PeriodicTaskRunsOncePerPeriodOfVirtualTime) {
    auto pool = NewPool(2);
    ASSERT_TRUE(pool);
    // With two workers the body and the final check may be on different threads, so ticks is
    // guarded.
    std::mutex lock;
    std::vector<std::uint64_t> ticks;
    Event fourth = NewEvent();
    auto task = MakeObject<Task>([&](Task&) {
        std::lock_guard guard(lock);
        ticks.push_back(zel::system::GetTickCount64());
        if (ticks.size() == 4) fourth.Set();
    });
    const std::uint64_t start = m_clock.TickMs();
    ASSERT_EQ(pool->AddPeriodicTask(task.Get(), 250), zel::sOk);
    // One reference is the test's and one the pool's. The count is stable because time stands
    // still while this thread works, so no run can be due yet.
    EXPECT_EQ(RefCount(task.Get()), 2) << "the pool holds the scheduled task";
    ASSERT_EQ(fourth.Wait(kLongWaitMs), kWaitObject0);
    // Returns only when no run is in progress, so ticks gets no more entries and the pool's
    // reference is gone.
    ASSERT_EQ(pool->RemoveTask(task.Get()), zel::sOk);
    EXPECT_EQ(RefCount(task.Get()), 1);

    std::lock_guard guard(lock);
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{start + 250, start + 500, start + 750, start + 1000}));
}

TEST_F(ThreadPoolVirtualTimeTest, RemoveTaskWaitsForTheRunningTaskThatThenNeverRunsAgain) {
    auto pool = NewPool(2);
    ASSERT_TRUE(pool);
    Event started = NewEvent();
    Event release = NewEvent();
    std::atomic<bool> secondRunEnded{false};
    auto task = MakeObject<Task>([&](Task& self) {
        // The first run returns at once; only the second blocks. That shows removal of a task
        // which has already been rescheduled at least once.
        if (self.lastRun != 2) return;
        started.Set();
        release.Wait(zel::system::kInfinite);
        secondRunEnded = true;
    });
    ASSERT_EQ(pool->AddPeriodicTask(task.Get(), 100), zel::sOk);
    ASSERT_EQ(started.Wait(kLongWaitMs), kWaitObject0);

    // Two removers: the second finds the task already taken out but must still wait for the run.
    struct Remover {
        zel::result_t result = zel::eUnexpected;
        bool endedBeforeReturn = false;
        int refsAtReturn = 0;
        zel::system::Thread thread;
    } removers[2];
    // RefCount raises the count for a moment, so two removers counting together could read 2
    // instead of 1.
    std::mutex countLock;
    for (Remover& remover : removers) {
        // self copies the address of the current entry, because the loop variable changes before
        // the thread may have started.
        ASSERT_TRUE(remover.thread.Start([&, self = &remover] {
            self->result = pool->RemoveTask(task.Get());
            self->endedBeforeReturn = secondRunEnded;
            std::lock_guard guard(countLock); // one count at a time
            self->refsAtReturn = RefCount(task.Get());
        }));
    }
    // Release the run only once both removers are waiting for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool->RemovalsWaiting() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    const std::uint32_t waiting = pool->RemovalsWaiting();
    // Released before the count is asserted, so a failed assertion does not leave the worker and
    // the removers blocked.
    release.Set();
    ASSERT_EQ(waiting, 2u);
    for (Remover& remover : removers) {
        ASSERT_EQ(remover.thread.Join(kLongWaitMs), kWaitObject0);
        EXPECT_TRUE(remover.endedBeforeReturn) << "RemoveTask returned while the task was still running";
        EXPECT_EQ(remover.refsAtReturn, 1) << "the pool still held the task when RemoveTask returned";
    }
    // Either remover may come first, so the results are compared as a pair: one sOk and one
    // eNotFound. This relies on eNotFound being the smaller number.
    EXPECT_EQ(std::min(removers[0].result, removers[1].result), zel::eNotFound);
    EXPECT_EQ(std::max(removers[0].result, removers[1].result), zel::sOk);

    // Five more periods would have given the removed task about five chances to run; its count
    // must stay at 2.
    LetPeriodsPass(pool.Get(), 100, 5);
    EXPECT_EQ(task->runs, 2);
    EXPECT_EQ(RefCount(task.Get()), 1);
}

// A run that removes its own task would wait forever if RemoveTask waited for that run, so the
// call must return sOk from inside.
TEST_F(ThreadPoolVirtualTimeTest, RemoveTaskFromInsideTheTaskDoesNotWaitForItself) {
    auto pool = NewPool(1);
    ASSERT_TRUE(pool);
    // 0 selects AddTask in this loop; it is never passed as a period, which the pool would refuse.
    for (std::uint32_t period : {0u, 100u}) {
        SCOPED_TRACE(period == 0 ? "one-shot" : "periodic");
        zel::result_t inside = zel::eUnexpected;
        Event done = NewEvent();
        auto task = MakeObject<Task>([&](Task& self) {
            inside = pool->RemoveTask(&self);
            done.Set();
        });
        ASSERT_EQ(
            period == 0 ? pool->AddTask(task.Get(), nullptr) : pool->AddPeriodicTask(task.Get(), period),
            zel::sOk);
        ASSERT_EQ(done.Wait(kLongWaitMs), kWaitObject0);
        EXPECT_EQ(inside, zel::sOk);
        // The pool has a single worker, so the probe can run only after the task has returned.
        // That makes the counts below final as well as giving the task time for a wrong second
        // run.
        LetPeriodsPass(pool.Get(), 100, 3);
        EXPECT_EQ(task->runs, 1);
        EXPECT_EQ(RefCount(task.Get()), 1);
    }
}

// Releasing the pool lets the current run finish, but tasks that have not started are dropped
// without running and their references given back.
TEST_F(ThreadPoolVirtualTimeTest, DestructionWaitsForTheRunAndDropsQueuedTasks) {
    auto pool = NewPool(1);
    ASSERT_TRUE(pool);
    Event started = NewEvent();
    Event never = NewEvent();
    std::atomic<bool> ranToEnd{false};
    // Its wait can only time out once this thread is stuck in the pool's destruction.
    auto running = MakeObject<Task>([&](Task&) {
        started.Set();
        never.Wait(1000);
        ranToEnd = true;
    });
    auto queued = MakeObject<Task>();
    auto removed = MakeObject<Task>();
    auto periodic = MakeObject<Task>();
    ASSERT_EQ(pool->AddTask(running.Get(), nullptr), zel::sOk);
    // Once the only worker is inside this run, the tasks added next are sure to stay in the queue.
    ASSERT_EQ(started.Wait(kLongWaitMs), kWaitObject0);
    ASSERT_EQ(pool->AddTask(queued.Get(), nullptr), zel::sOk);
    ASSERT_EQ(pool->AddTask(removed.Get(), nullptr), zel::sOk);
    // Its first run would be due after 5000, well past the 1000 that the running task waits, so it
    // must not run before the pool is gone.
    ASSERT_EQ(pool->AddPeriodicTask(periodic.Get(), 5000), zel::sOk);
    EXPECT_EQ(RefCount(queued.Get()), 2);
    EXPECT_EQ(pool->RemoveTask(removed.Get()), zel::sOk);
    // The removal does not need the busy worker, since the task was only queued.
    EXPECT_EQ(RefCount(removed.Get()), 1) << "a removed task is released at once";

    pool = nullptr;
    EXPECT_TRUE(ranToEnd);
    for (Task* task : {queued.Get(), removed.Get(), periodic.Get()}) {
        EXPECT_EQ(task->runs, 0);
        EXPECT_EQ(RefCount(task), 1);
    }
    EXPECT_EQ(RefCount(running.Get()), 1);
}

// Here the destruction happens on a worker thread, which cannot join itself, so the pool must shut
// down without waiting for the current run.
TEST_F(ThreadPoolVirtualTimeTest, PoolReleasedFromItsOwnTaskShutsDownSafely) {
    zel::ComPtr<ThreadPool> pool = NewPool(1);
    ASSERT_TRUE(pool);
    Event go = NewEvent();
    Event destroyed = NewEvent();
    auto queued = MakeObject<Task>();
    {
        // The last reference to the pool goes away inside this task's run.
        auto owner = MakeObject<Task>([&, held = pool](Task&) mutable {
            // Holds the task back until the test has dropped its reference; otherwise held might
            // not be the last one.
            go.Wait(zel::system::kInfinite);
            held = nullptr;
        });
        // Set before the task is added, because the pool may run and release it right after that.
        // At the end of this block the pool is its only owner.
        owner->onDestroy = [&] { destroyed.Set(); };
        ASSERT_EQ(pool->AddTask(owner.Get(), nullptr), zel::sOk);
        ASSERT_EQ(pool->AddTask(queued.Get(), nullptr), zel::sOk);
    }
    pool = nullptr;
    go.Set();
    ASSERT_EQ(destroyed.Wait(kLongWaitMs), kWaitObject0) << "the worker releases its task and exits";
    EXPECT_EQ(queued->runs, 0);
    EXPECT_EQ(RefCount(queued.Get()), 1);
}

// Stresses the promise that after RemoveTask returns the task is not running and will not run
// again, with 8 threads doing 200 rounds each on 4 workers in real time.
TEST(ThreadPoolTest, ConcurrentAddAndRemoveKeepTheRemovalPromise) {
    auto pool = NewPool(4);
    ASSERT_TRUE(pool);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    struct Removed {
        zel::ComPtr<Task> task;
        int runsAtRemoval;
    };
    // One list per thread, created up front, so the threads append without a lock.
    std::vector<std::vector<Removed>> removed(kThreads);
    std::atomic<int> badResults{0};
    std::atomic<int> stillRunning{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto task = MakeObject<Task>();
                // Switches kind every round and starts differently on neighbouring threads: thread
                // 0 begins with a periodic task, thread 1 with a one-shot.
                const bool periodic = (i + t) % 2 == 0;
                if ((periodic ? pool->AddPeriodicTask(task.Get(), 1) : pool->AddTask(task.Get(), nullptr)) !=
                    zel::sOk)
                    badResults.fetch_add(1);
                // Yields on every third round, so removals sometimes come at once and sometimes
                // after a worker has had a chance to take the task.
                if (i % 3 == 0) std::this_thread::yield();
                const zel::result_t result = pool->RemoveTask(task.Get());
                // A one-shot task may already have run and left the pool, so eNotFound is fine for
                // it. A periodic task stays until it is removed and must be found.
                if (result != zel::sOk && !(result == zel::eNotFound && !periodic)) badResults.fetch_add(1);
                if (task->active != 0) stillRunning.fetch_add(1);
                // The run count is saved right after the removal and compared at the end; a later
                // run would make the two differ.
                removed[t].push_back({task, task->runs});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Joins the workers before the final comparison, so a wrong late run cannot slip in after the
    // check.
    pool = nullptr;
    EXPECT_EQ(badResults, 0);
    EXPECT_EQ(stillRunning, 0);
    for (const auto& list : removed) {
        for (const Removed& entry : list) {
            EXPECT_EQ(entry.task->runs, entry.runsAtRemoval) << "a removed task ran again";
            EXPECT_EQ(RefCount(entry.task.Get()), 1);
        }
    }
}

} // namespace
