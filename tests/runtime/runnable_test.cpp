/*
 * Checks the object that MakeRunnable wraps around a function: who keeps it alive, which
 * interfaces it answers, and what Run returns. A shared_ptr captured by the function shows through
 * its use count when the function itself is freed.
 */
#include "zel/rtl/runnable.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>

#include "zel/rtl/module_lock.h"

namespace {

using zel::ComPtr;

std::int32_t RefCount(zel::IObject* object) {
    object->AddRef();
    return object->Release();
}

// Stands for a pool that keeps the task: takes its own reference.
struct TaskQueue {
    void AddTask(zel::IRunnable* task) { tasks.push_back(ComPtr<zel::IRunnable>(task)); }
    std::vector<ComPtr<zel::IRunnable>> tasks;
};

TEST(Runnable, HolderTakesTheFirstReferenceAndTheLastFreesTheFunction) {
    const std::int32_t baseline = zel::module::GetModuleLockCount();
    auto state = std::make_shared<int>(0);
    TaskQueue queue;
    // The holder returned by MakeRunnable dies at the end of this statement, so the queue's own
    // reference is what keeps the task alive.
    queue.AddTask(zel::MakeRunnable([state] { ++*state; }));
    ASSERT_EQ(queue.tasks.size(), 1u);
    EXPECT_EQ(RefCount(queue.tasks[0].Get()), 1); // the temporary holder is gone
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline + 1);
    // One owner is the local variable, the other the copy inside the stored function.
    EXPECT_EQ(state.use_count(), 2);

    EXPECT_EQ(queue.tasks[0]->Run(), zel::sOk);
    EXPECT_EQ(queue.tasks[0]->Run(), zel::sOk);
    EXPECT_EQ(*state, 2);

    void* out = nullptr;
    EXPECT_EQ(queue.tasks[0]->QueryInterface(0, &out), zel::sOk);
    EXPECT_EQ(out, queue.tasks[0].Get());
    static_cast<zel::IObject*>(out)->Release();
    EXPECT_EQ(queue.tasks[0]->QueryInterface(zel::IRunnable::IID, &out), zel::sOk);
    static_cast<zel::IObject*>(out)->Release();
    EXPECT_EQ(queue.tasks[0]->QueryInterface(zel::IWeakReference::IID, &out), zel::eNoInterface);
    EXPECT_EQ(out, nullptr);

    queue.tasks.clear();
    // Clearing the queue dropped the last reference, and the captured copy went with it.
    EXPECT_EQ(state.use_count(), 1);
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
}

TEST(Runnable, RunReportsTheFunctionsResultOrItsException) {
    struct Case {
        const char* name;
        ComPtr<zel::IRunnable> task;
        zel::result_t expected;
    };
    // A void function counts as success and a returned code passes through unchanged. bad_alloc
    // becomes eOutOfMemory and a thrown int eUnknownException, so the caller of Run sees a code in
    // both cases.
    const Case cases[] = {
        {"void", zel::MakeRunnable([] {}), zel::sOk},
        {"result", zel::MakeRunnable([] { return zel::eCancelled; }), zel::eCancelled},
        {"bad_alloc", zel::MakeRunnable([] { throw std::bad_alloc(); }), zel::eOutOfMemory},
        {"other", zel::MakeRunnable([]() -> zel::result_t { throw 5; }), zel::eUnknownException},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.task->Run(), c.expected);
    }
}

} // namespace
