// Stop at each phase of a service start: before any start, during the configuration download,
// during the process, during the user question on the starting thread and on the starter's own
// thread (also just before that question waits), and when the starter goes away with a question
// open.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "starter_test_support.h"

namespace starter_test {
namespace {

// Stops a starter at a chosen moment and checks that the call returns, what the interrupted start
// reports and what is left for the next one. To hit the moment, a gate, a blocking activity or a
// blocking requester holds the work in place, and the test waits until it has arrived there before
// it calls Stop. Start or Stop gets a thread of its own where it would otherwise block the test.
class StarterStop : public StarterHost {
protected:
    // Runs Start on a thread of its own.
    void StartAside() {
        m_run = std::thread([this] { m_result = m_starter->Start(); });
    }
    // The join orders the helper thread's write of m_result before this read. It needs a
    // StartAside before it and works once for each, as a joined thread cannot be joined again.
    result_t Finished() {
        m_run.join();
        return m_result;
    }

    std::thread m_run;
    // Begins as eUnexpected, so a result that was not written is not taken for a success.
    result_t m_result = zel::eUnexpected;
};

TEST_F(StarterStop, StopBeforeAnyStartLeavesLaterStartsAlone) {
    CreateService();
    EXPECT_EQ(m_starter->Stop(), zel::sOk);
    EXPECT_EQ(Count("vq::service::tfu::StateMachineStarter::Stopdone"), 1u);
    EXPECT_EQ(m_starter->Start(), zel::sOk);
    EXPECT_EQ(m_journal->Names().size(), 2u);
}

TEST_F(StarterStop, StopAfterAStartEndsTheNextStartAfterItsDownload) {
    CreateService();
    ASSERT_EQ(m_starter->Start(), zel::sOk);
    // Unlike a Stop before any start, this one carries over to the next Start, which still
    // downloads but then ends with eCancelled.
    EXPECT_EQ(m_starter->Stop(), zel::sOk);
    ServeConfiguration("<configuration version=\"2\"/>");
    EXPECT_EQ(m_starter->Start(), zel::eCancelled);
    EXPECT_EQ(Requests(kFilePath), 2u) << "the configuration is still fetched";
    EXPECT_FALSE(ConfigExists()) << "and removed again";
    EXPECT_EQ(Count("Interrupted during process, remove local config file"), 1u);
    EXPECT_EQ(Count("' exists, remove it"), 1u);
    // The 2 entries come from the first start; the second runs no activity.
    EXPECT_EQ(m_journal->Names().size(), 2u);
}

TEST_F(StarterStop, StopDuringTheDownloadWaitsAndCancelsTheRun) {
    CreateService();
    const auto gate = m_server.MakeGate();
    m_server.Get(kFilePath, Answer("<configuration/>", 200, gate));
    StartAside();
    ASSERT_TRUE(gate->WaitArrivals(1, 10'000));
    result_t stopped = zel::eUnexpected;
    // Stop waits for the running start, which is itself held at the gate, so it needs its own
    // thread. The gate opens only after the waiting record, or the download could end before Stop
    // had taken hold.
    std::thread stop([&] { stopped = m_starter->Stop(); });
    ASSERT_TRUE(WaitForRecord("waiting for completion..."));
    gate->Open();
    stop.join();
    EXPECT_EQ(stopped, zel::sOk);
    EXPECT_EQ(Finished(), zel::eCancelled);
    EXPECT_FALSE(ConfigExists());
    EXPECT_TRUE(m_journal->Names().empty());
}

TEST_F(StarterStop, StopDuringTheProcessStopsTheMachine) {
    CreateService();
    m_second->SetExecute(m_second->BlockUntilCancelled());
    StartAside();
    ASSERT_TRUE(m_second->WaitUntilBlocked(kRealLimit));
    EXPECT_EQ(m_starter->Stop(), zel::sOk);
    EXPECT_EQ(Finished(), zel::sOk) << "Start reports its own success whatever the run's result";
    EXPECT_GE(m_second->CancelCalls(), 1u);
    EXPECT_EQ(Count("Tfu process interrupted for a while"), 1u);
    EXPECT_EQ(Count("finished with result:0x80000051"), 1u);
    // The interrupted run did not ask for a manual upgrade, so false is stored and the next start
    // has no question to continue.
    EXPECT_EQ(StoredFlag(), false);
}

TEST_F(StarterStop, StopDuringTheQuestionOnTheStartingThread) {
    CreateService();
    m_second->SetExecute(RequireManualUpgrade());
    // The third value makes the requester block, so the acceptance in the second one is not
    // delivered when the cancel ends the question.
    m_requester->SetQuery({zel::sOk, true, true});
    StartAside();
    ASSERT_TRUE(m_requester->WaitUntilBlocked(kRealLimit));
    EXPECT_EQ(m_starter->Stop(), zel::sOk);
    EXPECT_EQ(Finished(), zel::eCancelled);
    EXPECT_EQ(StoredFlag(), true) << "the question is continued at the next start";
    EXPECT_EQ(Count("QueryAcceptance result: 0x80000051"), 1u);
}

TEST_F(StarterStop, StopDuringTheQuestionOnTheStartersThread) {
    CreateService();
    m_requester->SetQuery({zel::sOk, true, true});
    ComPtr<ITfuProcessNotification> sink;
    ASSERT_EQ(m_starter->QueryInterface(ITfuProcessNotification::IID, sink.RefVoid()), zel::sOk);
    // OnComplete returns while the question is still open, because the question runs on the
    // starter's own thread and not on the caller's.
    ASSERT_EQ(sink->OnComplete(eManualUpgradeRequired), zel::sOk);
    ASSERT_TRUE(m_requester->WaitUntilBlocked(kRealLimit));
    EXPECT_NE(m_requester->Calls()[0].thread, zel::system::CurrentThreadId());
    EXPECT_EQ(m_starter->IsRequireManualUpgrade(), zel::eNotReady) << "the question thread holds the starter";

    EXPECT_EQ(m_starter->Stop(), zel::sOk);
    EXPECT_GE(m_requester->CancelCalls(), 1u);
    EXPECT_EQ(Count("CleanupThreadRequester waiting thread..."), 1u);
    // The starter is free again and the flag stored for the question is still true, so sOk takes
    // the place of eNotReady.
    EXPECT_EQ(m_starter->IsRequireManualUpgrade(), zel::sOk);
}

// A requester whose question halts where the question thread has passed its stop check but does
// not wait for the user yet: a cancel that comes there is lost, as with a real requester. The test
// lets the question go on to its wait, which only a cancel or the user's answer ends.
class WindowRequester final : public vq::host::HostObject<updater::IProductRequester> {
public:
    // Halts twice under one lock: first in the window, which LeaveWindow ends, then in the wait,
    // which a cancel or Answer ends. m_waiting changes while the lock is held, so a CancelQuery
    // comes either before the wait and is lost, or during it and ends it.
    result_t ZEL_CALL QueryAcceptance(const std::uint32_t*, bool* accepted) override {
        std::unique_lock lock(m_lock);
        m_inWindow = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_leaveWindow; });
        m_waiting = true;
        m_changed.wait(lock, [&] { return m_cancelled || m_answered; });
        m_waiting = false;
        m_ended = true;
        m_changed.notify_all();
        // A cancel wins over an answer that has arrived as well, and accepted is then left
        // untouched.
        if (m_cancelled) return zel::eCancelled;
        *accepted = true;
        return zel::sOk;
    }
    result_t ZEL_CALL ContinuePreviousQueryAcceptance(const std::uint32_t*, bool*) override {
        return zel::sFalse;
    }
    // Counts each call but takes effect only during the wait. A call in the window gives m_cancels
    // 1 and leaves m_cancelled false; a second one during the wait gives 2 and sets m_cancelled.
    result_t ZEL_CALL CancelQuery() override {
        std::lock_guard guard(m_lock);
        ++m_cancels;
        if (m_waiting) m_cancelled = true;
        m_changed.notify_all();
        return zel::sOk;
    }

    bool WaitInWindow() {
        return WaitFor([&] { return m_inWindow; });
    }
    // A lost cancel satisfies this too, which is what the test has to know before it opens the
    // window.
    bool WaitForCancel() {
        return WaitFor([&] { return m_cancels > 0; });
    }
    bool WaitUntilEnded() {
        return WaitFor([&] { return m_ended; });
    }
    void LeaveWindow() { Set(m_leaveWindow); }
    void Answer() { Set(m_answered); }
    bool Cancelled() {
        std::lock_guard guard(m_lock);
        return m_cancelled;
    }

private:
    template <class Condition>
    bool WaitFor(Condition condition) {
        // Waits at most kRealLimit and returns the condition's last value, so a hang becomes a
        // false result.
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, kRealLimit, condition);
    }
    // Takes the flag by reference so that it changes under the lock; a waiter then cannot miss the
    // change between its check and its sleep.
    void Set(bool& flag) {
        std::lock_guard guard(m_lock);
        flag = true;
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_inWindow = false;
    bool m_leaveWindow = false;
    bool m_waiting = false;
    bool m_cancelled = false;
    bool m_answered = false;
    bool m_ended = false;
    std::uint32_t m_cancels = 0;
};

TEST_F(StarterStop, StopJustBeforeTheQuestionWaitsOnTheStartersThread) {
    CreateService();
    const auto requester = vq::host::MakeObject<WindowRequester>();
    // The starter exists already, so the replacement works because it looks the requester up when
    // a question comes up and not at creation.
    m_host->standard.locator->Replace(updater::IProductRequester::IID, requester.Get());
    ComPtr<ITfuProcessNotification> sink;
    ASSERT_EQ(m_starter->QueryInterface(ITfuProcessNotification::IID, sink.RefVoid()), zel::sOk);
    ASSERT_EQ(sink->OnComplete(eManualUpgradeRequired), zel::sOk);
    ASSERT_TRUE(requester->WaitInWindow());

    result_t stopped = zel::eUnexpected;
    std::thread stop([&] { stopped = m_starter->Stop(); });
    ASSERT_TRUE(requester->WaitForCancel()) << "Stop's first cancel comes before the question waits";
    // The first cancel was lost, so from here the question ends only if Stop cancels again while
    // it waits for the thread.
    requester->LeaveWindow();
    const bool ended = requester->WaitUntilEnded();
    if (!ended) requester->Answer(); // the user, so that a Stop that waits for them returns
    stop.join();
    EXPECT_TRUE(ended) << "Stop waited for the user's answer";
    EXPECT_TRUE(requester->Cancelled());
    EXPECT_EQ(stopped, zel::sOk);
    EXPECT_EQ(m_starter->IsRequireManualUpgrade(), zel::sOk)
        << "the question is asked again at the next start";
}

TEST_F(StarterStop, StarterGoingAwayCancelsAnOpenQuestion) {
    // The parts are created without CreateService, because a subscription would hold the starter
    // and keep it alive past the release below.
    CreateMachine();
    ASSERT_TRUE(CreateStarter());
    m_requester->SetQuery({zel::sOk, true, true});
    ComPtr<ITfuProcessNotification> sink;
    ASSERT_EQ(m_starter->QueryInterface(ITfuProcessNotification::IID, sink.RefVoid()), zel::sOk);
    ASSERT_EQ(sink->OnComplete(eManualUpgradeRequired), zel::sOk);
    ASSERT_TRUE(m_requester->WaitUntilBlocked(kRealLimit));
    // The sink is a reference to the same starter; while it is held, clearing m_starter would not
    // destroy the object.
    sink = nullptr;
    m_starter = nullptr; // joins the question thread
    EXPECT_GE(m_requester->CancelCalls(), 1u);
    EXPECT_EQ(Count("vq::service::tfu::StateMachineStarter::~StateMachineStarter"), 1u);
}

} // namespace
} // namespace starter_test
