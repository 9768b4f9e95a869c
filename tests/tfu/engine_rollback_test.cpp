// The backward walk that undoes a failed process, and its resume after a restart.
#include <algorithm>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace tfu_test {
namespace {

using Names = std::vector<std::string>;

// Fixture in which one failing Execute turns the walk round at once, so the journal holds no
// retries. The tests give activities the keys 10, 20 and 30, and read the journal of their calls
// (E for an execution, R for a rollback) together with the state left in storage.
class Rollback : public Engine {
protected:
    // The loops below call this again for each case to get a new host, and with it storage and
    // statistics without traces of the case before.
    void SetUp() override {
        auto options = Options();
        options.settings.retryInfo = {1, 3600}; // one attempt: a failure goes straight to the rollback
        MakeHost(options);
    }
};

TEST_F(Rollback, FailedProcessIsRolledBackInReverseOrderAndCompletedAsAFailure) {
    const auto machine = Create();
    const auto activities = AddAll(machine.Get(), {10, 20, 30});
    activities[2]->SetExecute(zel::eUnspecified);
    const auto subscriber = Subscribe(machine.Get());

    EXPECT_EQ(machine->Start(), zel::eUnspecified);
    EXPECT_EQ(m_journal->Names(), (Names{"E10", "E20", "E30", "R30", "R20", "R10"}));
    const auto events = subscriber->Events();
    ASSERT_GE(events.size(), 7u);
    // The tail alone is compared, as the events of the forward walk come first. An activity with
    // key 30 shows up here as 31. OnComplete gets the error of the process although each rollback
    // ended with 0x00000000.
    EXPECT_EQ(
        Names(events.end() - 7, events.end()),
        (Names{"RollingBack 31", "RolledBack 31 0x00000000", "RollingBack 21", "RolledBack 21 0x00000000",
               "RollingBack 11", "RolledBack 11 0x00000000", "OnComplete 0x8000004b"}));
    EXPECT_EQ(Count("vq::service::tfu::StateMachine::RollbackProcess: finished"), 1u);
    EXPECT_EQ(Count("Tfu process finished with an unrecoverable error"), 1u);
    const auto lines = StatisticsLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["errorCategory"], 9);
    // Index 10 is also where the rollback ended, so the cleared flag is what shows that a new
    // state was stored and the next start goes forward.
    const State fresh = Stored();
    EXPECT_EQ(fresh.index, 10u);
    EXPECT_FALSE(fresh.rollingBack);
}

TEST_F(Rollback, WalkStopsAtAnActivityThatCannotBeRolledBackOrFailsItsRollback) {
    // Both settings apply to the activity with key 20, in the middle of the walk. A refusal keeps
    // R20 out of the journal, a failing rollback leaves it as the last call, and R10 is absent
    // from each case.
    struct Case {
        const char* name;
        bool canRollback20;
        zel::result_t rollback20;
        Names calls;
        const char* record;
    };
    const Case cases[] = {
        {"cannot roll back",
         false,
         zel::sOk,
         {"E10", "E20", "E30", "R30"},
         "(activity->CanRollback()),(bool) failed: result = falseactivity is not allow rollback, whole "
         "process is "
         "going to failure"},
        {"rollback fails",
         true,
         zel::eAccessDenied,
         {"E10", "E20", "E30", "R30", "R20"},
         "vq::service::tfu::StateMachine::RollbackProcess: Unable to rollback. Unrecoverable error, stop "
         "processing"},
        {"rollback cannot run now",
         true,
         eTryLater,
         {"E10", "E20", "E30", "R30", "R20"},
         "vq::service::tfu::StateMachine::RollbackProcess: Unable to rollback. Unrecoverable error, stop "
         "processing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        m_journal->Clear();
        const auto machine = Create();
        const auto activities = AddAll(machine.Get(), {10, 20, 30});
        activities[2]->SetExecute(zel::eUnspecified);
        activities[1]->SetCanRollback(c.canRollback20);
        activities[1]->SetRollback(c.rollback20);

        // Whatever stopped the rollback, the run ends as a failed process.
        EXPECT_EQ(machine->Start(), zel::eUnspecified);
        EXPECT_EQ(m_journal->Names(), c.calls);
        EXPECT_EQ(Count(c.record), 1u);
        const auto lines = StatisticsLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["errorCategory"], 9);
        // Activity 10 was not undone, yet the state is reset as after a full rollback: a later
        // start would begin at 10 instead of coming back to 20.
        EXPECT_EQ(Stored().index, 10u);
        EXPECT_FALSE(Stored().rollingBack);
    }
}

