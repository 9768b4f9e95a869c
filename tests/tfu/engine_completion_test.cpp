// Retries of the whole process that activities ask for, and the end of a process: statistics, the
// manual-upgrade outcome, the fresh stored state and the OnComplete notification.
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace tfu_test {
namespace {

using Names = std::vector<std::string>;
using Seconds = std::vector<std::int64_t>;

TEST_F(Engine, TryAgainAfterAPeriodRunsTheProcessAgainFromTheStoredActivity) {
    for (const std::uint32_t period : {600u, 0u}) {
        SCOPED_TRACE(period);
        MakeHost(Options());
        m_journal->Clear();
        m_start = m_clock.Now();
        const auto machine = Create();
        const auto activities = AddAll(machine.Get(), {10, 20, 30});
        activities[2]->PushExecute([&](StateConfiguration& configuration) {
            SetNode(configuration, TryAgainInfo{true, false, period});
            SetNode(configuration, CompletionInfo{false, true}); // dropped when the retry is scheduled
            return zel::sOk;
        });
        State seen;
        activities[2]->SetExecute([&](StateConfiguration&) {
            seen = Stored();
            return zel::sOk;
        });

        EXPECT_EQ(machine->Start(), zel::sOk);
        EXPECT_EQ(m_journal->Names(), (Names{"E10", "E20", "E30", "E30"}));
        EXPECT_EQ(CallSeconds(30), (Seconds{0, period}));
        EXPECT_EQ(Count("Tfu process requires try again after period " + std::to_string(period) + " seconds"),
                  1u);
        EXPECT_EQ(Node(seen, "tryAgainInfo"),
                  (nlohmann::json{{"tryAgain", false}, {"afterRestart", false}, {"periodSeconds", 10800}}));
        EXPECT_EQ(Node(seen, "completionInfo")["requireManualUpgrade"], false);
        EXPECT_EQ(StatisticsLines().size(), 1u);
    }
}

TEST_F(Engine, TryAgainAfterRestartWaitsForTheServiceToStartAgain) {
    {
        const auto machine = Create();
        const auto activities = AddAll(machine.Get(), {10, 20, 30});
        activities[1]->PushExecute([&](StateConfiguration& configuration) {
            SetNode(configuration, TryAgainInfo{true, true, 1800});
            return eProcessFinished;
        });
        EXPECT_EQ(machine->Start(), eWaitForRestart);
        std::uint32_t current = 0;
        machine->GetStatus(&current);
        EXPECT_EQ(current, status::DisabledUntilRestart);
        const auto retry = Records("Tfu process requires try again after restart");
        ASSERT_EQ(retry.size(), 1u);
        EXPECT_EQ(retry[0].level, 500);
        EXPECT_EQ(Node(Stored(), "tryAgainInfo")["tryAgain"], true);
        EXPECT_TRUE(StatisticsLines().empty());
    }
    const auto machine = Create();
    AddAll(machine.Get(), {10, 20, 30});
    const auto subscriber = Subscribe(machine.Get());
    EXPECT_EQ(machine->Start(), zel::sOk);
    EXPECT_EQ(m_journal->Names(), (Names{"E10", "E20", "E20", "E30"}));
    // The delay after the start, then the rest of the retry period of the finished attempt.
    EXPECT_EQ(Count("Try again after period 1800 seconds after start"), 1u);
    EXPECT_EQ(CallSeconds(20), (Seconds{0, 3600}));
    EXPECT_EQ(subscriber->Events().front(), "Executing 21"); // a continued process raises no OnStart
}

// A request made in a walk that a restart cuts off waits for the end of that walk, as it would
// without the restart.
TEST_F(Engine, TryAgainRequestOfAWalkCutOffByARestartWaitsForTheEndOfTheWalk) {
    for (const bool afterRestart : {false, true}) {
        for (const bool cut : {false, true}) {
            SCOPED_TRACE(testing::Message() << "after restart " << afterRestart << ", cut " << cut);
            MakeHost(Options());
            m_journal->Clear();
            zel::result_t result = 42;
            for (int start = 0; start < 4; ++start) {
                const auto machine = Create();
                const auto activities = AddAll(machine.Get(), {10, 20, 30});
                if (start == 0) {
                    activities[0]->PushExecute([&](StateConfiguration& configuration) {
                        SetNode(configuration, TryAgainInfo{true, afterRestart, 600});
                        return zel::sOk;
                    });
                }
                if (start == 0 && cut) {
                    activities[1]->PushExecute(activities[1]->BlockUntilCancelled());
                    zel::system::Thread run([&] { result = machine->Start(); });
                    ASSERT_TRUE(activities[1]->WaitUntilBlocked(std::chrono::milliseconds(kRealLimitMs)));
                    EXPECT_EQ(machine->Stop(), zel::sOk);
                    ASSERT_EQ(run.Join(), zel::system::kWaitObject0);
                    EXPECT_EQ(result, zel::eCancelled);
                    continue;
                }
                result = machine->Start();
                if (result != eWaitForRestart) break;
            }
            EXPECT_EQ(result, zel::sOk);
            // The retry runs from the stored activity, the last one.
            Names expected{"E10", "E20", "E30", "E30"};
            if (cut) expected.insert(expected.begin() + 1, "E20");
            EXPECT_EQ(m_journal->Names(), expected);
            EXPECT_EQ(StatisticsLines().size(), 1u);
        }
    }
}

TEST_F(Engine, CompletionReportsTheOutcomeAndLeavesAFreshState) {
    struct Case {
        const char* name;
        CompletionInfo completion;
        zel::result_t result20;
        zel::result_t started;
        Names calls;
        int statistics; // lines written, -1 for none
        std::uint32_t errorCategory;
        const char* record;
    };
    const Case cases[] = {
        {"manual upgrade",
         {false, true},
         zel::sOk,
         eManualUpgradeRequired,
         {"E10", "E20", "E30"},
         1,
         0,
         "Require manual upgrade"},
        {"no statistics",
         {true, false},
         zel::sOk,
         zel::sOk,
         {"E10", "E20", "E30"},
         -1,
         0,
         "Tfu process completed successfully"},
        {"finished early",
         {false, false},
         eProcessFinished,
         eProcessFinished,
         {"E10", "E20"},
         1,
         9,
         "Tfu process finished with an unrecoverable error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeHost(Options());
        m_journal->Clear();
        const auto machine = Create();
        const auto activities = AddAll(machine.Get(), {10, 20, 30});
        activities[1]->SetExecute([&](StateConfiguration& configuration) {
            SetNode(configuration, c.completion);
            return c.result20;
        });
        const auto subscriber = Subscribe(machine.Get());

        EXPECT_EQ(machine->Start(), c.started);
        EXPECT_EQ(m_journal->Names(), c.calls);
        EXPECT_EQ(subscriber->Events().back(), "OnComplete " + RecordingSubscriber::Hex(c.started));
        EXPECT_EQ(Count(c.record), 1u);
        const auto lines = StatisticsLines();
        if (c.statistics < 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0]["eventType"], 9);
            EXPECT_EQ(lines[0]["errorCategory"], c.errorCategory);
            EXPECT_EQ(lines[0]["errorCode"],
                      static_cast<std::uint32_t>(ZEL_FAILED(c.result20) ? c.result20 : 0));
        }
        const State fresh = Stored();
        EXPECT_EQ(fresh.index, 10u);
        EXPECT_TRUE(Node(fresh, "completionInfo").is_null());
    }
}

TEST_F(Engine, FailingStatisticsDoNotChangeTheOutcome) {
    m_host->standard.locator->Replace(IStatisticsSender::IID, nullptr);
    const auto machine = Create();
    Add(machine.Get(), 10);
    EXPECT_EQ(machine->Start(), zel::sOk);
    EXPECT_EQ(Count("(vq::service::tfu::SendStatistics(GetServiceLocator(), GetTracer(), "
                    "ProductUpdateEvent::EventProcessCompleted, errorCategory, "
                    "overallResult)),(ZEL_SUCCEEDED(_result)) "
                    "failed"),
              1u);
    EXPECT_EQ(Count("Tfu process completed successfully"), 1u);
}

} // namespace
} // namespace tfu_test
