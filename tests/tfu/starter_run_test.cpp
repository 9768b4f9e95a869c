// Service starts through the starter with the reference host: the configuration download, the run
// of the state machine, the stored manual-upgrade flag and the user question, on the starting
// thread and, for a run that another thread made, on the starter's own thread.
#include <functional>
#include <thread>
#include <vector>

#include "starter_test_support.h"

namespace starter_test {
namespace {

// Drives a starter through complete service starts and checks what it returns, stores, downloads
// and asks. A start that goes all the way continues a stored question if there is one, downloads
// the configuration, runs the machine's activities, stores the flag and, if the run calls for it,
// asks a new question. The tests follow this through the journal, the server's request list, the
// trace records and the scripted requester. These add up over a test, so an expected count can
// include earlier starts of the same test.
class StarterRun : public StarterHost {};

TEST_F(StarterRun, ServiceStartFetchesTheConfigurationAndRunsTheProcess) {
    CreateService();
    // Asking for the flag does not write: with no node in the store the answer is sFalse, and the
    // next line checks that the call has not created one.
    EXPECT_EQ(m_starter->IsRequireManualUpgrade(), zel::sFalse) << "nothing stored yet";
    EXPECT_EQ(StoredFlag(), std::nullopt);

    ASSERT_EQ(m_starter->Start(), zel::sOk);
    EXPECT_EQ(store_test::ReadFileBytes(ConfigFile()), "<configuration version=\"1\"/>");
    EXPECT_EQ(m_journal->Names(), (std::vector<std::string>{"E10", "E20"}));
    // The run stores the flag even when no manual upgrade is needed, so the node goes from absent
    // to false.
    EXPECT_EQ(StoredFlag(), false);
    EXPECT_TRUE(m_requester->Calls().empty());
    ASSERT_EQ(m_updater.updater->Filters().size(), 1u);
    EXPECT_TRUE(
        m_updater.updater->Filters()[0].starts_with(u"ComponentID=TfuConfig:App=Product 1.0.0.0:Arch=x64:"));
    EXPECT_EQ(Count("update result: 0x00000000"), 1u);
    EXPECT_EQ(Count("vq::service::tfu::StateMachineStarter::Start finished with result:0x00000000"), 1u);
    EXPECT_EQ(Count(" processing by starter"), 1u) << "the run's OnComplete is left to Start";
    EXPECT_EQ(m_starter->IsRequireManualUpgrade(), zel::sFalse);

    // The next start finds the same configuration: nothing new, the process is not run.
    EXPECT_EQ(m_starter->Start(), zel::sFalse);
    EXPECT_EQ(Count("There are no new updates"), 1u);
    EXPECT_EQ(m_journal->Names().size(), 2u);

    // New content under the same name counts as an update, so both activities run again and the
    // journal grows from 2 to 4 entries.
    ServeConfiguration("<configuration version=\"2\"/>");
    EXPECT_EQ(m_starter->Start(), zel::sOk);
    EXPECT_EQ(m_journal->Names().size(), 4u);
}

TEST_F(StarterRun, FileOfInterestIsTheLastElementOfTheConfiguredPath) {
    struct Case {
        std::u16string path;
        result_t expected;
    };
    // The comparison ignores case and takes both slashes and a drive colon as separators, so the
    // second path matches the served upgrade.xml although its variable is undefined. A path that
    // ends in a backslash has an empty last element and matches nothing, which gives sFalse.
    const Case cases[] = {
        {u"%VQ_STARTER_TEST_DIR%\\upgrade.xml", zel::sOk},
        {u"%VQ_STARTER_UNDEFINED%/folder\\UPGRADE.xml", zel::sOk},
        {u"C:upgrade.xml", zel::sOk},
        {u"upgrade.xml", zel::sOk},
        {u"C:\\folder\\other.xml", zel::sFalse},
        {u"%VQ_STARTER_TEST_DIR%\\", zel::sFalse},
    };
    CreateMachine();
    Add(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        std::filesystem::remove(ConfigFile()); // so the download updates it
        m_settings.configFilePath.assign(c.path);
        // The settings are handed over at creation, so each path gets a starter of its own, while
        // the machine is shared by all cases.
        ASSERT_TRUE(CreateStarter());
        EXPECT_EQ(m_starter->Start(), c.expected);
    }
}

TEST_F(StarterRun, OverlapSourceReplacesTheUpdaterIndex) {
    // The file URL is relative to the index, so u.xml is fetched from /mirror/u.xml.
    const std::string index =
        R"({"components":[{"id":"TfuConfig","files":[{"name":"upgrade.xml","url":"u.xml"}]}]})";
    m_server.Get("/mirror/index.json", Answer(index));
    m_server.Get("/mirror/u.xml", Answer("mirrored"));
    // The updater's own index answers 404, so the start could not succeed through it; the request
    // count at the end shows that it is not even tried.
    m_server.Get(kIndexPath, Answer("", 404));
    m_settings.overlapSourceUrl.assign(zel::system::Utf8ToUtf16(m_server.Url("/mirror/index.json")));
    CreateService();
    ASSERT_EQ(m_starter->Start(), zel::sOk);
    EXPECT_EQ(store_test::ReadFileBytes(ConfigFile()), "mirrored");
    EXPECT_EQ(Requests(kIndexPath), 0u);
}

TEST_F(StarterRun, MachineRunningOrDisabledLeavesStorageAndUpdaterAlone) {
    CreateService();
    {
        m_first->SetExecute(m_first->BlockUntilCancelled());
        // The machine is started directly and not through the starter, so no start is under way in
        // the starter and the refusal comes from the machine's state.
        std::thread run([&] { m_machine->Start(); });
        ASSERT_TRUE(m_first->WaitUntilBlocked(kRealLimit));
        EXPECT_EQ(m_starter->Start(), zel::eNotReady);
        EXPECT_EQ(Count("State machine is not ready now"), 1u);
        // Stop cancels the blocked activity, which lets Start return on the other thread; a join
        // before it would not end.
        m_machine->Stop();
        run.join();
    }
    CreateService(); // the stopped machine refuses every later run
    ASSERT_EQ(m_machine->SetStatus(status::DisabledTemporarily), zel::sOk);
    EXPECT_EQ(m_starter->Start(), zel::eNotReady);
    EXPECT_EQ(Count("(status == status::Enabled),(bool) failed: result = falsestate machine is not enabled"),
              1u);

    // Checked once for both refusals: each comes before the flag is written and before the first
    // request.
    EXPECT_EQ(StoredFlag(), std::nullopt);
    EXPECT_TRUE(m_server.Requests().empty());
}

TEST_F(StarterRun, MachineDisabledDuringTheDownloadCancelsAndRemovesTheFile) {
    CreateService();
    // The gate holds back the file. Once the request has arrived, Start has passed its first look
    // at the machine, so the status change below falls between that look and the run.
    const auto gate = m_server.MakeGate();
    m_server.Get(kFilePath, Answer("<configuration/>", 200, gate));
    result_t result = zel::eUnexpected;
    std::thread run([&] { result = m_starter->Start(); });
    ASSERT_TRUE(gate->WaitArrivals(1, 10'000));
    ASSERT_EQ(m_machine->SetStatus(status::DisabledTemporarily), zel::sOk);
    gate->Open();
    run.join();
    EXPECT_EQ(result, zel::eCancelled);
    // A file left behind would count as known content, and a later start would then find nothing
    // new and skip the process.
    EXPECT_FALSE(ConfigExists());
    EXPECT_EQ(Count("State machine is not ready now, remove local config file"), 1u);
    EXPECT_TRUE(m_journal->Names().empty());
}

TEST_F(StarterRun, OnlyOneRunAtATime) {
    CreateService();
    const auto gate = m_server.MakeGate();
    // An index without components lets the held start end with sFalse once the gate opens, with no
    // file to fetch and no activity to run.
    m_server.Get(kIndexPath, Answer(R"({"components":[]})", 200, gate));
    result_t first = zel::eUnexpected;
    std::uint32_t firstThread = 0;
    std::thread run([&] {
        firstThread = ThisThread();
        first = m_starter->Start();
    });
    ASSERT_TRUE(gate->WaitArrivals(1, 10'000));
    std::uint32_t updating = 0;
    // The thread id can be read while the run holds the lock. Start and IsRequireManualUpgrade try
    // the lock and give up at once with eNotReady, which makes the 2 records counted below.
    EXPECT_EQ(m_starter->GetUpdatingThreadId(&updating), zel::sOk);
    EXPECT_EQ(m_starter->Start(), zel::eNotReady);
    EXPECT_EQ(m_starter->IsRequireManualUpgrade(), zel::eNotReady);
    EXPECT_EQ(Count("(lock.try_lock()),(bool) failed: result = falsealready executing"), 2u);
    gate->Open();
    run.join();
    // Compared after the join, because firstThread is written on the other thread.
    EXPECT_EQ(updating, firstThread);
    EXPECT_NE(updating, 0u);
    EXPECT_EQ(first, zel::sFalse);
    // The id goes back to 0 when the run ends, so 0 means that no start is under way.
    EXPECT_EQ(m_starter->GetUpdatingThreadId(&updating), zel::sOk);
    EXPECT_EQ(updating, 0u);
}

TEST_F(StarterRun, ManualUpgradeIsStoredAndAskedOnTheStartingThread) {
    struct Case {
        const char* name;
        RequesterAnswer answer;
        result_t expected;
    };
    // An answer pairs the requester's result with the accepted value. sOk with false ends the
    // start with eProcessFinished, sFalse means there was nothing to ask and the start succeeds,
    // and a failure of the requester becomes the result of Start.
    const Case cases[] = {
        {"accepted", {zel::sOk, true}, zel::sOk},
        {"declined", {zel::sOk, false}, eProcessFinished},
        {"nothing to ask", {zel::sFalse, false}, zel::sOk},
        {"requester fails", {zel::eAccessDenied, false}, zel::eAccessDenied},
    };
    CreateService();
    m_second->SetExecute(RequireManualUpgrade());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before leaves the flag true, and Start would then continue the old question
        // first, so the flag is cleared for each case.
        StoreFlag(false);
        std::filesystem::remove(ConfigFile());
        m_requester->SetQuery(c.answer);
        EXPECT_EQ(m_starter->Start(), c.expected);
        // The flag is true whatever the answer was, even after an acceptance; it is a later run
        // without the manual-upgrade result that turns it to false.
        EXPECT_EQ(StoredFlag(), true);
        EXPECT_EQ(m_starter->IsRequireManualUpgrade(), zel::sOk);
        const auto calls = m_requester->Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_FALSE(calls.back().continued);
        EXPECT_EQ(calls.back().kind, 2u);
        EXPECT_EQ(calls.back().thread, zel::system::CurrentThreadId());
    }
    EXPECT_EQ(m_requester->Calls().size(), std::size(cases));
    // One record for each of the 4 cases, all on the same machine: it accepts a new run after such
    // an end, unlike after a Stop.
    EXPECT_EQ(Count("Tfu process ends up with an unrecoverable error"), std::size(cases));
    EXPECT_EQ(Count("(stateMachineResult),(ZEL_SUCCEEDED(_result)) failed: result = 0xa7b40001"),
              std::size(cases));
}

TEST_F(StarterRun, OtherUnrecoverableResultNeedsNoQuestion) {
    // Set before CreateService, because the machine receives its settings when it is created.
    m_machineSettings.retryInfo = {1, 0};
    CreateService();
    m_first->SetExecute(zel::eAccessDenied);
    // The stored true makes Start continue the old question. The accepted answer lets it go on,
    // and the failing run then stores false, since its result is not the manual-upgrade one.
    StoreFlag(true);
    m_requester->SetContinue({zel::sOk, true});
    EXPECT_EQ(m_starter->Start(), zel::sOk);
    EXPECT_EQ(StoredFlag(), false);
    EXPECT_EQ(Count("(stateMachineResult),(ZEL_SUCCEEDED(_result)) failed: result = 0x8000004b"), 1u);
    EXPECT_EQ(m_requester->Calls().size(), 1u) << "only the continued question";
}

TEST_F(StarterRun, StoredFlagContinuesThePreviousQuestionFirst) {
    struct Case {
        const char* name;
        RequesterAnswer answer;
        result_t expected;
        bool flagAfter;
        // Counts journal entries, not starts: 2 stands for activities 10 and 20 of one run, 0 for
        // a start that ended at the question.
        std::size_t runs;
    };
    // A declined or failed continuation ends the start before the download and keeps the flag
    // true, so the question comes back. After an acceptance, or with nothing to continue, the run
    // takes place and its outcome writes false.
    const Case cases[] = {
        {"declined", {zel::sOk, false}, eProcessFinished, true, 0},
        {"continuing failed", {zel::eCancelled, false}, zel::eCancelled, true, 0},
        {"accepted", {zel::sOk, true}, zel::sOk, false, 2},
        {"nothing to continue", {zel::sFalse, false}, zel::sOk, false, 2},
    };
    CreateService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFlag(true);
        std::filesystem::remove(ConfigFile());
        m_journal->Clear();
        m_requester->SetContinue(c.answer);
        // The server's request list grows over all cases, so a download is recognised by the
        // growth from this point.
        const std::size_t requests = m_server.Requests().size();
        EXPECT_EQ(m_starter->Start(), c.expected);
        EXPECT_EQ(StoredFlag(), c.flagAfter);
        EXPECT_EQ(m_journal->Names().size(), c.runs);
        EXPECT_EQ(m_server.Requests().size() > requests, c.runs != 0) << "downloads only after the question";
        ASSERT_FALSE(m_requester->Calls().empty());
        EXPECT_TRUE(m_requester->Calls().back().continued);
        EXPECT_EQ(m_requester->Calls().back().kind, 2u);
    }
}

TEST_F(StarterRun, RunOfAnotherThreadIsAnsweredOnTheStartersOwnThread) {
    CreateService();
    zel::system::ThreadId runThread = 0;
    // RequireManualUpgrade only builds the step; the second pair of parentheses runs it on this
    // configuration, after the thread id has been noted.
    m_second->SetExecute([&](StateConfiguration& configuration) {
        runThread = zel::system::CurrentThreadId();
        return RequireManualUpgrade()(configuration);
    });
    m_requester->SetQuery({zel::sOk, true});
    // A process stopped at its second activity, continued by the machine itself.
    State pending;
    pending.index = 20;
    ASSERT_EQ(m_host->WriteState(pending), zel::sOk);
    ASSERT_EQ(m_machine->ContinueIfNeeded(), zel::sOk);

    ASSERT_TRUE(m_requester->WaitForCalls(1, kRealLimit));
    EXPECT_EQ(m_machine->Stop(), zel::sOk); // the run has ended
    const auto call = m_requester->Calls()[0];
    EXPECT_FALSE(call.continued);
    EXPECT_NE(call.thread, runThread);
    EXPECT_NE(call.thread, zel::system::CurrentThreadId());
    // An id of 0 would mean that the step had not run, and the comparison with call.thread would
    // then prove nothing.
    EXPECT_NE(runThread, 0u);
    EXPECT_EQ(StoredFlag(), true);
    EXPECT_EQ(Count("vq::service::tfu::StateMachineStarter::OnComplete result:0xa7b40001"), 1u);
    EXPECT_EQ(m_starter->Stop(), zel::sOk);
    EXPECT_EQ(Count("vq::service::tfu::StateMachineStarter::CleanupThreadRequester waiting thread..."), 1u);
}

TEST_F(StarterRun, SecondQuestionWhileTheFirstThreadIsKeptIsRefused) {
    CreateMachine();
    ASSERT_TRUE(CreateStarter());
    // The sink is called directly, without a Start, so the starter treats the result as that of
    // another thread's run and opens a thread for the question.
    ComPtr<ITfuProcessNotification> sink;
    ASSERT_EQ(m_starter->QueryInterface(ITfuProcessNotification::IID, sink.RefVoid()), zel::sOk);
    m_requester->SetQuery({zel::sOk, false});
    EXPECT_EQ(sink->OnComplete(eManualUpgradeRequired), zel::sOk);
    ASSERT_TRUE(m_requester->WaitForCalls(1, kRealLimit));
    // The question thread ends holding nothing; until a Start or Stop cleans it up it is kept.
    const auto deadline = std::chrono::steady_clock::now() + kRealLimit;
    // eNotReady shows that the question thread still holds the starter. Waiting until this changes
    // makes sure that the refusal below comes from the kept thread and not from a question still
    // going on.
    while (m_starter->IsRequireManualUpgrade() == zel::eNotReady &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(sink->OnComplete(eManualUpgradeRequired), zel::eAlreadyExists);
    EXPECT_EQ(Count("(!m_threadRequester),(bool) failed: result = false"), 1u);
    EXPECT_EQ(m_requester->Calls().size(), 1u);
}

TEST_F(StarterRun, NotificationsOtherThanStartAndCompleteAreNotImplemented) {
    CreateMachine();
    ASSERT_TRUE(CreateStarter());
    ComPtr<ITfuProcessNotification> sink;
    ASSERT_EQ(m_starter->QueryInterface(ITfuProcessNotification::IID, sink.RefVoid()), zel::sOk);
    EXPECT_EQ(sink->OnStart(), zel::sOk);
    EXPECT_EQ(sink->OnActivityExecuting(1), zel::eNotImplemented);
    EXPECT_EQ(sink->OnActivityExecuted(1, zel::sOk), zel::eNotImplemented);
    EXPECT_EQ(sink->Reserved7(1, 2, 3, 4), zel::eNotImplemented);
    EXPECT_EQ(sink->OnActivityRollingBack(1), zel::eNotImplemented);
    EXPECT_EQ(sink->OnActivityRolledBack(1, zel::sOk), zel::eNotImplemented);
    // Results that need no question leave the stored flag alone.
    EXPECT_EQ(sink->OnComplete(zel::eCancelled), zel::sOk);
    EXPECT_EQ(sink->OnComplete(zel::sOk), zel::sOk);
    EXPECT_EQ(StoredFlag(), std::nullopt);
    EXPECT_TRUE(m_requester->Calls().empty());
}

TEST_F(StarterRun, CreationNeedsStorageServicesAndSettings) {
    struct Case {
        const char* name;
        // 0 withholds no interface; that case passes a null settings pointer instead.
        zel::iid_t missing;
        bool settings;
        result_t expected;
    };
    const Case cases[] = {
        {"no tracer", zel::ITracer::IID, true, zel::eNotFound},
        {"no persistent storage", zel::IPersistentStorage::IID, true, zel::eNotFound},
        {"no data storage factory", zel::ISerializableDataStorageFactory::IID, true, zel::eNotFound},
        {"no settings", 0, false, zel::eInvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The failure is set for one interface and cleared at the end of the pass, so each case
        // lacks one thing and the creation after the loop finds everything.
        if (c.missing) m_host->standard.locator->FailInterface(c.missing, zel::eNotFound);
        zel::ObjectCreationParameters parameters{m_host->Locator(), c.settings ? &m_settings : nullptr};
        ComPtr<zel::IObject> object;
        EXPECT_EQ(zelCreateObject(ClsidStateMachineStarter, &parameters, object.Ref()), c.expected);
        EXPECT_FALSE(object);
        if (c.missing) m_host->standard.locator->ClearFailure(c.missing);
    }
    result_t created = zel::eUnexpected;
    EXPECT_TRUE(CreateStarter(&created));
    EXPECT_EQ(created, zel::sOk);
    // The constructor's record appears once, for the successful creation, so the 4 refused ones
    // wrote none.
    EXPECT_EQ(Count("vq::service::tfu::StateMachineStarter::StateMachineStarter"), 1u);
}

} // namespace
} // namespace starter_test
