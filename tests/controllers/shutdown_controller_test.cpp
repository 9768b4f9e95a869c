// ShutdownController from the library's factory with the loader's controller there: the stop and
// restart actions, their failures, the private pool, and actions that outlive the controller.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "controllers/controller_test_support.h"
#include "controllers/shutdown_test_support.h"
#include "host/core/thread_pool.h"
#include "ui/ui_manager.h"
#include "vq/loader/shutdown_controller.h"
#include "zel/services/thread_pool.h"

namespace {

using namespace shutdown_test;
using Calls = std::vector<std::string>;

// Each test builds a Rig, arranges its services, creates a controller and queues actions that run
// on the controller's private pool thread. A public call therefore reports only whether queuing
// worked, and what the action did is read afterwards from the rig's call log and trace records.
// Tests wait for the action to finish before they read either one. Other cases swap the pool
// factory to check the pool's parameters, a refused task and a failed creation. This constant is
// the source prefix expected on check-failure records.
constexpr const char* kSource = "source/common/shutdown_controller_logic.cpp:";
const std::string kTerminate = "TerminateAllGuis";
const std::string kShutdown = "Shutdown";
// The number is the show type passed to the call; the restart passes ui_show_type::Maximized.
const std::string kStartUi = "StartUiWithTypeForAllSessions(2)";

// Check-failure records of the logic naming `expression`.
std::size_t FailedChecks(const Rig& rig, const std::string& expression) {
    std::size_t count = 0;
    // The surrounding brackets demand the whole expression: "RunProduct()" does not match a record
    // for "x->RunProduct()". Only level 300 records from the logic's own source are counted, at
    // whatever line.
    for (const auto& record : rig.records->Find("(" + expression + "),("))
        if (record.level == 300 && record.text.rfind(kSource, 0) == 0) ++count;
    return count;
}

TEST(ShutdownController, StopAndRestartGoThroughTheLoader) {
    struct Case {
        const char* what;
        bool restart;
        Calls calls;
    };
    // A restart is the full stop followed by starting the UI, so its list is the stop's list plus
    // one entry.
    const Case cases[] = {
        {"stop", false, {kTerminate, kShutdown}},
        {"restart", true, {kTerminate, kShutdown, kStartUi}},
    };
    for (const Case& c : cases) {
        // A fresh rig for each case keeps records and calls of one action out of the next one's
        // counts.
        Rig rig;
        auto controller = rig.CreateController();
        ASSERT_TRUE(controller);
        // Success here means only that the action was queued.
        EXPECT_EQ(c.restart ? controller->RestartProduct() : controller->ShutdownProduct(), zel::sOk);
        // The action runs on another thread, so the logs are complete only after this wait.
        ASSERT_TRUE(rig.ReleaseAndWait(controller));
        EXPECT_EQ(rig.Calls(), c.calls) << c.what;
        const std::string name = c.restart ? "RestartProduct" : "ShutdownProduct";
        const auto entry = rig.records->Find("vq::common::controllers::ShutdownControllerLogic::" + name);
        ASSERT_EQ(entry.size(), 1u) << c.what;
        EXPECT_EQ(entry[0].level, 800);
        // The loader was there: no deferred stop, no notifier.
        EXPECT_TRUE(rig.records->Find("ShutdownServiceDeferred").empty()) << c.what;
        EXPECT_TRUE(rig.records->Find("StatusNotifier").empty()) << c.what;
        if (c.restart) {
            EXPECT_EQ(
                rig.services.uiManager->RunningUis(),
                (std::vector<std::pair<std::uint32_t, ui::ui_show_type>>{{1, ui::ui_show_type::Maximized}}));
        }
    }
}

// Uses a restart because it runs the longest chain of steps, so one action can reach each of the
// faults.
TEST(ShutdownController, AFailingStepEndsTheActionAndShowsOnlyInTheTrace) {
    struct Case {
        const char* what;
        void (*arrange)(Rig& rig);
        // Innermost check first. A failure passing up through nested calls is traced at each
        // level: a loader error shows for "controller->Shutdown()" and again for
        // "ShutdownService()", with the same code.
        std::vector<std::string> failedChecks;
        zel::result_t code;
        Calls calls;
    };
    // A refused UI manager call leaves no log entry, while the loader logs Shutdown and then
    // fails. That is why "loader fails" lists both stop calls and "terminating fails" lists none.
    const Case cases[] = {
        {"no UI manager",
         [](Rig& rig) { rig.host.locator->Remove(ui::IUiManager::IID); },
         {"zel::GetInterface(GetServiceLocator(), uiManager.Ref())"},
         zel::eNoInterface,
         {}},
        {"terminating fails",
         [](Rig& rig) { rig.services.uiManager->FailTerminate(zel::eAccessDenied); },
         {"uiManager->TerminateAllGuis()"},
         zel::eAccessDenied,
         {}},
        {"loader fails",
         [](Rig& rig) { rig.services.loader->SetResult(zel::eUnexpected); },
         {"controller->Shutdown()", "ShutdownService()"},
         zel::eUnexpected,
         {kTerminate, kShutdown}},
        {"starting the UI fails",
         [](Rig& rig) { rig.services.uiManager->FailStart(zel::eNotReady); },
         {"uiManager->StartUiWithTypeForAllSessions(ui::ui_show_type::Maximized)", "RunProduct()"},
         zel::eNotReady,
         {kTerminate, kShutdown}},
    };
    for (const Case& c : cases) {
        Rig rig;
        // Creation must succeed even with the UI manager removed, since it is looked up when the
        // action runs.
        c.arrange(rig);
        auto controller = rig.CreateController();
        ASSERT_TRUE(controller) << c.what;
        // The caller gets success although the action later fails; the trace is where the error
        // shows.
        EXPECT_EQ(controller->RestartProduct(), zel::sOk) << c.what;
        ASSERT_TRUE(rig.ReleaseAndWait(controller));
        EXPECT_EQ(rig.Calls(), c.calls) << c.what;
        for (const std::string& check : c.failedChecks) {
            EXPECT_EQ(FailedChecks(rig, check), 1u) << c.what << ": " << check;
            // The count above checks source and level; this one ties the same expression to the
            // result code.
            EXPECT_EQ(
                rig.records->Find("(" + check + "),(ZEL_SUCCEEDED(_result)) failed: result = " + Hex(c.code))
                    .size(),
                1u)
                << c.what << ": " << check;
        }
    }
}

// Records the pool parameters and hands out either a real pool or one that refuses every task.
class PoolFactory final : public vq::host::HostObject<zel::IThreadPoolFactory> {
public:
    // Lets creation succeed so that the failure first appears when an action is queued.
    class RefusingPool final : public vq::host::HostObject<zel::IThreadPool> {
    public:
        zel::result_t ZEL_CALL AddTask(zel::IRunnable*, void*) override { return zel::eOutOfSpace; }
        zel::result_t ZEL_CALL AddPeriodicTask(zel::IRunnable*, std::uint32_t) override {
            return zel::eOutOfSpace;
        }
        // No task was ever accepted, so there is none to remove.
        zel::result_t ZEL_CALL RemoveTask(zel::IRunnable*) override { return zel::eNotFound; }
    };

