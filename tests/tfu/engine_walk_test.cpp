// The forward walk over the activities: order, what is stored around every attempt, the initial
// configuration, notifications and the completion of a successful process.
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "portable.h"

namespace tfu_test {
namespace {

TEST_F(Engine, ThreeActivitiesRunInOrderWithTheStateStoredAroundEveryAttempt) {
    const auto machine = Create();
    // Added as 30, 10, 20, so the order E10, E20, E30 below can come from the keys alone.
    const auto activities = AddAll(machine.Get(), {30, 10, 20});
    const auto subscriber = Subscribe(machine.Get());

    // What is stored while each activity runs: its own index, an attempt under way.
    std::vector<State> storedDuringCall;
    for (const auto& activity : activities) {
        activity->SetExecute([&](StateConfiguration&) {
            // Stored() is read inside the call, so it shows what was saved before the activity got
            // control, and so what a crash in the middle would leave.
            storedDuringCall.push_back(Stored());
            return zel::sOk;
        });
    }

    EXPECT_EQ(machine->Start(), zel::sOk);
    EXPECT_EQ(m_journal->Names(), (std::vector<std::string>{"E10", "E20", "E30"}));
    ASSERT_EQ(storedDuringCall.size(), 3u);
    const std::uint32_t keys[] = {10, 20, 30};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_EQ(storedDuringCall[i].index, keys[i]);
        // The attempt is booked before the activity runs, and the count starts again at 1 for each
        // key instead of adding up along the walk.
        const auto attempt = Node(storedDuringCall[i], "retryProcessingInfo");
        EXPECT_EQ(attempt["attempts"], 1);
        EXPECT_EQ(attempt["processingNow"], true);
        EXPECT_NE(attempt["lastAttempt"], 0);
    }

    // Initial state, then before and after each attempt, the moves to 20 and 30, and the fresh
    // state the completion leaves behind.
    const std::string set = "vq::service::tfu::StateMachine::SetState: state: ";
    // The ten entries split into 1 + 2 + 3 + 3 + 1: activity 10 has no move before it, since the
    // initial state already points to it.
    EXPECT_EQ(Starting(set),
              (std::vector<std::string>{set + "10", set + "10", set + "10", set + "20", set + "20",
                                        set + "20", set + "30", set + "30", set + "30", set + "10"}));
    EXPECT_EQ(Count("vq::service::tfu::StateMachine::UpdateStateForAction: try to set state for Execute from "
                    "20 to 30"),
              1u);
    EXPECT_EQ(Count("vq::service::tfu::StateMachine::Process: finished"), 1u);

    const State after = Stored();
    EXPECT_EQ(after.index, 10u);
    EXPECT_FALSE(after.rollingBack);
    // Without the retry node the attempts of this finished process can't count against the next
    // one.
    EXPECT_TRUE(Node(after, "retryProcessingInfo").is_null());

    EXPECT_EQ(subscriber->Events(),
              (std::vector<std::string>{"OnStart", "Executing 11", "Executed 11 0x00000000", "Executing 21",
                                        "Executed 21 0x00000000", "Executing 31", "Executed 31 0x00000000",
                                        "OnComplete 0x00000000"}));
    EXPECT_EQ(Count("Tfu process completed successfully"), 1u);
    const auto lines = StatisticsLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["eventType"], 9);
    EXPECT_EQ(lines[0]["errorCategory"], 0);
    EXPECT_EQ(lines[0]["errorCode"], 0);
}

