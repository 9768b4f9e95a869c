// The state machine object: creation through zelCreateObject, its interfaces and relays, running,
// stopping and continuing on a thread of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "zel/system/error.h"
#include "zel/system/seam.h"

namespace tfu_test {
namespace {

using StateMachineObject = Engine;
using Names = std::vector<std::string>;

// Besides the interface answers, this checks the lifetime: a weak reference taken while the object
// lives must not keep it alive, and must refuse to hand out a strong one once the object is gone.
TEST_F(StateMachineObject, AnswersItsInterfacesAndCanBeReferencedWeakly) {
    ComPtr<IStateMachine> machine = Create();
    ASSERT_TRUE(machine);
    EXPECT_EQ(Count("vq::service::tfu::StateMachine::StateMachine"), 1u);
    const zel::iid_t ids[] = {0x00000000,
                              IStateMachine::IID,
                              ITfuProcessNotification::IID,
                              ITfuProcessNotificationSubscription::IID,
                              IInstallNotification::IID,
                              IInstallNotificationSubscription::IID,
                              IDistribInfoNotification::IID,
                              IDistribInfoNotificationSubscription::IID,
                              app_core::loader::IPowerEvents::IID};
    for (const zel::iid_t id : ids) {
        SCOPED_TRACE(id);
        // Scoped to one pass, which releases the reference again; one kept longer would hold the
        // object past the resets below, and the destructor record would be missing.
        ComPtr<zel::IObject> answer;
        EXPECT_EQ(machine->QueryInterface(id, answer.RefVoid()), zel::sOk);
        EXPECT_TRUE(answer);
    }
    // Starts non-null, pointing at itself, because only then does the null afterwards show that a
    // refused query clears its output.
    void* none = &none;
    EXPECT_EQ(machine->QueryInterface(0x12345678, &none), zel::eNoInterface);
    EXPECT_EQ(none, nullptr);

    ComPtr<zel::IWeakReference> weak;
    ASSERT_EQ(machine->QueryInterface(zel::IWeakReference::IID, weak.RefVoid()), zel::sOk);
    ComPtr<IStateMachine> again;
    EXPECT_EQ(weak->QueryInterface(IStateMachine::IID, again.RefVoid()), zel::sOk);
    again = nullptr;
    machine = nullptr;
    EXPECT_EQ(Count("vq::service::tfu::StateMachine::~StateMachine"), 1u);
    EXPECT_EQ(weak->QueryInterface(IStateMachine::IID, again.RefVoid()), zel::eInvalidState);
}

// One interface at a time is made unavailable, and the locator's error must come out of the
// creation unchanged, with no object returned.
TEST_F(StateMachineObject, CreationNeedsItsServicesAndSettings) {
    const zel::iid_t required[] = {zel::ITracer::IID, zel::IPersistentStorage::IID,
                                   zel::ISerializableDataStorageFactory::IID};
    for (const zel::iid_t id : required) {
        SCOPED_TRACE(id);
        m_host->standard.locator->FailInterface(id, zel::eNotFound);
        zel::result_t result = zel::sOk;
        EXPECT_FALSE(Create(&result));
        EXPECT_EQ(result, zel::eNotFound);
        m_host->standard.locator->ClearFailure(id);
    }
    zel::ObjectCreationParameters parameters{m_host->Locator(), nullptr};
    ComPtr<zel::IObject> object;
    EXPECT_EQ(zelCreateObject(ClsidStateMachine, &parameters, object.Ref()), zel::eInvalidArgument);
    EXPECT_FALSE(object);
}

TEST_F(StateMachineObject, UnreadableStoredStatusFailsTheCreation) {
    // A "TfuStatusNode" whose value has the wrong type cannot be read back.
    zel::ComPtr<zel::IPersistentStorage> node;
    ASSERT_EQ(m_host->storage->CreateStorage("TfuStatusNode", node.Ref()), zel::sOk);
    zel::types::string_t text("four");
    const zel::storage::TypedValue value{zel::storage::kTypeString, &text};
    ASSERT_EQ(node->SetValue("status", &value, 0), zel::sOk);
    zel::result_t result = zel::sOk;
    EXPECT_FALSE(Create(&result));
    EXPECT_TRUE(ZEL_FAILED(result));
    // The record ties the failure to the reading of the status node; a failed result alone could
    // come from another step of the creation.
    EXPECT_EQ(Count("(m_serDataStorage->GetData(TfuStatusNode, data)),(ZEL_SUCCEEDED(_result)) failed"), 1u);
}

TEST_F(StateMachineObject, StartsStopsAndReportsWhetherARunIsUnderWay) {
    const auto machine = Create();
    EXPECT_EQ(machine->IsProcessing(), zel::sFalse);
    EXPECT_EQ(Count("not started yet"), 1u);
    const auto activity = Add(machine.Get(), 10);
    std::vector<zel::result_t> seenDuringRun;
    activity->SetExecute([&](StateConfiguration&) {
        seenDuringRun.push_back(machine->IsProcessing());
        return zel::sOk;
    });
    ASSERT_EQ(machine->Start(), zel::sOk);
    EXPECT_EQ(machine->IsProcessing(), zel::sFalse);
    ASSERT_EQ(machine->Start(), zel::sOk); // a second run after the first ended
    EXPECT_EQ(seenDuringRun, (std::vector<zel::result_t>{zel::sOk, zel::sOk}));

    EXPECT_EQ(machine->Stop(), zel::sOk);
    // A stop is final for the object: the stop event stays set, so this Start is refused by the
    // test recorded below, and the activity count stays at the two earlier runs.
    EXPECT_EQ(machine->Start(), zel::eNotReady);
    EXPECT_EQ(Count("(m_stopEvent.Wait(0) == zel::sFalse),(bool) failed"), 1u);
    EXPECT_EQ(activity->ExecuteCalls(), 2u);
}

TEST_F(StateMachineObject, StopBeforeAnyRunHasNothingToStop) {
    const auto machine = Create();
    EXPECT_EQ(machine->Stop(), zel::sFalse);
    EXPECT_EQ(Count("StateMachine is not running"), 1u);
    EXPECT_EQ(machine->ContinueIfNeeded(), zel::sFalse); // nothing stored
    EXPECT_EQ(machine->Stop(), zel::sFalse);             // and no thread was started
}

// The override table takes a plain function pointer, which cannot carry captured values, so the
// scripted answer and error travel through these globals.
std::uint32_t g_waitAnswer = 0;
std::uint32_t g_waitError = 0;
std::uint32_t AnswerImmediateTests(std::uint32_t count, zel::system::Event* const* events, bool waitAll,
                                   std::uint32_t ms, bool alertable) {
    if (count == 1 && ms == 0) {
        zel::system::SetLastError(g_waitError);
        return g_waitAnswer;
    }
    return zel::system::DefaultApi().waitForMultipleObjects(count, events, waitAll, ms, alertable);
}

TEST_F(StateMachineObject, IsProcessingPassesOnAFailedOrAbandonedTest) {
    const auto machine = Create();
    Add(machine.Get(), 10);
    // A completed run comes first, since an object that was never started answers sFalse anyway
    // and the third case below would prove nothing. It is made before the override is installed
    // and so uses the real waits.
    ASSERT_EQ(machine->Start(), zel::sOk);
    struct Case {
        std::uint32_t answer;
        std::uint32_t error;
        zel::result_t result;
    };
    // An abandoned wait and a failed wait with an error code each have their own result; a failed
    // wait whose last error is 0 has no error to pass on and ends as sFalse.
    const Case cases[] = {{zel::system::kWaitAbandoned0, 0, zel::eWaitAbandoned},
                          {zel::system::kWaitFailed, zel::system::kErrorInvalidHandle, zel::eInvalidHandle},
                          {zel::system::kWaitFailed, 0, zel::sFalse}};
    zel::system::ScopedApiOverride seam;
    seam.Table().waitForMultipleObjects = &AnswerImmediateTests;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        g_waitAnswer = c.answer;
        g_waitError = c.error;
        EXPECT_EQ(machine->IsProcessing(), c.result);
    }
}

// Two subscribers are attached so that a relay reaching only one of them would show. The lists
// prove the order of the notifications for each subscriber, not which of the two is told first.
TEST_F(StateMachineObject, RelaysEveryNotificationToItsSubscribersInOrder) {
    const auto machine = Create();
    const auto first = Subscribe(machine.Get());
    const auto second = Subscribe(machine.Get());
    // Activities reach the relays through QueryInterface on the state machine.
    ComPtr<ITfuProcessNotification> process;
    ComPtr<IInstallNotification> install;
    ComPtr<IDistribInfoNotification> distrib;
    ASSERT_EQ(machine->QueryInterface(ITfuProcessNotification::IID, process.RefVoid()), zel::sOk);
    ASSERT_EQ(machine->QueryInterface(IInstallNotification::IID, install.RefVoid()), zel::sOk);
    ASSERT_EQ(machine->QueryInterface(IDistribInfoNotification::IID, distrib.RefVoid()), zel::sOk);

    EXPECT_EQ(process->OnActivityExecuting(7), zel::sOk);
    EXPECT_EQ(process->Reserved7(1, 2, 3, 4), zel::sOk);
    EXPECT_EQ(process->OnActivityRolledBack(7, zel::eAccessDenied), zel::sOk);
    EXPECT_EQ(install->Reserved3(), zel::sOk);
    EXPECT_EQ(install->Reserved6(), zel::sOk);
    EXPECT_EQ(distrib->OnReceivedInfo(0xABCD), zel::sOk);
    const zel::types::wstring_t path(u"C:\\distrib\\setup.exe");
    EXPECT_EQ(distrib->OnDistributiveDownloaded(path), zel::sOk);

    const Names expected{"Executing 7", "Words 1,2,3,4",      "RolledBack 7 0x80000045",          "Install3",
                         "Install6",    "ReceivedInfo 43981", "Downloaded C:\\distrib\\setup.exe"};
    EXPECT_EQ(first->Events(), expected);
    EXPECT_EQ(second->Events(), expected);
    EXPECT_EQ(Count("vq::service::tfu::StateMachine::OnReceivedInfo"), 1u);
    EXPECT_EQ(Count("vq::service::tfu::StateMachine::OnDistributiveDownloaded path:C:\\distrib\\setup.exe"),
              1u);

    ComPtr<ITfuProcessNotificationSubscription> subscription;
    ASSERT_EQ(machine->QueryInterface(ITfuProcessNotificationSubscription::IID, subscription.RefVoid()),
              zel::sOk);
    EXPECT_EQ(subscription->Unsubscribe(first.Get()), zel::sOk);
    EXPECT_EQ(subscription->Unsubscribe(first.Get()), zel::eNotFound);
    EXPECT_EQ(process->OnStart(), zel::sOk);
    EXPECT_EQ(first->Events().size(), expected.size());
    EXPECT_EQ(second->Events().back(), "OnStart");
}

// Leaves a process stopped at activity 20, ready to be continued.
void StopAtTheSecondActivity(const ComPtr<IStateMachine>& machine,
                             const std::vector<ComPtr<ScriptedActivity>>& activities) {
    // Start runs activity 10 and then meets this answer at 20, which ends the run with eCancelled
    // and leaves index 20 stored. The vector must therefore hold activity 20 at position 1.
    activities[1]->PushExecute(zel::eCancelled);
    EXPECT_EQ(machine->Start(), zel::eCancelled);
}

TEST_F(StateMachineObject, ContinueIfNeededRunsTheStoredProcessOnItsOwnThread) {
    {
        // The block destroys the first object, so the second has only the stored state to learn
        // from where the process stands.
        const auto machine = Create();
        StopAtTheSecondActivity(machine, AddAll(machine.Get(), {10, 20, 30}));
    }
    m_journal->Clear();
    const auto machine = Create();
    AddAll(machine.Get(), {10, 20, 30});
    std::promise<std::thread::id> ranOn;
    bool reported = false;
    // Activity 40 is added only now, to report the thread it runs on. The flag keeps a second call
    // from setting the promise again, which would throw.
    Add(machine.Get(), 40)->SetExecute([&](StateConfiguration&) {
        if (!std::exchange(reported, true)) ranOn.set_value(std::this_thread::get_id());
        return zel::sOk;
    });
    auto thread = ranOn.get_future();

    EXPECT_EQ(machine->ContinueIfNeeded(), zel::sOk);
    ASSERT_EQ(thread.wait_for(std::chrono::milliseconds(kRealLimitMs)), std::future_status::ready);
    EXPECT_NE(thread.get(), std::this_thread::get_id());
    EXPECT_EQ(machine->Stop(), zel::sOk); // waits for the thread
    EXPECT_EQ(m_journal->Names(), (Names{"E20", "E30", "E40"}));
    EXPECT_EQ(
        Count(
            "vq::service::tfu::StateMachine::ContinueIfNeeded the process is not completed yet, continue it"),
        1u);
    EXPECT_EQ(Count("vq::service::tfu::StateMachine::ContinueIfNeeded result:0x00000000"), 1u);
}

TEST_F(StateMachineObject, StopEndsAContinuationThreadWhereverItIs) {
    {
        const auto machine = Create();
        StopAtTheSecondActivity(machine, AddAll(machine.Get(), {10, 20, 30}));
    }
    struct Case {
        const char* name;
        bool waitUntilInsideTheActivity;
    };
    // Stopped in the middle of the activity, or before the thread has even prepared its run.
    for (const Case& c : {Case{"inside the activity", true}, Case{"at once", false}}) {
        SCOPED_TRACE(c.name);
        m_host->standard.records->Clear();
        const auto machine = Create();
        const auto activities = AddAll(machine.Get(), {10, 20, 30});
        // Activity 20 holds the thread until a Cancel arrives, which here has to come from Stop.
        // In the "at once" case the thread may be stopped before it gets this far.
        activities[1]->PushExecute(activities[1]->BlockUntilCancelled());
        ASSERT_EQ(machine->ContinueIfNeeded(), zel::sOk);
        if (c.waitUntilInsideTheActivity) {
            // Without this wait Stop could come before the activity is entered, and the first case
            // would silently turn into the second.
            ASSERT_TRUE(activities[1]->WaitUntilBlocked(std::chrono::milliseconds(kRealLimitMs)));
        }
        EXPECT_EQ(machine->Stop(), zel::sOk);
        EXPECT_EQ(Count("waiting thread..."), 1u);
        EXPECT_EQ(activities[2]->ExecuteCalls(), 0u);
        // Index 20 survives the stop, which also lets the second pass continue from the same point
        // as the first.
        EXPECT_EQ(Stored().index, 20u);
    }
}

// A stop that lands after the run's last stop check but before the activity is called finds no
// activity to cancel; the run must still not call (and wait for) the activity.
TEST_F(StateMachineObject, StopJustBeforeTheActivityCallIsNotLost) {
    const auto machine = Create();
    const auto activity = Add(machine.Get(), 10);
    activity->SetExecute([&](StateConfiguration&) {
        // Only a Cancel ends this; one never comes.
        return activity->WaitUntilBlocked(std::chrono::milliseconds(200)) ? zel::sOk : zel::eUnexpected;
    });
    // Declared outside the hook, because the thread must outlive the hook's call and is joined
    // after Start returns.
    std::thread stopper;
    std::promise<zel::result_t> stopped;
    m_host->preconditions->SetHook([&] {
        // Stop needs a thread of its own: it waits for the run to end, and the run is held in this
        // hook. Called directly, it would wait for a run that cannot go on.
        stopper = std::thread([&] { stopped.set_value(machine->Stop()); });
        // Stop has signalled its event and looked for an activity to cancel.
        while (Count("wait for stopping...") == 0) std::this_thread::yield();
    });
    // Had the activity been called, it would have waited 200 ms without a Cancel and returned
    // eUnexpected, so eCancelled shows that the run ended before the call.
    EXPECT_EQ(machine->Start(), zel::eCancelled);
    stopper.join();
    EXPECT_EQ(stopped.get_future().get(), zel::sOk);
    EXPECT_EQ(activity->ExecuteCalls(), 0u);
    EXPECT_EQ(Node(Stored(), "retryProcessingInfo")["attempts"], 0);
}

// The zero-timeout single-event tests of the racing threads meet here: each thread's n-th test
// waits (a fraction of a second at most) until another thread has come to its n-th test too, and
// after the test until that one has made it. If testing the ready event and resetting it were two
// steps, both threads would find it signalled before either reset it.
struct Rendezvous {
    std::mutex lock;
    std::condition_variable changed;
    // Per thread, the number of immediate tests it has come to; "tested" counts those it has made.
    // Two maps are needed because the threads meet once before the test and once after it.
    std::map<std::thread::id, int> arrived;
    std::map<std::thread::id, int> tested;
    std::atomic<bool> active{false};
    // The thread of the test body, which stays out of the meetings; its own immediate tests, such
    // as those of IsProcessing, would otherwise be counted as a racer's.
    std::thread::id host;