    explicit PoolFactory(bool refuse) : m_refuse(refuse) {}

    zel::result_t ZEL_CALL CreateThreadPool(const zel::ThreadPoolParameters* parameters, std::uint32_t flags,
                                            zel::IThreadPool** pool) override {
        // Copied, because the pointer need not stay valid after the call.
        created.push_back(*parameters);
        // The parameter hides the member of the same name, hence the explicit this.
        this->flags = flags;
        // The real factory gets the same arguments, so the controller works normally while being
        // observed. In the refusing case Detach hands the new pool's reference over to the caller.
        if (!m_refuse) return m_real->CreateThreadPool(parameters, flags, pool);
        *pool = vq::host::MakeObject<RefusingPool>().Detach();
        return zel::sOk;
    }

    std::vector<zel::ThreadPoolParameters> created;
    // Starts at a value other than the expected 0, so a factory that was never called cannot pass
    // the flags check.
    std::uint32_t flags = 0xFFFFFFFF;

private:
    bool m_refuse;
    zel::ComPtr<vq::host::ThreadPoolFactory> m_real = vq::host::MakeObject<vq::host::ThreadPoolFactory>();
};

TEST(ShutdownController, CreatesItsOwnPoolWithTheDefaultParameters) {
    Rig rig;
    auto factory = vq::host::MakeObject<PoolFactory>(false);
    // Has to happen before the controller is created, as the pool is made during creation.
    rig.host.locator->Replace(zel::IThreadPoolFactory::IID, factory.Get());
    auto controller = rig.CreateController();
    ASSERT_TRUE(controller);
    // Fatal on mismatch, because the next line indexes the first element.
    ASSERT_EQ(factory->created.size(), 1u);
    const zel::ThreadPoolParameters& p = factory->created[0];
    EXPECT_EQ(p.minThreads, 0u);
    // With one thread at most, queued actions run one after another; the test of queued actions
    // below relies on a restart waiting behind a running stop.
    EXPECT_EQ(p.maxThreads, 1u);
    EXPECT_EQ(p.idleTimeoutMs, 0xFFFFFFFFu);
    EXPECT_EQ(p.stackSize, 0u);
    EXPECT_FALSE(p.reserved);
    EXPECT_EQ(factory->flags, 0u);
    // The pool is the controller's own: a second controller makes another one.
    auto second = rig.CreateController();
    EXPECT_EQ(factory->created.size(), 2u);
}

TEST(ShutdownController, AQueuingFailureIsReturned) {
    Rig rig;
    rig.host.locator->Replace(zel::IThreadPoolFactory::IID, vq::host::MakeObject<PoolFactory>(true).Get());
    auto controller = rig.CreateController();
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->ShutdownProduct(), zel::eOutOfSpace);
    EXPECT_EQ(controller->RestartProduct(), zel::eOutOfSpace);
    EXPECT_EQ(controller->RebootSystem(), zel::eOutOfSpace);
    // One failed check for each of the three calls, all with the same expression text.
    EXPECT_EQ(FailedChecks(rig, "m_threadPool->AddTask(zel::MakeRunnable(action), nullptr)"), 3u);
    // Found although the task was refused, so a reboot request leaves a trace even when it is not
    // carried out.
    const auto request = rig.records->Find("Restart OS request was received");
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].level, 600);
    EXPECT_TRUE(rig.Calls().empty());
}

