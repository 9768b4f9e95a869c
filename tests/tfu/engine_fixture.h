// The state machine as the host sees it: created through zelCreateObject over the reference TFU
// host (real JSON storage and serializer, in-memory or SQLite store, host tracer with an in-memory
// sink, statistics services with the library's statistics sender), with scripted activities and
// virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/loader/power_events.h"
#include "host/core/tfu/scripted_activity.h"
#include "host/core/tfu/tfu_host.h"
#include "host/store_test_support.h"
#include "vq/helpers/json_serializer.h"
#include "vq/services/tfu/notifications.h"
#include "vq/services/tfu/result_codes.h"
#include "vq/services/tfu/state_configuration_serialization.h"
#include "vq/services/tfu/state_machine.h"
#include "vq/services/tfu/statistics_sender.h"
#include "zel/module.h"
#include "zel/system/clock.h"
#include "zel/system/sync.h"

namespace tfu_test {

using namespace vq::service::tfu;
using vq::host::ScriptedActivity;
using vq::host::TfuHost;
using vq::host::TfuHostOptions;
using zel::ComPtr;

inline constexpr std::uint64_t kSecond = 10'000'000; // file time units
inline constexpr std::uint64_t kHourMs = 3'600'000;
inline constexpr zel::clsid_t kStatisticsSenderClass = 0x743F8BCB;
inline constexpr std::uint32_t kRealLimitMs = 10'000; // only a hung run gets near this

// Records every notification of the three interfaces the state machine relays.
class RecordingSubscriber final
    : public vq::host::HostObject<ITfuProcessNotification, IInstallNotification, IDistribInfoNotification> {
public:
    zel::result_t ZEL_CALL OnStart() override { return Add("OnStart"); }
    zel::result_t ZEL_CALL OnComplete(const zel::result_t& result) override {
        return Add("OnComplete " + Hex(result));
    }
    zel::result_t ZEL_CALL OnActivityExecuting(std::uint32_t id) override {
        return Add("Executing " + std::to_string(id));
    }
    zel::result_t ZEL_CALL OnActivityExecuted(std::uint32_t id, zel::result_t result) override {
        return Add("Executed " + std::to_string(id) + " " + Hex(result));
    }
    zel::result_t ZEL_CALL Reserved7(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                     std::uint32_t d) override {
        return Add("Words " + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
                   std::to_string(d));
    }
    zel::result_t ZEL_CALL OnActivityRollingBack(std::uint32_t id) override {
        return Add("RollingBack " + std::to_string(id));
    }
    zel::result_t ZEL_CALL OnActivityRolledBack(std::uint32_t id, zel::result_t result) override {
        return Add("RolledBack " + std::to_string(id) + " " + Hex(result));
    }
    zel::result_t ZEL_CALL Reserved3() override { return Add("Install3"); }
    zel::result_t ZEL_CALL Reserved4() override { return Add("Install4"); }
    zel::result_t ZEL_CALL Reserved5() override { return Add("Install5"); }
    zel::result_t ZEL_CALL Reserved6() override { return Add("Install6"); }
    zel::result_t ZEL_CALL OnReceivedInfo(std::uint32_t info) override {
        return Add("ReceivedInfo " + std::to_string(info));
    }
    zel::result_t ZEL_CALL OnDistributiveDownloaded(const zel::types::wstring_t& path) override {
        std::string text;
        for (char16_t c : path) text.push_back(static_cast<char>(c));
        return Add("Downloaded " + text);
    }

    std::vector<std::string> Events() const {
        std::lock_guard guard(m_lock);
        return m_events;
    }

    static std::string Hex(zel::result_t code) {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(code));
        return text;
    }

private:
    zel::result_t Add(std::string event) {
        std::lock_guard guard(m_lock);
        m_events.push_back(std::move(event));
        return zel::eUnexpected; // ignored by the relay
    }

    mutable std::mutex m_lock;
    std::vector<std::string> m_events;
};

class Engine : public ::testing::Test {
protected:
    Engine() : m_installed(m_clock.Install()) {
        m_clock.SetAutoAdvance(true);
        m_start = m_clock.Now();
    }

    void SetUp() override { MakeHost(Options()); }

    void TearDown() override {
        if (m_host) m_host->standard.locator->Replace(IStatisticsSender::IID, nullptr);
    }

    TfuHostOptions Options() const {
        TfuHostOptions options;
        options.statisticsFile = m_dir.File("statistics.jsonl");
        return options;
    }

    // A fresh host; the state machine's settings are taken from the options.
    void MakeHost(const TfuHostOptions& options) {
        if (m_host) TearDown();
        m_host.reset(); // a store file is closed before it is opened again
        std::remove(m_dir.File("statistics.jsonl").c_str());
        m_host = std::make_unique<TfuHost>(options);
        ASSERT_EQ(m_host->Status(), zel::sOk);
        m_settings = options.settings;
        zel::ObjectCreationParameters parameters{m_host->Locator(), nullptr};
        ComPtr<zel::IObject> object;
        ASSERT_EQ(zelCreateObject(kStatisticsSenderClass, &parameters, object.Ref()), zel::sOk);
        m_host->standard.locator->Replace(IStatisticsSender::IID, object.Get());
    }

