// The state machine's status: creation, the transition table, the host service settings and what
// survives a re-creation of the object.
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace tfu_test {
namespace {

using StateMachineStatus = Engine;

// 99 matches no status used in these tests, so a GetStatus that reports success without writing
// would show in the comparison.
std::uint32_t StatusOf(IStateMachine* machine) {
    std::uint32_t current = 99;
    EXPECT_EQ(machine->GetStatus(&current), zel::sOk);
    return current;
}

TEST_F(StateMachineStatus, OnlyTheWaitForARebootSurvivesReCreation) {
    struct Case {
        std::uint32_t stored;
        std::uint32_t loaded;
    };
    // Only 4, the wait for a reboot, is loaded back; the other disabled states and the unknown 7
    // come up as 0, Enabled.
    const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 4}, {7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(m_host->WriteStatus(c.stored), zel::sOk);
        const auto machine = Create();
        EXPECT_EQ(StatusOf(machine.Get()), c.loaded);
    }
    // Destruction writes whatever the status is by then.
    {
        // The block destroys the object, which is when the status must reach storage. Although 2
        // is written here, loading it would give 0, as in the cases above.
        const auto machine = Create();
        ASSERT_EQ(machine->SetStatus(status::DisabledTemporarily), zel::sOk);
    }
    EXPECT_EQ(m_host->ReadStatus(), std::optional<std::uint32_t>(status::DisabledTemporarily));
    EXPECT_EQ(Count("vq::service::tfu::StateMachine::SaveState state=DisabledTemporarily"), 1u);
}

// A crash while the object lives must neither forget the wait for a reboot nor keep it after the
// shutdown that ended it.
TEST_F(StateMachineStatus, TheWaitForARebootIsStoredWhenItBeginsAndWhenItEnds) {
    // This object stays alive to the end of the test, so its destructor cannot be what writes the
    // stored values checked below; Start and OnSystemShuttingDown must have them written
    // themselves.
    const auto machine = Create();
    const auto activities = AddAll(machine.Get(), {10, 20});
    activities[1]->PushExecute(eWaitForRebootOs);
    EXPECT_EQ(machine->Start(), eWaitForRebootOs);
    EXPECT_EQ(m_host->ReadStatus(), std::optional<std::uint32_t>(status::DisabledUntilRebootOs));
    {
        // The service process died and started again before any reboot.
        const auto restarted = Create();
        // A second object on the same storage stands for the restarted process: it loads the wait,
        // refuses to start and leaves activity 20 uncalled.
        const auto again = AddAll(restarted.Get(), {10, 20});
        EXPECT_EQ(StatusOf(restarted.Get()), status::DisabledUntilRebootOs);
        EXPECT_EQ(restarted->Start(), zel::eNotReady);
        EXPECT_EQ(again[1]->ExecuteCalls(), 0u);
    }

    ComPtr<app_core::loader::IPowerEvents> power;
    ASSERT_EQ(machine->QueryInterface(app_core::loader::IPowerEvents::IID, power.RefVoid()), zel::sOk);
    EXPECT_EQ(power->OnSystemShuttingDown(), zel::sOk);
    EXPECT_EQ(m_host->ReadStatus(), std::optional<std::uint32_t>(status::Enabled));
    const auto afterReboot = Create();
    AddAll(afterReboot.Get(), {10, 20});
    EXPECT_EQ(afterReboot->Start(), zel::sOk);
    // E10 and the first E20 belong to the run that asked for the reboot; the last E20 shows that
    // the process resumed at activity 20.
    EXPECT_EQ(m_journal->Names(), (std::vector<std::string>{"E10", "E20", "E20"}));
}

TEST_F(StateMachineStatus, TransitionsFollowTheTableAndMirrorTheSwitchIntoTheServiceSettings) {
    constexpr std::uint32_t kOther = 9;
    const std::uint32_t targets[] = {0, 1, 2, 3, 4, kOther};
    // allowed[from][to] for the targets above.
    const bool allowed[5][6] = {
        {true, true, true, true, true, true},    // from Enabled
        {true, true, false, false, false, true}, // from DisabledPermanently
        {true, true, false, true, true, true},   // from DisabledTemporarily
        {false, true, false, true, true, true},  // from DisabledUntilRestart
        {true, true, false, true, true, true},   // from DisabledUntilRebootOs
    };
    for (std::uint32_t from = 0; from < 5; ++from) {
        for (std::size_t t = 0; t < 6; ++t) {
            const std::uint32_t to = targets[t];
            SCOPED_TRACE(testing::Message() << from << " -> " << to);
            // A new host for each of the 30 pairs keeps the stored status and the service settings
            // of one pair from reaching the next.
            MakeHost(Options());
            const auto machine = Create();
            // A new object is Enabled, and row 0 allows each target, so one step is enough to
            // reach the starting state.
            if (from != 0) {
                ASSERT_EQ(machine->SetStatus(from), zel::sOk);
            }
            // Taken after the setup, because reaching DisabledPermanently from Enabled has already
            // updated the settings once.
            const std::uint32_t callsBefore = m_host->serviceManager->UpdateCalls();
            m_host->standard.records->Clear();

            const zel::result_t result = machine->SetStatus(to);
            EXPECT_EQ(result, allowed[from][t] ? zel::sOk : zel::eNotReady);
            EXPECT_EQ(StatusOf(machine.Get()), allowed[from][t] ? to : from);
            if (!allowed[from][t]) {
                EXPECT_EQ(Count("(IsAllowToChangeStateTo(status)),(bool) failed: result = false not ready"),
                          1u);
            }

            // Only switching between Enabled and DisabledPermanently reaches the host settings.
            const bool mirrored = allowed[from][t] && ((from == 0 && to == 1) || (from == 1 && to == 0));
            // Going from 1 to 0 must add exactly one call and leave isOn true; going from 2 to 0
            // is allowed too but adds none.
            EXPECT_EQ(m_host->serviceManager->UpdateCalls() - callsBefore, mirrored ? 1u : 0u);
            if (mirrored) {
                EXPECT_EQ(m_host->serviceManager->Settings<Settings>(ClsidStateMachine).isOn, to == 0);
                EXPECT_EQ(m_host->serviceManager->LastInitiator(), 2u);
            }
        }
    }
}

// The status may change only once the settings update has succeeded, or the object and the host
// would disagree on whether the service is on.
TEST_F(StateMachineStatus, FailedServiceSettingsUpdateKeepsTheStatus) {
    const auto machine = Create();
    m_host->serviceManager->FailUpdates(zel::eAccessDenied);
    EXPECT_EQ(machine->SetStatus(status::DisabledPermanently), zel::eAccessDenied);
    EXPECT_EQ(StatusOf(machine.Get()), status::Enabled);
    EXPECT_EQ(Count("(SetPersistentServiceSettings(status == Enabled)),(ZEL_SUCCEEDED(_result)) failed"), 1u);
    EXPECT_EQ(
        Count("(serviceManager->UpdateServiceSettings( ClsidStateMachine, "
              "app_core::facade::service_request_initiator::Product, "
              "app_core::facade::MakeSettingsModifier([isOn](Settings& settings)->result_t { settings.isOn = "
              "isOn; return zel::sOk; }), ver))"),
        1u);

    // Without a service manager at all.
    m_host->serviceManager->FailUpdates(zel::sOk);
    // The scripted failure was lifted first, so the eNoInterface below comes from the absent
    // manager and not from a refused update.
    m_host->standard.locator->Replace(app_core::facade::IServiceManager::IID, nullptr);
    EXPECT_EQ(machine->SetStatus(status::DisabledPermanently), zel::eNoInterface);
    EXPECT_EQ(StatusOf(machine.Get()), status::Enabled);
}

TEST_F(StateMachineStatus, SwitchedOffInTheSettingsTheProcessNeverStarts) {
    // Has to be set before Create, as the object works on the settings copied at creation.
    m_settings.isOn = false;
    const auto machine = Create();
    const auto activity = Add(machine.Get(), 10);
    EXPECT_EQ(StatusOf(machine.Get()), status::DisabledPermanently);
    EXPECT_EQ(Count("(m_settings.isOn),(bool) failed: result = false TFU is disable"), 1u);

    // Start has two separate guards, and the records tell which one refused: here the status,
    // further down the copied settings, once the status is Enabled again.
    EXPECT_EQ(machine->Start(), zel::eNotReady);
    EXPECT_EQ(Count("(GetStatusImpl() == status::Enabled),(bool) failed: result = false disabled"), 1u);
    // Switched on through the status, the settings copied at creation still say off.
    ASSERT_EQ(machine->SetStatus(status::Enabled), zel::sOk);
    EXPECT_TRUE(m_host->serviceManager->Settings<Settings>(ClsidStateMachine).isOn);
    EXPECT_EQ(machine->Start(), zel::eNotReady);
    EXPECT_EQ(Count("(m_settings.isOn),(bool) failed: result = false disabled in settings"), 1u);
    EXPECT_EQ(activity->ExecuteCalls(), 0u);
    EXPECT_EQ(machine->IsProcessing(), zel::sFalse);
}

TEST_F(StateMachineStatus, ShutdownOfTheSystemEndsOnlyTheWaitForAReboot) {
    struct Case {
        std::uint32_t before;
        std::uint32_t after;
    };
    const Case cases[] = {{status::DisabledUntilRebootOs, status::Enabled},
                          {status::DisabledUntilRestart, status::DisabledUntilRestart},
                          {status::Enabled, status::Enabled}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        {
            const auto machine = Create();
            // The second pass leaves DisabledUntilRestart in storage, but the third still begins
            // Enabled, since of the stored states only the wait for a reboot is loaded back.
            if (c.before != status::Enabled) {
                ASSERT_EQ(machine->SetStatus(c.before), zel::sOk);
            }
            ComPtr<app_core::loader::IPowerEvents> power;
            ASSERT_EQ(machine->QueryInterface(app_core::loader::IPowerEvents::IID, power.RefVoid()),
                      zel::sOk);
            EXPECT_EQ(power->OnSystemShuttingDown(), zel::sOk);
            EXPECT_EQ(StatusOf(machine.Get()), c.after);
        }
        // The status reaches storage with the destruction, for the next service start.
        EXPECT_EQ(m_host->ReadStatus(), std::optional<std::uint32_t>(c.after));
    }
}

} // namespace
} // namespace tfu_test