TEST(ShutdownController, CreationFailsWithoutAPool) {
    struct Case {
        const char* what;
        void (*arrange)(Rig& rig);
        zel::result_t code;
    };
    // Reports failure and hands out no pool, unlike the refusing pool, which exists but takes no
    // tasks.
    class FailingFactory final : public vq::host::HostObject<zel::IThreadPoolFactory> {
    public:
        zel::result_t ZEL_CALL CreateThreadPool(const zel::ThreadPoolParameters*, std::uint32_t,
                                                zel::IThreadPool** pool) override {
            *pool = nullptr;
            return zel::eInsufficientResources;
        }
    };
    const Case cases[] = {
        {"no pool factory", [](Rig& rig) { rig.host.locator->Remove(zel::IThreadPoolFactory::IID); },
         zel::eNoInterface},
        {"factory fails",
         [](Rig& rig) {
             rig.host.locator->Replace(zel::IThreadPoolFactory::IID,
                                       vq::host::MakeObject<FailingFactory>().Get());
         },
         zel::eInsufficientResources},
    };
    for (const Case& c : cases) {
        Rig rig;
        c.arrange(rig);
        // Read after the rig is arranged, so only locks taken by the failed creation could change
        // it.
        const std::int32_t locks = zel::module::GetModuleLockCount();
        // Starts as success, so a code that was never written would fail the comparison below.
        zel::result_t result = zel::sOk;
        EXPECT_FALSE(rig.CreateController(&result)) << c.what;
        EXPECT_EQ(result, c.code) << c.what;
        EXPECT_EQ(zel::module::GetModuleLockCount(), locks) << c.what;
        // The constructor throws when its pool check fails; the caller still sees a plain result
        // code, and the exception shows in this record.
        const auto records =
            rig.records->Find("Exception during object construction: CheckResultFailedException");
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_NE(records[0].text.find("source/common/shutdown_controller_logic.cpp"), std::string::npos);
    }
}

// Queued actions hold the logic: releasing the controller neither cancels them nor lets them
// run on a destroyed logic.
TEST(ShutdownController, QueuedActionsOutliveTheController) {
    const controller_test::ModuleLockGuard locks;
    Rig rig;
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // Runs on the pool thread and holds the first stop inside TerminateAllGuis, so the test can
    // queue and release at a known point.
    rig.services.uiManager->OnTerminate([&] {
        std::unique_lock hold(lock);
        if (entered) return; // the second action passes
        entered = true;
        changed.notify_all();
        // The wait gives up the mutex so the test can set the flag, and its time limit keeps a
        // failed test from blocking the pool thread forever.
        changed.wait_for(hold, kPatience, [&] { return released; });
    });
    auto controller = rig.CreateController();
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->ShutdownProduct(), zel::sOk);
    {
        std::unique_lock hold(lock);
        // Going on earlier could release the controller before the stop had started, and the test
        // would no longer cover a running action.
        ASSERT_TRUE(changed.wait_for(hold, kPatience, [&] { return entered; }));
    }
    ASSERT_EQ(controller->RestartProduct(), zel::sOk); // queued behind the running stop
    controller = nullptr;
    // Reliable because the stop is still held in the hook, so the logic cannot have been destroyed
    // yet.
    EXPECT_TRUE(rig.records->Find("~ShutdownControllerLogic").empty());
    {
        // Set under the mutex, so the waiting thread cannot miss the change between its check and
        // its sleep.
        std::lock_guard hold(lock);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(rig.records->WaitFor("~ShutdownControllerLogic"));
    // Two calls from the stop, then three from the restart, in queue order.
    EXPECT_EQ(rig.Calls(), (Calls{kTerminate, kShutdown, kTerminate, kShutdown, kStartUi}));
    EXPECT_TRUE(locks.WaitBalanced()); // the logic is gone once its destructor has returned
}

} // namespace
