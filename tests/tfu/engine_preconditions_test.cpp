// Preconditions tested before every attempt: the host precondition checker and the restart an
// activity asks for.
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace tfu_test {
namespace {

using vq::host::PreconditionChecker;
using Seconds = std::vector<std::int64_t>;

// Each refusal makes the engine wait and ask again. The activity therefore runs late, but its
// first real call still sees one attempt. The clock moves by itself here, so the hours pass at
// once.
TEST_F(Engine, UnmetPreconditionsDelayTheAttemptWithoutCountingIt) {
    struct Case {
        const char* name;
        PreconditionChecker::Answer answer;
        // Seconds from m_start to the activity's only call. With half a second and three refusals,
        // each wait is raised to one second, so the call comes at 3.
        std::int64_t calledAt;
        std::uint32_t periodSeconds; // of "retryInfo" when the activity runs
        std::uint32_t settingsPeriod = 3600;
        // How many refusals are queued. The check after the last of them passes.
        int answers = 1;
    };
    const PreconditionChecker::Answer halfASecond{1, 0, 5'000'000};
    const Case cases[] = {
        {"retry after two hours", PreconditionChecker::NotMet(0, 7200), 7200, 7200},
        {"retry after a minute", PreconditionChecker::NotMet(0, 60), 60, 60},
        {"unknown kind keeps the period", PreconditionChecker::NotMet(5, 60), 3600, 3600},
        // Less than a second, or no period at all, still waits a second between the checks.
        {"retry after half a second", halfASecond, 3, 0, 3600, 3},
        {"unknown kind without a period", PreconditionChecker::NotMet(5), 2, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = Options();
        // The settings have to be in place before MakeHost, which builds the host from them.
        options.settings.retryInfo.periodSeconds = c.settingsPeriod;
        MakeHost(options);
        m_journal->Clear();
        // The clock runs on from one case to the next, so the zero point is taken anew for each.
        m_start = m_clock.Now();
        for (int i = 0; i < c.answers; ++i) m_host->preconditions->Push(c.answer);
        const auto machine = Create();
        const auto activity = Add(machine.Get(), 10);
        State seen;
        activity->SetExecute([&](StateConfiguration&) {
            // The stored state is copied during the call, because that is when the running attempt
            // shows as 1.
            seen = Stored();
            return zel::sOk;
        });
        EXPECT_EQ(machine->Start(), zel::sOk);
        EXPECT_EQ(CallSeconds(10), Seconds{c.calledAt});
        EXPECT_EQ(Node(seen, "retryProcessingInfo")["attempts"], 1);
        EXPECT_EQ(Node(seen, "retryInfo")["periodSeconds"], c.periodSeconds);
        // The extra call is the check that finally lets the attempt run.
        EXPECT_EQ(m_host->preconditions->Calls(), c.answers + 1u);
    }
}

// The end of the inner block destroys the first machine, and the second one plays the restarted
// service. Only one refusal is queued, so the second run passes its check.
TEST_F(Engine, PreconditionAskingForARestartDisablesUntilTheServiceRestarts) {
    m_host->preconditions->Push(PreconditionChecker::NotMet(1));
    {
        const auto machine = Create();
        const auto activities = AddAll(machine.Get(), {10, 20});
        EXPECT_EQ(machine->Start(), eWaitForRestart);
        EXPECT_EQ(activities[0]->ExecuteCalls(), 0u);
        std::uint32_t current = 0;
        machine->GetStatus(&current);
        EXPECT_EQ(current, status::DisabledUntilRestart);
        // The same machine can't be enabled again by hand; only a new one gets past this status.
        EXPECT_EQ(machine->SetStatus(status::Enabled), zel::eNotReady);
        EXPECT_EQ(Count("waiting for restart"), 1u);
    }
    const auto machine = Create();
    AddAll(machine.Get(), {10, 20});
    EXPECT_EQ(machine->Start(), zel::sOk);
    // The journal spans both runs, so a single E10 shows that the refused run executed nothing.
    EXPECT_EQ(m_journal->Names(), (std::vector<std::string>{"E10", "E20"}));
}

// Failing to get the checker is handled like an unmet precondition: the engine waits an hour and
// tries again, with no limit from the attempt count.
TEST_F(Engine, MissingPreconditionCheckerBlocksEveryAttemptAndNeverCountsIt) {
    m_clock.SetAutoAdvance(false);
    m_host->standard.locator->FailInterface(app_core::product::IPreconditionChecker::IID, zel::eNotFound);
    const auto machine = Create();
    const auto activity = Add(machine.Get(), 10);
    zel::result_t started = 42;
    // Start blocks in its waits, so it needs its own thread while the test moves the clock.
    zel::system::Thread run([&] { started = machine->Start(); });
    for (int hour = 0; hour < 3; ++hour) {
        // The clock may move only once the engine is waiting. Otherwise the new deadline would be
        // counted from the later time and that advance would not end the wait.
        ASSERT_TRUE(m_clock.WaitForBlockedWaiters(1, kRealLimitMs));
        EXPECT_EQ(m_clock.PendingDeadlines().size(), 1u);
        m_clock.Advance(kHourMs);
    }
    ASSERT_TRUE(m_clock.WaitForBlockedWaiters(1, kRealLimitMs));
    EXPECT_EQ(machine->Stop(), zel::sOk);
    ASSERT_EQ(run.Join(), zel::system::kWaitObject0);
    EXPECT_EQ(started, zel::eCancelled);
    EXPECT_EQ(activity->ExecuteCalls(), 0u);
    // One lookup at the start and one after each of the three hours make four.
    EXPECT_EQ(
        Count("(zel::GetInterface(GetServiceLocator(), preconditionChecker.Ref())),(ZEL_SUCCEEDED(_result)) "
              "failed: result = 0x8000004c"),
        4u);
    EXPECT_EQ(Node(Stored(), "retryProcessingInfo")["attempts"], 0);
}

TEST_F(Engine, RestartRequestedByAnActivityStopsBeforeTheNextOne) {
    {
        const auto machine = Create();
        const auto activities = AddAll(machine.Get(), {10, 20, 30});
        activities[0]->SetExecute([&](StateConfiguration& configuration) {
            // The flag is set but the call succeeds, so activity 10 counts as done and the restart
            // comes between it and 20.
            SetNode(configuration, RestartInfo{true});
            return zel::sOk;
        });
        EXPECT_EQ(machine->Start(), eRestartRequired);
        EXPECT_EQ(activities[1]->ExecuteCalls(), 0u);
        EXPECT_EQ(Count("require restart"), 1u);
        const State stored = Stored();
        // The index has already moved on and the flag is stored as cleared, so the next run begins
        // at 20 and does not ask for a restart again.
        EXPECT_EQ(stored.index, 20u);
        EXPECT_EQ(Node(stored, "restartInfo")["requireRestart"], false);
    }
    const auto machine = Create();
    AddAll(machine.Get(), {10, 20, 30});
    EXPECT_EQ(machine->Start(), zel::sOk);
    EXPECT_EQ(m_journal->Names(), (std::vector<std::string>{"E10", "E20", "E30"}));
}

TEST_F(Engine, PendingRestartFlagIsClearedWhenAStoredProcessContinues) {
    {
        const auto machine = Create();
        const auto activities = AddAll(machine.Get(), {10, 20});
        // Sets the flag and stops: the restart it wants is the one that comes next.
        activities[1]->PushExecute([&](StateConfiguration& configuration) {
            SetNode(configuration, RestartInfo{true});
            return eRestartRequired;
        });
        EXPECT_EQ(machine->Start(), eRestartRequired);
        // Unlike after a successful call, the flag stays stored here, and the next run has to
        // clear it.
        EXPECT_EQ(Node(Stored(), "restartInfo")["requireRestart"], true);
    }
    const auto machine = Create();
    AddAll(machine.Get(), {10, 20});
    EXPECT_EQ(machine->Start(), zel::sOk);
    // E20 appears twice because its first call did not succeed, so the new machine repeats it.
    EXPECT_EQ(m_journal->Names(), (std::vector<std::string>{"E10", "E20", "E20"}));
    // The leftover flag must not stop the second run once activity 20 succeeds.
    EXPECT_EQ(Count("require restart"), 0u);
}

} // namespace
} // namespace tfu_test