    // Raises the caller's count, wakes the others and waits until another thread's count has
    // reached it. A thread at its 2nd test goes on when another stands at 2 or more; if none does,
    // it goes on after 25 ms.
    void Meet(std::map<std::thread::id, int>& counts, std::thread::id me) {
        std::unique_lock guard(lock);
        const int mine = ++counts[me];
        changed.notify_all();
        // The limit is needed since the racers need not make equally many tests: the refused one
        // stops testing, and the other must not hang. Running out of time is not treated as a
        // failure.
        changed.wait_for(guard, std::chrono::milliseconds(25), [&] {
            for (const auto& [id, reached] : counts)
                if (id != me && reached >= mine) return true;
            return false;
        });
    }
};
Rendezvous g_rendezvous;

std::uint32_t MeetAroundImmediateTests(std::uint32_t count, zel::system::Event* const* events, bool waitAll,
                                       std::uint32_t ms, bool alertable) {
    const std::thread::id me = std::this_thread::get_id();
    // Decided once and kept, so a thread that counts its arrival also counts its test, even if
    // active is switched off in between.
    const bool meet = g_rendezvous.active && count == 1 && ms == 0 && me != g_rendezvous.host;
    if (meet) g_rendezvous.Meet(g_rendezvous.arrived, me);
    const std::uint32_t result =
        zel::system::DefaultApi().waitForMultipleObjects(count, events, waitAll, ms, alertable);
    if (meet) g_rendezvous.Meet(g_rendezvous.tested, me);
    return result;
}

TEST_F(StateMachineObject, StartRacingTheContinuationRunsTheProcessOnce) {
    {
        const auto machine = Create();
        StopAtTheSecondActivity(machine, AddAll(machine.Get(), {10, 20, 30}));
    }
    const auto machine = Create();
    const auto activities = AddAll(machine.Get(), {10, 20, 30});
    std::promise<void> release;
    const std::shared_future<void> gate = release.get_future().share();
    std::promise<void> entered;
    std::atomic<int> runs{0};
    // The winner is held here until the gate opens, which keeps its run under way while the loser
    // tries to start. The counter also keeps "entered" from being set twice.
    activities[1]->SetExecute([&](StateConfiguration&) {
        if (runs++ == 0) entered.set_value();
        gate.wait();
        return zel::sOk;
    });

    zel::system::ScopedApiOverride seam;
    seam.Table().waitForMultipleObjects = &MeetAroundImmediateTests;
    g_rendezvous.host = std::this_thread::get_id();
    g_rendezvous.arrived.clear();
    g_rendezvous.tested.clear();
    g_rendezvous.active = true;

    std::promise<zel::result_t> hostStart;
    std::thread host([&] { hostStart.set_value(machine->Start()); });
    ASSERT_EQ(machine->ContinueIfNeeded(), zel::sOk);
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::milliseconds(kRealLimitMs)),
              std::future_status::ready);
    // One of the two has given up, or gives up within the rendezvous time.
    auto hostResult = hostStart.get_future();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealLimitMs);
    bool hostLost = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // The winner cannot return while the gate is shut, so a Start that has returned has lost;
        // a ContinueIfNeeded result record means that the continuation has.
        hostLost = hostResult.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        if (hostLost || Count("vq::service::tfu::StateMachine::ContinueIfNeeded result:") != 0) break;
        std::this_thread::yield();
    }
    // Meetings are switched off before the gate opens, sparing the remaining tests the 25 ms
    // waits.
    g_rendezvous.active = false;
    release.set_value();
    host.join();
    // The join covers the case where Start won. If the continuation won, its run has to end by
    // itself first, or the Stop below could cancel it before activity 30.
    while (machine->IsProcessing() == zel::sOk && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(machine->Stop(), zel::sOk);

    EXPECT_EQ(runs, 1);
    const zel::result_t hostStarted = hostResult.get();
    const auto continued = Records("vq::service::tfu::StateMachine::ContinueIfNeeded result:");
    ASSERT_EQ(continued.size(), 1u);
    if (hostLost) {
        EXPECT_EQ(hostStarted, zel::eNotReady);
        EXPECT_NE(continued[0].text.find("result:0x00000000"), std::string::npos);
    } else {
        EXPECT_EQ(hostStarted, zel::sOk);
        EXPECT_NE(continued[0].text.find("result:0x80000063"), std::string::npos);
    }
    EXPECT_EQ(Count("(m_readyEvent.Wait(0) == zel::sOk),(bool) failed"), 1u);
    // E10 and the first E20 come from the interrupted run, the second E20 and E30 from the run
    // that won the race; a second winner would have added entries.
    EXPECT_EQ(m_journal->Names(), (Names{"E10", "E20", "E20", "E30"}));
}

} // namespace
} // namespace tfu_test
