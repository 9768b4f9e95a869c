// Attempts of one activity: counting, waits between attempts on virtual time, the interruption
// codes, a stop in the middle of a wait, suspend and resume, and the resume of an attempt that a
// crash cut off.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace tfu_test {
namespace {

using Seconds = std::vector<std::int64_t>;

TEST_F(Engine, FailingActivityIsRetriedEveryPeriodUntilItsAttemptsAreUsedUp) {
    struct Case {
        RetryInfo rule;
        Seconds calls;
    };
    const Case cases[] = {{{3, 3600}, {0, 3600, 7200}}, {{2, 0}, {0, 0}}, {{1, 60}, {0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rule.maxAttempts << " every " << c.rule.periodSeconds);
        auto options = Options();
        options.settings.retryInfo = c.rule;
        MakeHost(options);
        m_journal->Clear();
        m_start = m_clock.Now();
        const auto machine = Create();
        const auto activities = AddAll(machine.Get(), {10, 20});
        activities[1]->SetExecute(zel::eUnspecified);

        EXPECT_EQ(machine->Start(), zel::eUnspecified);
        EXPECT_EQ(CallSeconds(20), c.calls);
        EXPECT_EQ(Count("Exceed the maximum number of attempts"), 1u);
        EXPECT_EQ(Count("(result),(ZEL_SUCCEEDED(_result)) failed: result = 0xa7b40002"), 1u);
        // Then the failed process is rolled back and completed as a failure.
        const std::int64_t last = c.calls.back();
        EXPECT_EQ(CallSeconds(20, true), Seconds{last});
        EXPECT_EQ(CallSeconds(10, true), Seconds{last});
        const auto lines = StatisticsLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["errorCategory"], 9);
        EXPECT_EQ(lines[0]["errorCode"], 0x8000004Bu);
    }
}

TEST_F(Engine, TryLaterIsRetriedEveryPeriodWithoutUsingUpAttempts) {
    const auto machine = Create();
    const auto activity = Add(machine.Get(), 10);
    for (int i = 0; i < 5; ++i) activity->PushExecute(eTryLater);
    std::vector<std::uint32_t> attemptsSeen;
    activity->SetExecute([&](StateConfiguration&) {
        attemptsSeen.push_back(Node(Stored(), "retryProcessingInfo")["attempts"]);
        return zel::sOk;
    });

    EXPECT_EQ(machine->Start(), zel::sOk);
    EXPECT_EQ(CallSeconds(10), (Seconds{0, 3600, 7200, 10800, 14400, 18000}));
    EXPECT_EQ(attemptsSeen, std::vector<std::uint32_t>{1});
    EXPECT_EQ(Count("Exceed"), 0u);
}

TEST_F(Engine, InterruptionStopsTheRunAndTheNextRunResumesAtTheSameActivity) {
    struct Case {
        zel::result_t code;
        std::uint32_t status;  // after the run
        bool lastAttemptReset; // the next attempt is a first one and waits for nothing
    };
    const Case cases[] = {{zel::eCancelled, status::Enabled, true},
                          {eWaitForRestart, status::DisabledUntilRestart, true},
                          {eRestartRequired, status::Enabled, false},
                          {eWaitForRebootOs, status::DisabledUntilRebootOs, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(RecordingSubscriber::Hex(c.code));
        MakeHost(Options());
        m_journal->Clear();
        m_start = m_clock.Now();
        {
            const auto machine = Create();
            const auto activities = AddAll(machine.Get(), {10, 20, 30});
            activities[1]->PushExecute(c.code);
            EXPECT_EQ(machine->Start(), c.code);
            std::uint32_t current = 99;
            machine->GetStatus(&current);
            EXPECT_EQ(current, c.status);
            const State stored = Stored();
            EXPECT_EQ(stored.index, 20u);
            const auto attempt = Node(stored, "retryProcessingInfo");
            EXPECT_EQ(attempt["attempts"], 0);
            EXPECT_EQ(attempt["processingNow"], false);
            EXPECT_EQ(attempt["lastAttempt"] == 0, c.lastAttemptReset);
            EXPECT_EQ(Count("vq::service::tfu::StateMachine::ParseActivityResult result: "), 1u);
            // Waiting for a restart refuses Enabled until the service has restarted.
            if (c.status == status::DisabledUntilRestart) {
                EXPECT_EQ(machine->SetStatus(status::Enabled), zel::eNotReady);
            }
            // Waiting for a reboot ends when the system shuts down.
            if (c.status == status::DisabledUntilRebootOs) {
                ComPtr<app_core::loader::IPowerEvents> power;
                ASSERT_EQ(machine->QueryInterface(app_core::loader::IPowerEvents::IID, power.RefVoid()),
                          zel::sOk);
                EXPECT_EQ(power->OnSystemShuttingDown(), zel::sOk);
            }
        }
        const auto machine = Create();
        AddAll(machine.Get(), {10, 20, 30});
        EXPECT_EQ(machine->Start(), zel::sOk);
        EXPECT_EQ(m_journal->Names(), (std::vector<std::string>{"E10", "E20", "E20", "E30"}));
        EXPECT_EQ(CallSeconds(20), (Seconds{0, c.lastAttemptReset ? 0 : 3600}));
        EXPECT_EQ(Count("Continue process that was not completed yet"), 1u);
    }
}

TEST_F(Engine, StopDuringAnHourLongWaitReturnsAtOnceAndTheWaitResumesLater) {
    m_clock.SetAutoAdvance(false);
    {
        // Past the first activity: a process stopped at the first one simply starts anew.
        const auto machine = Create();
        const auto activity = AddAll(machine.Get(), {10, 20})[1];
        activity->PushExecute(zel::eUnspecified);
        zel::result_t started = 42;
        zel::system::Thread run([&] { started = machine->Start(); });
        ASSERT_TRUE(m_clock.WaitForBlockedWaiters(1, kRealLimitMs));
        EXPECT_EQ(machine->IsProcessing(), zel::sOk);
        const std::uint64_t tick = m_clock.TickMs();
        EXPECT_EQ(m_clock.PendingDeadlines(), std::vector<std::uint64_t>{tick + kHourMs});
        EXPECT_EQ(machine->Stop(), zel::sOk);
        ASSERT_EQ(run.Join(), zel::system::kWaitObject0);
        EXPECT_EQ(started, zel::eCancelled);
        EXPECT_EQ(m_clock.TickMs(), tick);
        EXPECT_EQ(machine->IsProcessing(), zel::sFalse);
        EXPECT_EQ(machine->Start(), zel::eNotReady); // a stop request is for good
        const auto attempt = Node(Stored(), "retryProcessingInfo");
        EXPECT_EQ(attempt["attempts"], 1);
        EXPECT_EQ(attempt["processingNow"], false);
    }
    m_clock.Advance(1000 * 1000); // the service is down for 1000 s
    m_clock.SetAutoAdvance(true);
    const auto machine = Create();
    AddAll(machine.Get(), {10, 20});
    EXPECT_EQ(machine->Start(), zel::sOk);
    EXPECT_EQ(CallSeconds(20), (Seconds{0, 3600}));
    EXPECT_EQ(CallSeconds(10), Seconds{0});
}

TEST_F(Engine, SuspendAndResumeKeepTheWallClockEndOfTheWait) {
    m_clock.SetAutoAdvance(false);
    const auto machine = Create();
    const auto activity = Add(machine.Get(), 10);
    activity->PushExecute(zel::eUnspecified);
    ComPtr<app_core::loader::IPowerEvents> power;
    ASSERT_EQ(machine->QueryInterface(app_core::loader::IPowerEvents::IID, power.RefVoid()), zel::sOk);
    zel::result_t started = 42;
    zel::system::Thread run([&] { started = machine->Start(); });

    ASSERT_TRUE(m_clock.WaitForBlockedWaiters(1, kRealLimitMs));
    const std::uint64_t tick = m_clock.TickMs();
    m_clock.Advance(600 * 1000);
    EXPECT_EQ(power->OnSystemSuspending(), zel::sOk);
    ASSERT_TRUE(m_clock.WaitForBlockedWaiters(1, kRealLimitMs));
    m_clock.AdvanceWallOnly(1200 * 1000); // asleep for 20 minutes
    EXPECT_EQ(power->OnSystemWakedUp(7), zel::sOk);
    ASSERT_TRUE(m_clock.WaitForBlockedWaiters(1, kRealLimitMs));
    EXPECT_EQ(m_clock.PendingDeadlines(), std::vector<std::uint64_t>{tick + 2400 * 1000});
    m_clock.Advance(1800 * 1000);
    ASSERT_EQ(run.Join(), zel::system::kWaitObject0);

    EXPECT_EQ(started, zel::sOk);
    EXPECT_EQ(CallSeconds(10), (Seconds{0, 3600}));
    EXPECT_EQ(Count("[StateMachine] wake up event happened, hibernation period:1200s"), 1u);
    EXPECT_EQ(Count("vq::service::tfu::StateMachine::OnSystemWakedUp reason:7"), 1u);
}

// A service started after a resume gets the wake-up without the suspend before it.
TEST_F(Engine, WakeUpWithoutASuspendIsNoFailure) {
    const auto machine = Create();
    const auto activities = AddAll(machine.Get(), {10, 20});
    activities[1]->PushExecute(zel::eUnspecified);
    ComPtr<app_core::loader::IPowerEvents> power;
    ASSERT_EQ(machine->QueryInterface(app_core::loader::IPowerEvents::IID, power.RefVoid()), zel::sOk);
    EXPECT_EQ(power->OnSystemWakedUp(1), zel::sOk);

    EXPECT_EQ(machine->Start(), zel::sOk);
    EXPECT_EQ(m_journal->Names(), (std::vector<std::string>{"E10", "E20", "E20"}));
    EXPECT_EQ(CallSeconds(20), (Seconds{0, 3600}));
    const auto lines = StatisticsLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["errorCategory"], 0);
    EXPECT_EQ(Count("failed: result = 0x80000040"), 0u);
}

TEST_F(Engine, LastAttemptInTheFutureIsNotWaitedFor) {
    m_clock.SetAutoAdvance(false);
    {
        const auto machine = Create();
        const auto activity = AddAll(machine.Get(), {10, 20})[1];
        activity->PushExecute(zel::eUnspecified);
        zel::system::Thread run([&] { machine->Start(); });
        ASSERT_TRUE(m_clock.WaitForBlockedWaiters(1, kRealLimitMs));
        EXPECT_EQ(machine->Stop(), zel::sOk);
    }
    m_clock.SetNow(m_start - 24 * 3600 * kSecond); // the clock was moved back a day
    const auto machine = Create();
    AddAll(machine.Get(), {10, 20});
    EXPECT_EQ(machine->Start(), zel::sOk);
    EXPECT_EQ(CallSeconds(20), (Seconds{0, -24 * 3600}));
    const auto invalid = Records(
        "vq::service::tfu::StateMachine::WaitForAttempt invalid last attempt. now: 31.12.2023 "
        "00:00:00.000, lastAttempt: 01.01.2024 00:00:00.000");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].level, 300);
}