    // A new state machine over what is stored, as at a service start.
    ComPtr<IStateMachine> Create(zel::result_t* result = nullptr) {
        zel::ObjectCreationParameters parameters{m_host->Locator(), &m_settings};
        ComPtr<zel::IObject> object;
        const zel::result_t created = zelCreateObject(ClsidStateMachine, &parameters, object.Ref());
        if (result) *result = created;
        ComPtr<IStateMachine> machine;
        if (created == zel::sOk) {
            EXPECT_EQ(object.QueryInterface(machine.Ref()), zel::sOk);
        }
        return machine;
    }

    ComPtr<ScriptedActivity> Add(IStateMachine* machine, std::uint32_t key, std::uint16_t id = 0) {
        auto activity = vq::host::MakeObject<ScriptedActivity>(
            key, id ? id : static_cast<std::uint16_t>(key + 1), m_journal);
        EXPECT_EQ(machine->AddActivity(key, activity.Get()), zel::sOk);
        return activity;
    }

    std::vector<ComPtr<ScriptedActivity>> AddAll(IStateMachine* machine,
                                                 std::initializer_list<std::uint32_t> keys) {
        std::vector<ComPtr<ScriptedActivity>> activities;
        for (std::uint32_t key : keys) activities.push_back(Add(machine, key));
        return activities;
    }

    ComPtr<RecordingSubscriber> Subscribe(IStateMachine* machine) {
        auto subscriber = vq::host::MakeObject<RecordingSubscriber>();
        ComPtr<ITfuProcessNotificationSubscription> process;
        ComPtr<IInstallNotificationSubscription> install;
        ComPtr<IDistribInfoNotificationSubscription> distrib;
        EXPECT_EQ(machine->QueryInterface(ITfuProcessNotificationSubscription::IID, process.RefVoid()),
                  zel::sOk);
        EXPECT_EQ(machine->QueryInterface(IInstallNotificationSubscription::IID, install.RefVoid()),
                  zel::sOk);
        EXPECT_EQ(machine->QueryInterface(IDistribInfoNotificationSubscription::IID, distrib.RefVoid()),
                  zel::sOk);
        EXPECT_EQ(process->Subscribe(subscriber.Get()), zel::sOk);
        EXPECT_EQ(install->Subscribe(subscriber.Get()), zel::sOk);
        EXPECT_EQ(distrib->Subscribe(subscriber.Get()), zel::sOk);
        return subscriber;
    }

    // Writes a node into a configuration as an activity does.
    template <class T>
    void SetNode(StateConfiguration& configuration, const T& info) const {
        const auto serializer =
            vq::helpers::JsonSerializer::Create(m_host->Locator(), m_host->standard.tracer.Get());
        ASSERT_EQ(SetNodeInfo(serializer, configuration, info), zel::sOk);
    }

    State Stored() const {
        State state;
        EXPECT_EQ(m_host->ReadState(state), zel::sOk);
        return state;
    }

    static nlohmann::json Node(const State& state, const char* key) {
        const auto document = nlohmann::json::parse(state.configuration.jsonData.view(), nullptr, false);
        if (!document.is_object() || !document.contains(key)) return nullptr;
        return document[key];
    }

    // Whole seconds of virtual wall time since the test began.
    std::int64_t SecondsOf(std::uint64_t fileTime) const {
        return static_cast<std::int64_t>(fileTime - m_start) / static_cast<std::int64_t>(kSecond);
    }
    std::vector<std::int64_t> CallSeconds(std::uint32_t key, bool rollback = false) const {
        std::vector<std::int64_t> seconds;
        for (const auto& call : m_journal->Calls())
            if (call.key == key && call.rollback == rollback) seconds.push_back(SecondsOf(call.fileTime));
        return seconds;
    }

    std::vector<vq::host::TraceRecord> Records(std::string_view part) const {
        return m_host->standard.records->Find(part);
    }
    std::size_t Count(std::string_view part) const { return Records(part).size(); }
    // Texts of the records starting with `prefix`, in order.
    std::vector<std::string> Starting(std::string_view prefix) const {
        std::vector<std::string> texts;
        for (const auto& record : m_host->standard.records->Records())
            if (record.text.starts_with(prefix)) texts.push_back(record.text);
        return texts;
    }

    std::vector<nlohmann::json> StatisticsLines() const {
        std::istringstream in(store_test::ReadFileBytes(m_dir.File("statistics.jsonl")));
        std::vector<nlohmann::json> lines;
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    store_test::ScratchDir m_dir;
    zel::system::ManualClock m_clock;
    zel::system::ManualClock::Installation m_installed;
    std::uint64_t m_start = 0;
    std::unique_ptr<TfuHost> m_host;
    Settings m_settings;
    std::shared_ptr<vq::host::ActivityJournal> m_journal = std::make_shared<vq::host::ActivityJournal>();
};

} // namespace tfu_test