// A restart in the middle of the rollback walk continues the walk; it never executes forward.
TEST_F(Rollback, RestartInTheMiddleOfTheRollbackContinuesTheRollback) {
    struct Case {
        std::uint32_t cutAt; // the activity whose rollback is cut off by the stop
        Names secondRun;
    };
    // The cut activity opens the second run, since its cancelled rollback does not count as done.
    // With the cut at 20, R30 was finished in the first run and is not repeated.
    const Case cases[] = {{30, {"R30", "R20", "R10"}}, {20, {"R20", "R10"}}, {10, {"R10"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cutAt);
        SetUp();
        m_journal->Clear();
        {
            const auto machine = Create();
            const auto activities = AddAll(machine.Get(), {10, 20, 30});
            activities[2]->SetExecute(zel::eUnspecified);
            const auto& cut = activities[c.cutAt / 10 - 1];
            cut->PushRollback(cut->BlockUntilCancelled());
            zel::result_t started = 42;
            zel::system::Thread run([&] { started = machine->Start(); });
            ASSERT_TRUE(cut->WaitUntilBlocked(std::chrono::milliseconds(kRealLimitMs)));
            EXPECT_EQ(machine->Stop(), zel::sOk);
            ASSERT_EQ(run.Join(), zel::system::kWaitObject0);
            EXPECT_EQ(started, zel::eCancelled);
            const State stored = Stored();
            // The stored index names the rollback under way, which is why the next run starts with
            // that activity again.
            EXPECT_EQ(stored.index, c.cutAt);
            EXPECT_TRUE(stored.rollingBack);
        }
        m_journal->Clear();
        m_host->standard.records->Clear();
        // Same host, new objects: what the second run knows comes from storage. None of these
        // activities is told to fail, so the failed result below can't come from them.
        const auto machine = Create();
        AddAll(machine.Get(), {10, 20, 30});
        EXPECT_EQ(machine->Start(), zel::eUnspecified);
        EXPECT_EQ(m_journal->Names(), c.secondRun);
        EXPECT_EQ(Count("continue rolling back process"), 1u);
        EXPECT_FALSE(Stored().rollingBack);
    }
}

// The failed activity asked to run the whole process again; a restart that cuts the rollback off
// changes nothing about what follows.
TEST_F(Rollback, TryAgainRequestOutlivesARestartInTheMiddleOfTheRollback) {
    struct Case {
        bool afterRestart;
        std::uint32_t cutAt; // 0: no restart in the middle
    };
    for (const bool afterRestart : {false, true}) {
        for (const std::uint32_t cutAt : {0u, 30u, 20u, 10u}) {
            SCOPED_TRACE(testing::Message() << "after restart " << afterRestart << ", cut at " << cutAt);
            // The same calls either way, but for the cancelled rollback call that is made again.
            Names expected{"E10", "E20", "E30", "R30", "R20", "R10", "E10", "E20", "E30"};
            if (cutAt != 0) {
                const auto at = std::find(expected.begin(), expected.end(), "R" + std::to_string(cutAt));
                expected.insert(at, *at);
            }
            SetUp();
            m_journal->Clear();
            zel::result_t result = 42;
            // One turn is one start of the process, with new objects over the same host. The limit
            // of four keeps a machine that asks for a restart again and again from looping for
            // ever.
            for (int start = 0; start < 4; ++start) {
                const auto machine = Create();
                const auto activities = AddAll(machine.Get(), {10, 20, 30});
                if (start == 0) {
                    activities[2]->PushExecute([&](StateConfiguration& configuration) {
                        // The request goes into the configuration, which is stored with the state,
                        // so later objects can find it.
                        SetNode(configuration, TryAgainInfo{true, afterRestart, 600});
                        return zel::eUnspecified;
                    });
                }
                if (start == 0 && cutAt != 0) {
                    const auto& cut = activities[cutAt / 10 - 1];
                    cut->PushRollback(cut->BlockUntilCancelled());
                    zel::system::Thread run([&] { result = machine->Start(); });
                    ASSERT_TRUE(cut->WaitUntilBlocked(std::chrono::milliseconds(kRealLimitMs)));
                    EXPECT_EQ(machine->Stop(), zel::sOk);
                    ASSERT_EQ(run.Join(), zel::system::kWaitObject0);
                    EXPECT_EQ(result, zel::eCancelled);
                    // eCancelled would leave the loop at the check below, but the cut rollback
                    // still has to be finished by the next start.
                    continue;
                }
                result = machine->Start();
                if (result != eWaitForRestart) break;
            }
            EXPECT_EQ(result, zel::sOk);
            EXPECT_EQ(m_journal->Names(), expected);
            // One line for all starts together, with the category of a success: neither the failed
            // pass nor the cut reports on its own.
            const auto lines = StatisticsLines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0]["errorCategory"], 0);
        }
    }
}

} // namespace
} // namespace tfu_test