TEST_F(Engine, ActivityThatThrowsCountsAsAFailedAttempt) {
    const auto machine = Create();
    const auto activity = Add(machine.Get(), 10);
    activity->PushExecute(
        [](StateConfiguration&) -> zel::result_t { throw std::runtime_error("disk gone"); });
    const auto subscriber = Subscribe(machine.Get());
    EXPECT_EQ(machine->Start(), zel::sOk);
    EXPECT_EQ(CallSeconds(10), (Seconds{0, 3600}));
    EXPECT_EQ(Count(" vq::service::tfu::StateMachine::ProcessOneAttemptForActivitydisk gone"), 1u);
    EXPECT_EQ(subscriber->Events()[2], "Executed 11 0x80000151");
}

TEST_F(Engine, StoredLastAttemptBeforeTheWindowsEpochFailsTheProcess) {
    State stored;
    stored.index = 20;
    stored.configuration.jsonData.assign(
        R"({"retryInfo":{"maxAttempts":3,"periodSeconds":3600},)"
        R"("retryProcessingInfo":{"attempts":1,"lastAttempt":5,"processingNow":false}})");
    ASSERT_EQ(m_host->WriteState(stored), zel::sOk);
    const auto machine = Create();
    AddAll(machine.Get(), {10, 20});
    EXPECT_EQ(machine->Start(), zel::eUnspecified);
    EXPECT_EQ(Count("(WaitForAttempt(state)),(ZEL_SUCCEEDED(_result)) failed: result = 0x80000046"), 1u);
    // Nothing was executed; the failed process was rolled back.
    EXPECT_EQ(m_journal->Names(), (std::vector<std::string>{"R20", "R10"}));
}

