// A service start as the host runs it: the TFU reference host (in-memory store, real record
// services), the reference updater fetching its component index and files from a loopback HTTP
// server into a scratch folder, a scripted product requester, the state machine and the starter
// created through zelCreateObject, scripted activities and virtual time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "host/core/http/test_server.h"
#include "host/core/tfu/product_requester.h"
#include "host/core/tfu/scripted_activity.h"
#include "host/core/tfu/tfu_host.h"
#include "host/core/updater/updater.h"
#include "host/store_test_support.h"
#include "vq/services/tfu/notifications.h"
#include "vq/services/tfu/result_codes.h"
#include "vq/services/tfu/state_machine.h"
#include "vq/services/tfu/state_machine_starter.h"
#include "zel/module.h"
#include "zel/rtl/serialization.h"
#include "zel/system/clock.h"
#include "zel/system/sync.h"
#include "zel/system/utf.h"
#include "portable.h"

namespace starter_test {

using namespace vq::service::tfu;
using vq::host::RequesterAnswer;
using vq::host::ScriptedActivity;
using vq::host::ScriptedProductRequester;
using vq::host::http::Route;
using zel::ComPtr;
using zel::result_t;

// Builds what a service start needs and gives tests the means to steer and watch it. SetUp
// prepares the host, the updater and the settings; CreateService then makes a machine with two
// activities and a starter that listens to it, and can be called again for a fresh pair on the
// same store. Tests steer through the served files, the scripted activities and the requester, and
// watch through the stored flag, the records and the request list. Settings have to be changed
// before the object that takes them is created.
inline constexpr const char* kIndexPath = "/tfu/index.json";
// Has to agree with the index: its relative URL files/upgrade.xml, resolved against
// /tfu/index.json, gives /tfu/files/upgrade.xml.
inline constexpr const char* kFilePath = "/tfu/files/upgrade.xml";
inline constexpr const char* kDirVariable = "VQ_STARTER_TEST_DIR";
inline constexpr std::chrono::milliseconds kRealLimit{10'000}; // only a hung run gets near this

// The step of an activity that ends the process with the manual-upgrade result.
inline ScriptedActivity::Step RequireManualUpgrade() {
    // The step itself returns sOk; the wish for a manual upgrade travels in completionInfo. That
    // member is replaced as a whole, while the rest of the configuration's JSON is kept. Text that
    // is not JSON makes parse throw.
    return [](StateConfiguration& configuration) {
        auto document = nlohmann::json::parse(configuration.jsonData.view());
        document["completionInfo"] = {{"skipSendStatistics", true}, {"requireManualUpgrade", true}};
        configuration.jsonData.assign(document.dump());
        return zel::sOk;
    };
}

// With a gate, the answer is held back until the test opens it, which is how tests keep a start in
// the middle of a download.
inline Route Answer(std::string body, int status = 200,
                    std::shared_ptr<vq::host::http::Gate> gate = nullptr) {
    Route route;
    route.status = status;
    route.body = std::move(body);
    route.gate = std::move(gate);
    return route;
}

class StarterHost : public ::testing::Test {
protected:
    // The manual clock is in place before SetUp creates the host.
    StarterHost() : m_installed(m_clock.Install()) { m_clock.SetAutoAdvance(true); }

    void SetUp() override {
        ASSERT_TRUE(vq_test::SetEnv(kDirVariable, m_dir.path().string().c_str()));
        m_host = std::make_unique<vq::host::TfuHost>();
        ASSERT_EQ(m_host->Status(), zel::sOk);
        vq::host::updates::UpdaterConfig config;
        config.trust.allowUnsigned = true; // these servers serve unsigned indexes
        config.indexUrl = m_server.Url(kIndexPath);
        config.folder = m_dir.path();
        m_updater = vq::host::updates::RegisterUpdaterServices(*m_host->standard.locator, config,
                                                               m_host->standard.tracer.Get());
        m_host->standard.locator->Replace(updater::IProductRequester::IID, m_requester.Get());
        ServeConfiguration("<configuration version=\"1\"/>");
        m_settings.componentId.assign("TfuConfig");
        m_settings.configFilePath.assign(u"%VQ_STARTER_TEST_DIR%\\upgrade.xml");
        m_machineSettings = vq::host::TfuHostOptions::DefaultTfuSettings();
    }

    void TearDown() override {
        // Unsubscribe works on both pointers, so it comes first. Then the starter goes while the
        // machine is still registered, and after it the locator's entry and the machine.
        Unsubscribe();
        m_starter = nullptr;
        m_host->standard.locator->Replace(IStateMachine::IID, nullptr);
        m_machine = nullptr;
        vq_test::UnsetEnv(kDirVariable);
    }

    // The component index names one file of "TfuConfig", served with `content`.
    void ServeConfiguration(const std::string& content, const std::string& component = "TfuConfig") {
        // The pattern Product* fits the App value in the updater's request, Product 1.0.0.0.
        const nlohmann::json index = {
            {"components",
             {{{"id", component},
               {"filter", {{"App", "Product*"}}},
               {"files", {{{"name", "upgrade.xml"}, {"url", "files/upgrade.xml"}}}}}}}};
        // A later call replaces both answers, which is how a test offers a new configuration
        // between two starts.
        m_server.Get(kIndexPath, Answer(index.dump()));
        m_server.Get(kFilePath, Answer(content));
    }

    // A new state machine (a service start), registered where the starter finds it.
    ComPtr<IStateMachine> CreateMachine() {
        zel::ObjectCreationParameters parameters{m_host->Locator(), &m_machineSettings};
        ComPtr<zel::IObject> object;
        // A fatal assertion cannot be used in a function that returns a value, so a failed
        // creation is reported and an empty pointer returned.
        EXPECT_EQ(zelCreateObject(ClsidStateMachine, &parameters, object.Ref()), zel::sOk);
        ComPtr<IStateMachine> machine;
        if (object) {
            EXPECT_EQ(object.QueryInterface(machine.Ref()), zel::sOk);
        }
        m_host->standard.locator->Replace(IStateMachine::IID, machine.Get());
        m_machine = machine;
        return machine;
    }

    // A failure shows as an empty pointer and, if asked for, as the result code, so creations that
    // must fail can be checked too. m_starter is overwritten in both cases, which drops the
    // previous starter.
    ComPtr<IStateMachineStarter> CreateStarter(result_t* result = nullptr) {
        zel::ObjectCreationParameters parameters{m_host->Locator(), &m_settings};
        ComPtr<zel::IObject> object;
        const result_t created = zelCreateObject(ClsidStateMachineStarter, &parameters, object.Ref());
        if (result) *result = created;
        ComPtr<IStateMachineStarter> starter;
        if (created == zel::sOk) {
            EXPECT_EQ(object.QueryInterface(starter.Ref()), zel::sOk);
        }
        m_starter = starter;
        return starter;
    }

    // A state machine with activities 10 and 20 and a starter subscribed to its notifications.
    void CreateService() {
        // Works on the machine and starter of the previous service, so it has to run before they
        // are overwritten. On the first call nothing is subscribed and it returns at once.
        Unsubscribe();
        CreateMachine();
        m_first = Add(10);
        m_second = Add(20);
        ASSERT_TRUE(CreateStarter());
        Subscribe();
    }

    void Subscribe() {
        ComPtr<ITfuProcessNotificationSubscription> subscription;
        ASSERT_EQ(m_machine->QueryInterface(ITfuProcessNotificationSubscription::IID, subscription.RefVoid()),
                  zel::sOk);
        ComPtr<ITfuProcessNotification> sink;
        ASSERT_EQ(m_starter->QueryInterface(ITfuProcessNotification::IID, sink.RefVoid()), zel::sOk);
        ASSERT_EQ(subscription->Subscribe(sink.Get()), zel::sOk);
        // Set only after the subscription has succeeded, so that Unsubscribe has nothing to undo
        // after a failure.
        m_subscribed = true;
    }

    // The machine's subscription holds the starter, which holds the machine: undone before either goes.
    void Unsubscribe() {
        if (!m_subscribed) return;
        // Cleared before the checks below, so a failure in one of them is not repeated at
        // teardown.
        m_subscribed = false;
        ComPtr<ITfuProcessNotificationSubscription> subscription;
        ASSERT_EQ(m_machine->QueryInterface(ITfuProcessNotificationSubscription::IID, subscription.RefVoid()),
                  zel::sOk);
        ComPtr<ITfuProcessNotification> sink;
        ASSERT_EQ(m_starter->QueryInterface(ITfuProcessNotification::IID, sink.RefVoid()), zel::sOk);
        EXPECT_EQ(subscription->Unsubscribe(sink.Get()), zel::sOk);
    }

    ComPtr<ScriptedActivity> Add(std::uint32_t key) {
        // The activity's second number is its key plus 1, so key 10 gives 11. The journal is
        // shared, which keeps the entries of both activities in one order.
        auto activity =
            vq::host::MakeObject<ScriptedActivity>(key, static_cast<std::uint16_t>(key + 1), m_journal);
        EXPECT_EQ(m_machine->AddActivity(key, activity.Get()), zel::sOk);
        return activity;
    }

    // Each call opens a new data storage over the host's store, so tests read what was really
    // stored and do not depend on the starter's own object.
    ComPtr<zel::ISerializableDataStorage> DataStorage() const {
        ComPtr<zel::ISerializableDataStorage> data;
        EXPECT_EQ(m_host->storageServices.dataStorageFactory->CreateSerializableDataStorage(
                      m_host->storage.Get(), data.Ref()),
                  zel::sOk);
        return data;
    }

    // The flag under "TfuStarterDataNode"; nothing when the node is not stored.
    std::optional<bool> StoredFlag() const {
        const auto data = DataStorage();
        // An absent node differs from a stored false, which is what a run without a manual upgrade
        // leaves behind.
        if (data->HasData(TfuStarterDataNode) != zel::sOk) return std::nullopt;
        TfuStarterState state;
        // The record only points at state, so state has to outlive the GetData call that fills it.
        const zel::TypedRecord record{&state, zel::SerObjDescriptorImpl<TfuStarterState>::GetDescriptor()};
        EXPECT_EQ(data->GetData(TfuStarterDataNode, &record), zel::sOk);
        return state.requireManualUpgrade;
    }

    void StoreFlag(bool requireManualUpgrade) {
        TfuStarterState state{requireManualUpgrade};
        const zel::TypedRecord record{&state, zel::SerObjDescriptorImpl<TfuStarterState>::GetDescriptor()};
        ASSERT_EQ(DataStorage()->SetData(TfuStarterDataNode, &record), zel::sOk);
    }

    std::string ConfigFile() const { return m_dir.File("upgrade.xml"); }
    bool ConfigExists() const { return std::filesystem::exists(ConfigFile()); }

    std::size_t Requests(std::string_view path) const {
        std::size_t count = 0;
        // The comparison adds 1 or 0, and the path has to match in full.
        for (const auto& request : m_server.Requests()) count += request.path == path;
        return count;
    }

    // Counts the records that contain the text since SetUp made the host, so a short text can
    // match records from different places.
    std::size_t Count(std::string_view part) const { return m_host->standard.records->Find(part).size(); }

    // Real-time wait for a record that another thread writes.
    bool WaitForRecord(std::string_view part) const {
        // Measured on the real clock, because the other thread needs real time to get there, while
        // m_clock is virtual.
        const auto deadline = std::chrono::steady_clock::now() + kRealLimit;
        while (Count(part) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Narrowed to 32 bits for the comparison with the id from GetUpdatingThreadId.
    static std::uint32_t ThisThread() { return static_cast<std::uint32_t>(zel::system::CurrentThreadId()); }

    // Declared first and so destroyed last, after the server, the host and the updater that writes
    // into it.
    store_test::ScratchDir m_dir;
    // Has to stay ahead of m_installed, whose initializer calls Install on it.
    zel::system::ManualClock m_clock;
    zel::system::ManualClock::Installation m_installed;
    vq::host::http::TestServer m_server;
    std::unique_ptr<vq::host::TfuHost> m_host;
    vq::host::updates::UpdaterServices m_updater;
    ComPtr<ScriptedProductRequester> m_requester = vq::host::MakeObject<ScriptedProductRequester>();
    StateMachineStarterSettings m_settings;
    Settings m_machineSettings;
    // Kept over several CreateService calls, so entries of an earlier service stay until a test
    // clears them.
    std::shared_ptr<vq::host::ActivityJournal> m_journal = std::make_shared<vq::host::ActivityJournal>();
    ComPtr<IStateMachine> m_machine;
    ComPtr<IStateMachineStarter> m_starter;
    ComPtr<ScriptedActivity> m_first;
    ComPtr<ScriptedActivity> m_second;
    bool m_subscribed = false;
};

} // namespace starter_test