TEST_F(Engine, InitialConfigurationCarriesTheSettingsAndTheDistributionPath) {
    struct Case {
        std::u16string baseFolder;
        std::u16string relative;
        std::string expected;
    };
    const Case cases[] = {
        {u"C:\\Data", u"distrib\\setup.exe", "C:\\Data\\distrib\\setup.exe"},
        {u"C:\\Data\\", u"setup.exe", "C:\\Data\\setup.exe"},
        {u"/data/", u"setup.exe", "/data/setup.exe"},
        {u"", u"setup.exe", "setup.exe"},
        {u"C:\\Data", u"", "C:\\Data"},
    };
    // Two of the settings below hold this variable between percent signs and must reach the
    // activity expanded, as /home/tfu/upgrade.xml for one.
    ASSERT_TRUE(vq_test::SetEnv("VQ_TFU_TEST_HOME", "/home/tfu"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto options = Options();
        options.product.distribBaseFolder = c.baseFolder;
        options.settings.configFilePath.assign(u"%VQ_TFU_TEST_HOME%/upgrade.xml");
        options.settings.distribRelativePath.assign(c.relative);
        options.settings.migrationFilePath.assign(u"%VQ_TFU_TEST_HOME%/migration.dat");
        options.settings.retryInfo = {5, 120};
        MakeHost(options);
        const auto machine = Create();
        const auto activity = Add(machine.Get(), 7);
        State seen;
        // The copy is taken during the call, so the checks cover what the activity is given and
        // not what completion stores later.
        activity->SetExecute([&](StateConfiguration& configuration) {
            seen.configuration = configuration;
            return zel::sOk;
        });
        ASSERT_EQ(machine->Start(), zel::sOk);
        EXPECT_EQ(Node(seen, "distribInfo")["distribPath"], c.expected);
        // No option set here supplies a URL; the field is there all the same, as an empty string.
        EXPECT_EQ(Node(seen, "distribInfo")["downloadUrl"], "");
        EXPECT_EQ(Node(seen, "updaterInfo")["configPath"], "/home/tfu/upgrade.xml");
        EXPECT_EQ(Node(seen, "migrationInfo")["migrationFilePath"], "/home/tfu/migration.dat");
        EXPECT_EQ(Node(seen, "retryInfo")["maxAttempts"], 5);
        EXPECT_EQ(Node(seen, "retryInfo")["periodSeconds"], 120);
    }
    vq_test::UnsetEnv("VQ_TFU_TEST_HOME");
}

TEST_F(Engine, InitialConfigurationIsBuiltOncePerObject) {
    const auto machine = Create();
    Add(machine.Get(), 10);
    ASSERT_EQ(machine->Start(), zel::sOk);
    // Counted after the first start, so the test does not depend on how many lookups one start
    // takes.
    const auto calls = m_host->productInfo->Calls();
    auto changed = Options().product;
    changed.distribBaseFolder = u"D:\\Other";
    m_host->productInfo->SetConfig(changed);
    ASSERT_EQ(machine->Start(), zel::sOk);
    EXPECT_EQ(m_host->productInfo->Calls(), calls);
    // The path of the first configuration: the change to D:\Other must not reach an object that
    // has already built its own.
    EXPECT_EQ(Node(Stored(), "distribInfo")["distribPath"], "C:\\ProgramData\\Product\\distrib\\setup.exe");

    // A new object asks again. This also shows that SetConfig took effect, without which the check
    // above would prove nothing.
    const auto next = Create();
    Add(next.Get(), 10);
    ASSERT_EQ(next->Start(), zel::sOk);
    EXPECT_EQ(Node(Stored(), "distribInfo")["distribPath"], "D:\\Other\\distrib\\setup.exe");
}

TEST_F(Engine, MissingInitialConfigurationServicesFailTheStart) {
    struct Case {
        zel::iid_t missing;
        const char* check;
    };
    const Case cases[] = {
        {zel::IEnvironment::IID, "(zel::GetInterface(GetServiceLocator(), env.Ref()))"},
        {app_core::product::IProductInfoProvider::IID,
         "(zel::GetInterface(GetServiceLocator(), infoProvider.Ref()))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check);
        // The failure is set on the locator of the host, so a new host keeps the cases apart.
        MakeHost(Options());
        m_host->standard.locator->FailInterface(c.missing, zel::eNotFound);
        const auto machine = Create();
        const auto activity = Add(machine.Get(), 10);
        // The locator's own code comes back from Start, and the start ends before the first
        // activity is called.
        EXPECT_EQ(machine->Start(), zel::eNotFound);
        EXPECT_EQ(activity->ExecuteCalls(), 0u);
        EXPECT_GE(Count(c.check), 1u);
    }
}

TEST_F(Engine, NoActivitiesIsUnexpected) {
    const auto machine = Create();
    EXPECT_EQ(machine->Start(), zel::eUnexpected);
    EXPECT_GE(Count("(!m_activities.IsEmpty()),(bool) failed"), 1u);
    // A start refused for lack of activities must not leave the machine marked as running.
    EXPECT_EQ(machine->IsProcessing(), zel::sFalse);
}

} // namespace
} // namespace tfu_test