class CrashDuringExecute : public Engine, public ::testing::WithParamInterface<bool> {};

TEST_P(CrashDuringExecute, NextRunContinuesTheCutOffAttemptAtOnceWithoutCountingItTwice) {
    const bool sqlite = GetParam();
    auto options = Options();
    if (sqlite) options.sqlitePath = m_dir.File("store.db");
    MakeHost(options);

    State atCrash;
    {
        const auto machine = Create();
        const auto activities = AddAll(machine.Get(), {10, 20, 30});
        const auto block = activities[1]->BlockUntilCancelled();
        activities[1]->PushExecute([&](StateConfiguration& configuration) {
            atCrash = Stored(); // what a crash right now would leave behind
            return block(configuration);
        });
        zel::system::Thread run([&] { machine->Start(); });
        ASSERT_TRUE(activities[1]->WaitUntilBlocked(std::chrono::milliseconds(kRealLimitMs)));
        EXPECT_EQ(machine->Stop(), zel::sOk);
        ASSERT_EQ(run.Join(), zel::system::kWaitObject0);
        ASSERT_EQ(m_host->WriteState(atCrash), zel::sOk);
    }
    EXPECT_EQ(Node(atCrash, "retryProcessingInfo")["processingNow"], true);
    m_clock.Advance(600 * 1000);
    if (sqlite) MakeHost(options); // the process starts again over the same file
    m_host->standard.records->Clear();

    const auto machine = Create();
    const auto activities = AddAll(machine.Get(), {10, 20, 30});
    std::vector<std::uint32_t> attemptsSeen;
    activities[1]->SetExecute([&](StateConfiguration&) {
        attemptsSeen.push_back(Node(Stored(), "retryProcessingInfo")["attempts"]);
        return zel::sOk;
    });
    EXPECT_EQ(machine->Start(), zel::sOk);
    EXPECT_EQ(m_journal->Names(), (std::vector<std::string>{"E10", "E20", "E20", "E30"}));
    EXPECT_EQ(CallSeconds(20), (Seconds{0, 600}));
    EXPECT_EQ(attemptsSeen, std::vector<std::uint32_t>{1});
    EXPECT_EQ(Count("Previous attempt was interrupted unexpectedly, continue..."), 1u);
    EXPECT_EQ(Count("Continue interrupted attempt 1"), 1u);
}

#if VQ_HOST_HAS_SQLITE
INSTANTIATE_TEST_SUITE_P(Stores, CrashDuringExecute, ::testing::Values(false, true),
#else
INSTANTIATE_TEST_SUITE_P(Stores, CrashDuringExecute, ::testing::Values(false),
#endif
                         [](const auto& info) { return info.param ? "Sqlite" : "Memory"; });

// An activity that ends the process on every call (a crashing installer, a driver that reboots the
// machine): the first cut-off call is continued once, every later one counts as a used attempt, so
// the process goes on as with failures. A "crash" here is the state stored when the call began put
// back after the run.
TEST_F(Engine, CallsThatEndTheProcessUseUpTheAttempts) {
    using Starts = std::vector<std::vector<std::string>>;
    struct Case {
        std::uint32_t maxAttempts;
        const char* execute; // answers of activity 20's calls: k ends the process, o success, f failure
        const char* rollback;
        Starts starts; // the calls of each service start
        zel::result_t result;
    };
    const Case cases[] = {
        {3, "k", "o", {{"E10", "E20"}, {"E20"}, {"E20"}, {"R20", "R10"}}, zel::eUnspecified},
        {2, "k", "o", {{"E10", "E20"}, {"E20"}, {"R20", "R10"}}, zel::eUnspecified},
        // The one continuation is never refused, whatever the limit.
        {1, "k", "o", {{"E10", "E20"}, {"E20"}, {"R20", "R10"}}, zel::eUnspecified},
        {3, "ko", "o", {{"E10", "E20"}, {"E20", "E30"}}, zel::sOk},
        {3, "kko", "o", {{"E10", "E20"}, {"E20"}, {"E20", "E30"}}, zel::sOk},
        {2, "kko", "o", {{"E10", "E20"}, {"E20"}, {"R20", "R10"}}, zel::eUnspecified},
        // A rollback call gets one attempt: cut off twice, the rollback cannot go on.
        {1, "f", "k", {{"E10", "E20", "R20"}, {"R20"}, {}}, zel::eUnspecified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxAttempts << " " << c.execute << ":" << c.rollback);
        auto options = Options();
        options.settings.retryInfo = {c.maxAttempts, 60};
        MakeHost(options);
        m_journal->Clear();
        Starts starts;
        zel::result_t result = 42;
        for (int start = 0; start < 8; ++start) {
            const auto machine = Create();
            const auto activities = AddAll(machine.Get(), {10, 20, 30});
            std::optional<State> crashed;
            auto answer = [&](const char* letters, std::uint32_t call) -> zel::result_t {
                const std::string text(letters);
                switch (text[std::min<std::size_t>(call, text.size()) - 1]) {
                    case 'k':
                        crashed = Stored();
                        return zel::eCancelled; // the run stops here; its later writes are undone below
                    case 'f':
                        return zel::eUnspecified;
                    default:
                        return zel::sOk;
                }
            };
            const auto names = m_journal->Names();
            auto executes = static_cast<std::uint32_t>(std::count(names.begin(), names.end(), "E20"));
            auto rollbacks = static_cast<std::uint32_t>(std::count(names.begin(), names.end(), "R20"));
            activities[1]->SetExecute([&](StateConfiguration&) { return answer(c.execute, ++executes); });
            activities[1]->PushRollback([&](StateConfiguration&) { return answer(c.rollback, ++rollbacks); });
            result = machine->Start();
            const auto after = m_journal->Names();
            starts.emplace_back(after.begin() + static_cast<std::ptrdiff_t>(names.size()), after.end());
            if (!crashed) break;
            ASSERT_EQ(m_host->WriteState(*crashed), zel::sOk);
        }
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(result, c.result);
        const auto lines = StatisticsLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["errorCategory"], c.result == zel::sOk ? 0 : 9);
    }
}

TEST_F(Engine, StopDuringExecuteCancelsTheActivity) {
    const auto machine = Create();
    const auto activities = AddAll(machine.Get(), {10, 20});
    activities[0]->PushExecute(activities[0]->BlockUntilCancelled());
    zel::result_t started = 42;
    zel::system::Thread run([&] { started = machine->Start(); });
    ASSERT_TRUE(activities[0]->WaitUntilBlocked(std::chrono::milliseconds(kRealLimitMs)));
    EXPECT_EQ(machine->IsProcessing(), zel::sOk);
    EXPECT_EQ(machine->Stop(), zel::sOk);
    ASSERT_EQ(run.Join(), zel::system::kWaitObject0);
    EXPECT_EQ(started, zel::eCancelled);
    EXPECT_EQ(activities[0]->CancelCalls(), 1u);
    EXPECT_EQ(activities[1]->ExecuteCalls(), 0u);
    // The cancelled attempt is not counted: the next run starts it afresh.
    const auto attempt = Node(Stored(), "retryProcessingInfo");
    EXPECT_EQ(attempt["attempts"], 0);
    EXPECT_EQ(attempt["lastAttempt"], 0);
}

} // namespace
} // namespace tfu_test
